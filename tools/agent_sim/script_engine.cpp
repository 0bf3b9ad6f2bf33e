/*
 * Answers simulated agent requests from a JSON script: the first rule whose path, method,
 * transport, conditions, body and headers fit gives the reply, and a 404 with "{}" answers when
 * none does. Load parses and checks a whole script before it replaces the current one, and
 * AddRules puts further rules before or after those loaded. Answer then captures the request's
 * values, matches, counts the use, builds the reply and applies its state changes, in that order.
 * Texts in rules may hold placeholders such as "{name|fallback}", which are parsed into nodes and
 * looked up through a layered source. Variables, facts, counters and the script are shared state
 * under one mutex, which the public methods take and the private helpers expect to be held.
 */
#include "tools/agent_sim/script_engine.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "core/hash/tables.h"
#include "core/string/ascii.h"

namespace AgentSim {

// Gives the text that rules see as the "transport" capture; a value other than kPipe reads as
// "http".
const char* TransportName(Transport transport) {
    return transport == Transport::kPipe ? "pipe" : "http";
}

// Compares names without regard to case and returns the first match, so of repeated headers the
// earliest counts. The pointer leads into `headers` and is valid only while that container is
// unchanged; null means the header is absent.
const std::string* Request::FindHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// ---- placeholders -------------------------------------------------------------------------

struct Node {
    // Tells which half of the node is in use: `literal` for plain text, or `name` and `fallback`
    // for a placeholder.
    bool placeholder = false;
    std::string literal;
    // A list of nodes and not a text, because a name may be built from other placeholders:
    // "{a{b}}" has the literal "a" and the placeholder "b" here.
    std::vector<Node> name;
    // Kept apart from `fallback` because an empty fallback is still one: "{uid|}" yields an empty
    // text when uid is unknown, while "{uid}" stays as written.
    bool hasFallback = false;
    std::vector<Node> fallback;
};

// The cast is needed because std::isalnum is undefined for negative values, which a plain char
// holds for bytes above 127 where char is signed.
bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           c == ':';
}

// Adds to the last literal where there is one, so two literals never stand side by side. Evaluate
// and EvaluatePlaceholder rely on this when they take a list of one node to be the whole text.
void AppendLiteral(std::vector<Node>* nodes, char c) {
    if (nodes->empty() || nodes->back().placeholder) {
        nodes->push_back(Node{});
    }
    nodes->back().literal += c;
}

// Nesting is bounded so a hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 8;

// Declared ahead because names and fallbacks can hold placeholders, which makes the three parse
// functions call each other.
bool ParsePlaceholder(const std::string& text, size_t* pos, Node* out, int depth);

// Name part: name characters and nested placeholders, up to '|' or '}'.
bool ParseName(const std::string& text, size_t* pos, std::vector<Node>* nodes, int depth) {
    while (*pos < text.size()) {
        char c = text[*pos];
        if (c == '|' || c == '}') {
            return !nodes->empty();
        }
        if (c == '{') {
            Node nested;
            if (!ParsePlaceholder(text, pos, &nested, depth + 1)) {
                return false;
            }
            nodes->push_back(std::move(nested));
            continue;
        }
        if (!IsNameChar(c)) {
            return false;
        }
        AppendLiteral(nodes, c);
        ++*pos;
    }
    return false;
}

// Fallback part: anything but quotes and line ends, nested placeholders allowed, up to '}'.
bool ParseFallback(const std::string& text, size_t* pos, std::vector<Node>* nodes, int depth) {
    while (*pos < text.size()) {
        char c = text[*pos];
        if (c == '}') {
            return true;
        }
        if (c == '"' || c == '\n' || c == '\r') {
            return false;
        }
        if (c == '{') {
            Node nested;
            if (!ParsePlaceholder(text, pos, &nested, depth + 1)) {
                return false;
            }
            nodes->push_back(std::move(nested));
            continue;
        }
        AppendLiteral(nodes, c);
        ++*pos;
    }
    return false;
}

// Works on a copy of the position and writes *pos and *out only on success, so the caller can go
// back to the brace and treat it as plain text. Depth starts at 0, so nine levels of braces are
// accepted and a tenth fails.
bool ParsePlaceholder(const std::string& text, size_t* pos, Node* out, int depth) {
    if (depth > kMaxDepth || *pos >= text.size() || text[*pos] != '{') {
        return false;
    }
    size_t at = *pos + 1;
    Node node;
    node.placeholder = true;
    if (!ParseName(text, &at, &node.name, depth)) {
        return false;
    }
    if (text[at] == '|') {
        ++at;
        node.hasFallback = true;
        if (!ParseFallback(text, &at, &node.fallback, depth)) {
            return false;
        }
    }
    // text[at] == '}' here.
    *pos = at + 1;
    *out = std::move(node);
    return true;
}

// Never fails: a '{' that opens no valid placeholder becomes a literal character and the scan goes
// on right behind it. In "{a b{c}}" the blank rules out the outer placeholder, yet "{c}" is still
// found, with "{a b" and "}" as the text around it.
std::vector<Node> ParseTemplate(const std::string& text) {
    std::vector<Node> nodes;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '{') {
            size_t at = pos;
            Node node;
            if (ParsePlaceholder(text, &at, &node, 0)) {
                nodes.push_back(std::move(node));
                pos = at;
                continue;
            }
        }
        AppendLiteral(&nodes, text[pos]);
        ++pos;
    }
    return nodes;
}

// Gives a string without its quotes and other values as compact JSON, so the number 5 becomes "5"
// and null becomes "null".
std::string Stringify(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

Json Evaluate(const std::vector<Node>& nodes, const PlaceholderSource& source);
Json EvaluatePlaceholder(const Node& node, const PlaceholderSource& source, bool alone);

// Joins the nodes into one text. Placeholders are evaluated as not alone, so a fallback such as
// "1.50" is kept letter by letter and does not turn into the number 1.5.
std::string EvaluateText(const std::vector<Node>& nodes, const PlaceholderSource& source) {
    std::string text;
    for (const Node& node : nodes) {
        if (!node.placeholder) {
            text += node.literal;
        } else {
            text += Stringify(EvaluatePlaceholder(node, source, false));
        }
    }
    return text;
}

// `alone`: the placeholder is the whole text, so its value keeps its JSON type. A fallback that
// is plain text reading as JSON other than a string (a number, true, false, null, a list) then
// gives that value; inside a longer text the fallback stays text as written.
Json EvaluatePlaceholder(const Node& node, const PlaceholderSource& source, bool alone) {
    // The name is itself evaluated first: with b = 1, "{a{b}}" looks up "a1".
    std::string name = EvaluateText(node.name, source);
    // A name that is found with the value null counts as found, so the fallback is not used for
    // it.
    if (const Json* value = source.Find(name)) {
        return *value;
    }
    if (!node.hasFallback) {
        // An unknown name without fallback shows up in the result with its inner placeholders
        // filled in: "{a{b}}" with b = 1 and no "a1" gives "{a1}". This text is not parsed again.
        return Json("{" + name + "}");
    }
    if (!alone) {
        return Json(EvaluateText(node.fallback, source));
    }
    // With the placeholder as the whole text, "{n|0}" gives the number 0. A fallback such as "007"
    // is not valid JSON, so the non-throwing parse discards it and it stays a text.
    if (node.fallback.size() == 1 && !node.fallback[0].placeholder) {
        Json typed = Json::parse(node.fallback[0].literal, nullptr, false);
        if (!typed.is_discarded() && !typed.is_string()) {
            return typed;
        }
    }
    // Handles mixed, empty and text fallbacks. One that is a single placeholder, as in "{a|{b}}",
    // goes through as alone again and keeps the type of b.
    return Evaluate(node.fallback, source);
}

Json Evaluate(const std::vector<Node>& nodes, const PlaceholderSource& source) {
    // The one case in which a value keeps its JSON type; text around the placeholder, even a
    // blank, turns the result into a string.
    if (nodes.size() == 1 && nodes[0].placeholder) {
        return EvaluatePlaceholder(nodes[0], source, true);
    }
    return Json(EvaluateText(nodes, source));
}

// ---- sources ------------------------------------------------------------------------------

// Request captures first, then the agent's facts, then the state variables, then the
// script's templates (resolved in turn when used, a bounded number of levels deep).
class LayeredSource : public PlaceholderSource {
public:
    LayeredSource(const Json& captures, const Json& facts, const Json& vars, const Json& templates)
        : captures_(captures), facts_(facts), vars_(vars), templates_(templates) {}
    const Json* Find(const std::string& name) const override {
        // The order sets the precedence: a capture hides a fact of the same name, and a fact hides
        // a variable.
        for (const Json* layer : {&captures_, &facts_, &vars_}) {
            auto found = layer->find(name);
            if (found != layer->end()) {
                return &*found;
            }
        }
        auto found = templates_.find(name);
        // The depth limit ends templates that refer to themselves or to each other. At the limit
        // the name counts as unknown, so its fallback or the placeholder's own text takes its
        // place.
        if (found == templates_.end() || depth_ >= kMaxDepth) {
            return nullptr;
        }
        auto cached = resolved_.find(name);
        if (cached == resolved_.end()) {
            // Resolving the template can call Find again on this same object, so the counter
            // tracks how many templates are open at once, not how many were used in total.
            ++depth_;
            Json value = ResolveValue(*found, *this);
            --depth_;
            cached = resolved_.emplace(name, std::move(value)).first;
        }
        // The address stays valid while more templates are added, since std::map does not move its
        // elements on insertion.
        return &cached->second;
    }

private:
    const Json& captures_;
    const Json& facts_;
    const Json& vars_;
    const Json& templates_;
    // Mutable, like the cache below, because Find is const for its callers but has to track
    // nesting and remember results.
    mutable int depth_ = 0;
    mutable std::map<std::string, Json> resolved_;
};

// ---- validation helpers -------------------------------------------------------------------

bool Fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

// Refuses members that are not listed, so a misspelt name in a script becomes an error at load
// time and is not silently ignored.
bool OnlyKeys(const Json& object, std::initializer_list<const char*> allowed,
              const std::string& what, std::string* error) {
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        bool known = std::any_of(allowed.begin(), allowed.end(),
                                 [&](const char* name) { return key == name; });
        if (!known) {
            return Fail(error, what + ": unknown member \"" + key + "\"");
        }
    }
    return true;
}

// Accepts both integer kinds of the JSON library, since a value built from a signed number in code
// is not marked unsigned. A number with a fraction part, such as 5.0, is refused.
bool IsUnsigned(const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

bool IsStringArray(const Json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

// An empty text is an empty payload.
bool IsHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    return text.empty() || Corvalen::Hash::ParseHexBytes(text, &bytes);
}

std::string FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // The result is not looked at because ValidateReply has put the text through IsHex before a
    // rule is accepted.
    Corvalen::Hash::ParseHexBytes(text, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Checks one reply when its rule is loaded. MakeReply, AddFaults, MakeSpawnPlan and ApplyEffects
// read members without testing their types again, so a new member or a looser check here needs a
// matching change there.
bool ValidateReply(const Json& reply, const Json& templates, const std::string& where,
                   std::string* error) {
    if (!reply.is_object()) {
        return Fail(error, where + ": a reply must be an object");
    }
    if (!OnlyKeys(reply, {"comment",      "status",
                          "json",         "body",
                          "probe",        "include",
                          "headers",      "delay_ms",
                          "truncate",     "close_after",
                          "drop",         "exit",
                          "shutdown",     "pipe_payload_hex",
                          "set",          "unset",
                          "merge",        "remove",
                          "reset",        "pass",
                          "rotate_token", "spawn"},
                  where, error)) {
        return false;
    }
    auto has = [&](const char* key) { return reply.contains(key); };
    if (has("pass")) {
        if (!reply["pass"].is_boolean()) {
            return Fail(error, where + ": \"pass\" must be true or false");
        }
        // A true "pass" makes Answer skip the entry before a reply is built, so other members
        // would have no effect. A false "pass" may stand beside them.
        if (reply["pass"].get<bool>() &&
            std::any_of(reply.items().begin(), reply.items().end(), [](const auto& item) {
                return item.key() != "pass" && item.key() != "comment";
            })) {
            return Fail(error, where + ": \"pass\" stands alone (the later rules answer)");
        }
    }
    if (has("spawn")) {
        const Json& spawn = reply["spawn"];
        if (!spawn.is_object() ||
            !OnlyKeys(spawn, {"var", "member", "ms", "record"}, where + " \"spawn\"", error)) {
            // For an object with an unknown member OnlyKeys has already written the error, so only
            // the wrong type needs a text here.
            return spawn.is_object() ? false : Fail(error, where + ": \"spawn\" must be an object");
        }
        if (!spawn.contains("var") || !spawn["var"].is_string() || !spawn.contains("member") ||
            !spawn["member"].is_string()) {
            return Fail(error, where + ": \"spawn\" needs the texts \"var\" and \"member\"");
        }
        // A text is allowed because the lifetime may be a placeholder. Its value is known only
        // when a request is answered, so MakeSpawnPlan checks the range then.
        if (!spawn.contains("ms") || !(IsUnsigned(spawn["ms"]) || spawn["ms"].is_string())) {
            return Fail(error, where + ": \"spawn\" needs \"ms\", a whole number or a text");
        }
        if (spawn.contains("record") && !spawn["record"].is_object()) {
            return Fail(error, where + ": \"spawn\" \"record\" must be an object");
        }
    }
    if (has("status") &&
        !(reply["status"].is_number_integer() && reply["status"].get<int64_t>() >= 100 &&
          reply["status"].get<int64_t>() <= 999)) {
        return Fail(error, where + ": \"status\" must be a number from 100 to 999");
    }
    if (has("json") && has("body")) {
        return Fail(error, where + ": \"json\" and \"body\" exclude each other");
    }
    if (has("body") && !reply["body"].is_string()) {
        return Fail(error, where + ": \"body\" must be a text");
    }
    // Presence alone counts here: even "probe": false is refused beside "body".
    if (has("body") && (has("probe") || has("include"))) {
        return Fail(error, where + ": \"probe\" and \"include\" need a JSON reply, not \"body\"");
    }
    for (const char* key : {"probe", "drop", "shutdown", "rotate_token"}) {
        if (has(key) && !reply[key].is_boolean()) {
            return Fail(error, where + ": \"" + key + "\" must be true or false");
        }
    }
    for (const char* key : {"delay_ms", "truncate", "close_after"}) {
        if (has(key) && !IsUnsigned(reply[key])) {
            return Fail(error, where + ": \"" + key + "\" must be a whole number of 0 or more");
        }
    }
    // Runs after the loop above has made sure of a whole number, so the conversion to uint64_t
    // holds. The limit also keeps the value within the unsigned default that AddFaults reads it
    // with.
    if (has("delay_ms") && reply["delay_ms"].get<uint64_t>() > 600000) {
        return Fail(error, where + ": \"delay_ms\" is at most 600000");
    }
    if (has("exit") && !(reply["exit"].is_number_integer() && reply["exit"].get<int64_t>() >= 0 &&
                         reply["exit"].get<int64_t>() <= 255)) {
        return Fail(error, where + ": \"exit\" must be an exit code from 0 to 255");
    }
    if (has("include")) {
        if (!IsStringArray(reply["include"])) {
            return Fail(error, where + ": \"include\" must be a list of template names");
        }
        // The names are taken literally, without placeholders. MakeReply indexes the templates
        // with them, and indexing a missing name would add a null entry, so each has to exist by
        // now.
        for (const Json& name : reply["include"]) {
            if (!templates.contains(name.get<std::string>())) {
                return Fail(error, where + ": no template \"" + name.get<std::string>() + "\"");
            }
        }
    }
    if (has("headers")) {
        const Json& headers = reply["headers"];
        if (!headers.is_object() || !std::all_of(headers.begin(), headers.end(),
                                                 [](const Json& v) { return v.is_string(); })) {
            return Fail(error, where + ": \"headers\" must be an object of texts");
        }
    }
    if (has("pipe_payload_hex") && !(reply["pipe_payload_hex"].is_string() &&
                                     IsHex(reply["pipe_payload_hex"].get<std::string>()))) {
        return Fail(error, where + ": \"pipe_payload_hex\" must be an even count of hex digits");
    }
    if (has("set") && !reply["set"].is_object()) {
        return Fail(error, where + ": \"set\" must be an object");
    }
    for (const char* key : {"unset", "reset"}) {
        if (has(key) && !IsStringArray(reply[key])) {
            return Fail(error, where + ": \"" + key + "\" must be a list of texts");
        }
    }
    if (has("merge")) {
        const Json& merge = reply["merge"];
        if (!merge.is_object() ||
            !std::all_of(merge.begin(), merge.end(), [](const Json& v) { return v.is_object(); })) {
            return Fail(error, where + ": \"merge\" must map variable names to objects");
        }
    }
    if (has("remove")) {
        const Json& remove = reply["remove"];
        // An empty list or object passes this check and simply removes nothing.
        if (!remove.is_object() || !std::all_of(remove.begin(), remove.end(), IsStringArray)) {
            return Fail(error, where + ": \"remove\" must map variable names to lists of texts");
        }
    }
    return true;
}

// ---- path patterns ------------------------------------------------------------------------

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        // Without a further slash the length is npos minus start, which is larger than the rest,
        // so substr takes everything up to the end.
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

// Needs at least one name character between the braces. A segment such as "{}" or "{a|b}" is no
// capture and is compared as plain text.
bool IsCapture(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' &&
           std::all_of(segment.begin() + 1, segment.end() - 1, IsNameChar);
}

}  // namespace

// With a = 5, "{a}" gives the number 5 and "level {a}" the string "level 5". A text without '{'
// cannot hold a placeholder and skips the parser.
Json ResolveText(const std::string& text, const PlaceholderSource& source) {
    if (text.find('{') == std::string::npos) {
        return Json(text);
    }
    return Evaluate(ParseTemplate(text), source);
}

// Builds a new value and leaves the given one as it is, which lets script entries be resolved
// afresh for each request. Numbers, booleans and null come back unchanged.
Json ResolveValue(const Json& value, const PlaceholderSource& source) {
    if (value.is_string()) {
        return ResolveText(value.get<std::string>(), source);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            out.push_back(ResolveValue(element, source));
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, element] : value.items()) {
            // Keys are resolved as well and turned into text. When two keys resolve to the same
            // text, the one visited later replaces the other.
            out[Stringify(ResolveText(key, source))] = ResolveValue(element, source);
        }
        return out;
    }
    return value;
}

// ---- the engine ---------------------------------------------------------------------------

struct ScriptEngine::Rule {
    // Given by Load or AddRules once the whole text is accepted. Counters are stored under it, so
    // they stay with their rule when others are put in front.
    uint64_t id = 0;
    std::string name;
    std::string method;  // empty: any
    std::string pattern;
    bool prefix = false;     // pattern ended in '*': match the text before it as a prefix
    bool withQuery = false;  // the pattern holds '?': match against path and query
    // Filled only when the pattern did not end in '*'; prefix rules are compared as text.
    std::vector<std::string> segments;
    std::optional<Transport> transport;
    Json conditions = Json::object();
    Json bodyMatch = Json::object();
    Json headerMatch = Json::object();  // name -> text (equal), true (present), null/false (absent)
    // The text that separates the reply sequences of one rule. By default each uid has its own,
    // and requests for which no uid is found share the empty key.
    std::string key = "{uid|}";
    int64_t times = -1;  // -1: no limit
    // Counts uses across all keys, for `times`; the position in `replies` is counted per key in
    // the engine's counters.
    int64_t used = 0;
    std::vector<Json> replies;
};

// What a script text holds once parsed. `vars` is only the starting state: Load copies it to the
// engine's own variables, and those are what requests read and change.
struct ScriptEngine::Script {
    std::vector<Rule> rules;
    Json templates = Json::object();
    Json vars = Json::object();
    bool keepState = false;
};

ScriptEngine::ScriptEngine()
    : script_(std::make_unique<Script>()),
      vars_(Json::object()),
      probe_(Json::object()),
      facts_(Json::object()) {}

ScriptEngine::~ScriptEngine() = default;

// Turns the JSON list into rules and appends them to *out, without ids and without checking the
// replies' content; both callers do that afterwards. On failure *out may hold the earlier rules,
// so callers pass a temporary list and drop it.
bool ScriptEngine::ParseRules(const Json& rules, std::vector<Rule>* out, std::string* error) const {
    if (!rules.is_array()) {
        return Fail(error, "\"rules\" must be a list");
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        const Json& entry = rules[i];
        std::string where = "rule " + std::to_string(i);
        if (!entry.is_object()) {
            return Fail(error, where + ": a rule must be an object");
        }
        // Adds the name to the position for error texts, as in "rule 2 (login)". It runs before
        // the member check so that those errors show it too.
        if (entry.contains("name") && entry["name"].is_string()) {
            where += " (" + entry["name"].get<std::string>() + ")";
        }
        if (!OnlyKeys(entry,
                      {"comment", "name", "method", "path", "transport", "if", "match_body",
                       "match_headers", "key", "times", "reply", "replies"},
                      where, error)) {
            return false;
        }
        Rule rule;
        if (entry.contains("name")) {
            if (!entry["name"].is_string()) {
                return Fail(error, where + ": \"name\" must be a text");
            }
            rule.name = entry["name"].get<std::string>();
        }
        if (entry.contains("method")) {
            if (!entry["method"].is_string()) {
                return Fail(error, where + ": \"method\" must be a text");
            }
            rule.method = entry["method"].get<std::string>();
            // "*" is stored as the empty method, which Matches takes as any.
            if (rule.method == "*") {
                rule.method.clear();
            }
        }
        if (!entry.contains("path") || !entry["path"].is_string() ||
            entry["path"].get<std::string>().empty()) {
            return Fail(error, where + ": \"path\" (a text) is required");
        }
        rule.pattern = entry["path"].get<std::string>();
        // Taken from the full pattern. "/a?x=*" is thus both a query and a prefix pattern, and is
        // compared as "/a?x=" with the start of the target.
        rule.withQuery = rule.pattern.find('?') != std::string::npos;
        // back() is valid because an empty path was refused above. The pattern "*" becomes the
        // empty prefix, which every path starts with.
        if (rule.pattern.back() == '*') {
            rule.prefix = true;
            rule.pattern.pop_back();
        } else {
            rule.segments = SplitPath(rule.pattern);
        }
        if (entry.contains("transport")) {
            const Json& transport = entry["transport"];
            if (transport == "http") {
                rule.transport = Transport::kHttp;
            } else if (transport == "pipe") {
                rule.transport = Transport::kPipe;
            } else {
                return Fail(error, where + ": \"transport\" must be \"http\" or \"pipe\"");
            }
        }
        for (const char* key : {"if", "match_body", "match_headers"}) {
            if (entry.contains(key) && !entry[key].is_object()) {
                return Fail(error, where + ": \"" + key + "\" must be an object");
            }
        }
        if (entry.contains("if")) {
            rule.conditions = entry["if"];
        }
        if (entry.contains("match_body")) {
            rule.bodyMatch = entry["match_body"];
        }
        if (entry.contains("match_headers")) {
            for (const auto& [name, expected] : entry["match_headers"].items()) {
                if (!expected.is_string() && !expected.is_boolean() && !expected.is_null()) {
                    return Fail(error, where +
                                           ": \"match_headers\" values must be a text, "
                                           "true (present) or null (absent)");
                }
            }
            rule.headerMatch = entry["match_headers"];
        }
        if (entry.contains("key")) {
            if (!entry["key"].is_string()) {
                return Fail(error, where + ": \"key\" must be a text");
            }
            rule.key = entry["key"].get<std::string>();
        }
        if (entry.contains("times")) {
            if (!IsUnsigned(entry["times"])) {
                return Fail(error, where + ": \"times\" must be a whole number of 0 or more");
            }
            rule.times = entry["times"].get<int64_t>();
        }
        // Both present and both missing make the two sides equal, so one comparison covers both
        // errors.
        if (entry.contains("reply") == entry.contains("replies")) {
            return Fail(error, where + ": give exactly one of \"reply\" and \"replies\"");
        }
        if (entry.contains("reply")) {
            // A single reply becomes a list of one, so Answer has one way of choosing and can
            // count on a list that is never empty.
            rule.replies.push_back(entry["reply"]);
        } else {
            const Json& replies = entry["replies"];
            if (!replies.is_array() || replies.empty()) {
                return Fail(error, where + ": \"replies\" must be a list of at least one reply");
            }
            for (const Json& reply : replies) {
                rule.replies.push_back(reply);
            }
        }
        out->push_back(std::move(rule));
    }
    return true;
}

// Fills a script that is not yet in use, so a failure halfway leaves the engine as it was.
bool ScriptEngine::Parse(const Json& document, Script* out, std::string* error) const {
    if (!document.is_object()) {
        return Fail(error, "a script must be a JSON object");
    }
    if (!OnlyKeys(document, {"comment", "vars", "templates", "rules", "keep_state"}, "script",
                  error)) {
        return false;
    }
    if (document.contains("keep_state")) {
        if (!document["keep_state"].is_boolean()) {
            return Fail(error, "\"keep_state\" must be true or false");
        }
        out->keepState = document["keep_state"].get<bool>();
    }
    if (document.contains("vars")) {
        if (!document["vars"].is_object()) {
            return Fail(error, "\"vars\" must be an object");
        }
        out->vars = document["vars"];
    }
    if (document.contains("templates")) {
        const Json& templates = document["templates"];
        // Each template has to be an object because "include" merges its members into the reply.
        if (!templates.is_object() || !std::all_of(templates.begin(), templates.end(),
                                                   [](const Json& v) { return v.is_object(); })) {
            return Fail(error, "\"templates\" must map names to objects");
        }
        out->templates = templates;
    }
    if (!document.contains("rules")) {
        return Fail(error, "a script needs \"rules\"");
    }
    if (!ParseRules(document["rules"], &out->rules, error)) {
        return false;
    }
    // Done after the templates are read, since an "include" is checked against them.
    for (size_t i = 0; i < out->rules.size(); ++i) {
        for (size_t r = 0; r < out->rules[i].replies.size(); ++r) {
            std::string where = "rule " + std::to_string(i) + " reply " + std::to_string(r);
            if (!ValidateReply(out->rules[i].replies[r], out->templates, where, error)) {
                return false;
            }
        }
    }
    return true;
}

bool ScriptEngine::KeepState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_->keepState;
}

// Gives the variables, the per-key counters and the use counts in the form ImportState reads.
// Counters of unnamed rules are left out because their ids mean nothing in another process.
Json ScriptEngine::ExportState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rules are known by name across processes; of rules sharing one only the first counts.
    std::map<uint64_t, std::string> names;
    std::set<std::string> seen;
    Json used = Json::object();
    for (const Rule& rule : script_->rules) {
        if (rule.name.empty() || !seen.insert(rule.name).second) {
            continue;
        }
        names[rule.id] = rule.name;
        // Zero is not written, as a freshly loaded rule starts from it anyway.
        if (rule.used > 0) {
            used[rule.name] = rule.used;
        }
    }
    Json counters = Json::array();
    for (const auto& [where, count] : counters_) {
        auto name = names.find(where.first);
        if (name != names.end()) {
            counters.push_back(Json::array({name->second, where.second, count}));
        }
    }
    return Json{{"vars", vars_}, {"counters", counters}, {"used", used}};
}

// Meant to follow Load, since names are looked up in the current rules and entries for unknown
// names are skipped. The whole state is checked first, so a bad entry changes nothing.
bool ScriptEngine::ImportState(const Json& state, std::string* error) {
    if (!state.is_object() || !state.contains("vars") || !state["vars"].is_object()) {
        return Fail(error, "a state is an object with \"vars\"");
    }
    const Json counters = state.value("counters", Json::array());
    const Json used = state.value("used", Json::object());
    if (!counters.is_array() || !used.is_object()) {
        return Fail(error, "\"counters\" must be a list and \"used\" an object");
    }
    for (const Json& entry : counters) {
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() ||
            !entry[1].is_string() || !IsUnsigned(entry[2])) {
            return Fail(error, "a counter is [rule name, key, count]");
        }
    }
    for (const auto& [name, count] : used.items()) {
        if (!IsUnsigned(count)) {
            return Fail(error, "use count of \"" + name + "\" is not a whole number");
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the first rule of that name, the same one ExportState writes when several share it.
    auto find = [&](const std::string& name) -> Rule* {
        for (Rule& rule : script_->rules) {
            if (rule.name == name) {
                return &rule;
            }
        }
        return nullptr;
    };
    // Variables are replaced as a whole, whereas counters and use counts not named in the state
    // keep their values.
    vars_ = state["vars"];
    for (const Json& entry : counters) {
        if (Rule* rule = find(entry[0].get<std::string>())) {
            counters_[{rule->id, entry[1].get<std::string>()}] = entry[2].get<uint64_t>();
        }
    }
    for (const auto& [name, count] : used.items()) {
        if (Rule* rule = find(name)) {
            rule->used = count.get<int64_t>();
        }
    }
    return true;
}

// Creates the variable when it is missing, and replaces a value that is not an object, so the
// member can always be stored.
void ScriptEngine::SetVarMember(const std::string& var, const std::string& member,
                                const Json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json& target = vars_[var];
    if (!target.is_object()) {
        target = Json::object();
    }
    target[member] = value;
}

void ScriptEngine::RemoveVarMember(const std::string& var, const std::string& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = vars_.find(var);
    if (found == vars_.end() || !found->is_object()) {
        return;
    }
    found->erase(member);
    // The variable goes with its last member, so a condition that expects null for it holds again.
    // The "remove" effect of a reply differs: it leaves an empty object behind.
    if (found->empty()) {
        vars_.erase(found);
    }
}

namespace {

// Turns the library's exceptions into the bool and error text used elsewhere. *out is left
// unchanged when the text does not parse.
bool ParseJson(const std::string& text, Json* out, std::string* error) {
    try {
        *out = Json::parse(text);
        return true;
    } catch (const Json::exception& failure) {
        return Fail(error, std::string("not JSON: ") + failure.what());
    }
}

}  // namespace

// Replaces rules, templates and variables and clears the counters, but leaves the facts alone.
// When it returns false the old script is still in force with its state.
bool ScriptEngine::Load(const std::string& text, std::string* error) {
    Json document;
    if (!ParseJson(text, &document, error)) {
        return false;
    }
    auto script = std::make_unique<Script>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Parse(document, script.get(), error)) {
        return false;
    }
    // The ids go on from the last one and do not restart at a new script, so an id is not given to
    // two rules.
    for (Rule& rule : script->rules) {
        rule.id = nextRuleId_++;
    }
    vars_ = script->vars;
    counters_.clear();
    script_ = std::move(script);
    return true;
}

bool ScriptEngine::AddRules(const std::string& text, bool prepend, std::string* error) {
    Json document;
    if (!ParseJson(text, &document, error)) {
        return false;
    }
    // Takes a bare list or an object with "rules"; other members of such an object are not looked
    // at. An object without "rules" reaches ParseRules and is refused there as not being a list.
    const Json& rulesJson =
        document.is_object() && document.contains("rules") ? document["rules"] : document;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Rule> rules;
    if (!ParseRules(rulesJson, &rules, error)) {
        return false;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        for (size_t r = 0; r < rules[i].replies.size(); ++r) {
            std::string where = "rule " + std::to_string(i) + " reply " + std::to_string(r);
            // Added rules bring no templates of their own, so their "include" names must exist in
            // the script that is loaded now.
            if (!ValidateReply(rules[i].replies[r], script_->templates, where, error)) {
                return false;
            }
        }
    }
    for (Rule& rule : rules) {
        rule.id = nextRuleId_++;
    }
    auto& current = script_->rules;
    // Position decides precedence because Answer stops at the first rule that replies: prepended
    // rules override the loaded ones, appended ones catch what those leave. The new rules keep
    // their own order either way.
    current.insert(prepend ? current.begin() : current.end(),
                   std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
    return true;
}

bool ScriptEngine::MergeVars(const std::string& text, std::string* error) {
    Json document;
    if (!ParseJson(text, &document, error)) {
        return false;
    }
    if (!document.is_object()) {
        return Fail(error, "variables must be a JSON object");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on top-level names only: null deletes a variable, and any other value replaces the old
    // one whole, with no merging of nested objects.
    for (const auto& [key, value] : document.items()) {
        if (value.is_null()) {
            vars_.erase(key);
        } else {
            vars_[key] = value;
        }
    }
    return true;
}

// Keeps the probe members twice: apart, as the base of replies with "probe", and among the facts,
// where placeholders find them. Of equal names the probe member wins because it is written last.
void ScriptEngine::SetFacts(const Json& probeMembers, const Json& otherFacts) {
    std::lock_guard<std::mutex> lock(mutex_);
    probe_ = probeMembers;
    facts_ = otherFacts;
    for (const auto& [key, value] : probeMembers.items()) {
        facts_[key] = value;
    }
}

Json ScriptEngine::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json counters = Json::object();
    for (const auto& [where, count] : counters_) {
        // An unnamed rule shows under its id, so rule 3 with the key "abc" gives "#3 abc".
        std::string name = "#" + std::to_string(where.first);
        for (const Rule& rule : script_->rules) {
            if (rule.id == where.first && !rule.name.empty()) {
                name = rule.name;
            }
        }
        counters[name + " " + where.second] = count;
    }
    return Json{{"vars", vars_}, {"counters", counters}};
}

// ---- the request's captures ------------------------------------------------------------

// What a request offers to the rules and placeholders before any rule is asked: its method,
// path, target, query and transport, each member of a JSON object body as "body.<member>", and
// the body's "uid" when it is a text.
struct ScriptEngine::Captures {
    std::string path;                   // the target without its query
    std::vector<std::string> segments;  // of the path
    Json body;                          // the body parsed; null when it is not JSON
    Json values = Json::object();
};

// Splits "/a/b?x=1" into the path "/a/b" and the query "x=1". Without a '?' the position is npos,
// which makes substr take the whole target as the path.
ScriptEngine::Captures ScriptEngine::CaptureRequest(const Request& request) {
    Captures captures;
    const size_t question = request.target.find('?');
    captures.path = request.target.substr(0, question);
    captures.segments = SplitPath(captures.path);
    Json& values = captures.values;
    values["method"] = request.method;
    values["path"] = captures.path;
    values["target"] = request.target;
    values["query"] = question == std::string::npos ? "" : request.target.substr(question + 1);
    values["transport"] = TransportName(request.transport);
    if (!request.body.empty()) {
        try {
            captures.body = Json::parse(request.body);
        } catch (const Json::exception&) {
            // A body that is not JSON is no error: it counts as null, gives no "body." values, and
            // still matches rules that ask nothing of the body.
            captures.body = Json();
        }
    }
    if (captures.body.is_object()) {
        for (const auto& [key, value] : captures.body.items()) {
            values["body." + key] = value;
        }
        // A uid of another type is reachable only as "body.uid".
        if (captures.body.contains("uid") && captures.body["uid"].is_string()) {
            values["uid"] = captures.body["uid"];
        }
    }
    return captures;
}

namespace {

// ---- matching ----------------------------------------------------------------------------

// Whether a rule's path pattern takes a request of `target` (whose path is `path`, in
// `pathSegments`); the pattern's "{name}" segments are captured into *local.
bool MatchPath(const std::string& pattern, bool prefix, bool withQuery,
               const std::vector<std::string>& segments, const std::string& target,
               const std::string& path, const std::vector<std::string>& pathSegments, Json* local) {
    // Prefix and query patterns are compared as plain text, so "{name}" captures nothing in them.
    // A subject shorter than the prefix does not match.
    if (prefix) {
        const std::string& subject = withQuery ? target : path;
        return subject.compare(0, pattern.size(), pattern) == 0;
    }
    if (withQuery) {
        return target == pattern;
    }
    // A capture stands for exactly one segment, so different counts can never match.
    if (pathSegments.size() != segments.size()) {
        return false;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& want = segments[i];
        // Path captures are written over the values taken from the request: "/user/{uid}" replaces
        // a uid from the body. On a failed match some may already be set, which does no harm as
        // the caller then drops its copy.
        if (IsCapture(want)) {
            (*local)[want.substr(1, want.size() - 2)] = pathSegments[i];
            if (pathSegments[i].empty()) {
                return false;
            }
        } else if (want != pathSegments[i]) {
            return false;
        }
    }
    return true;
}

// Each condition names a state variable (a text that may hold placeholders) and the value it
// must have.
bool ConditionsHold(const Json& conditions, const Json& vars, const PlaceholderSource& source) {
    for (const auto& [name, expected] : conditions.items()) {
        const std::string variable = Stringify(ResolveText(name, source));
        auto found = vars.find(variable);
        // A missing variable compares as null, so an expected null means "not set or null".
        const Json actual = found == vars.end() ? Json() : *found;
        // Types count: the text "5" does not equal the number 5. An expected "{body.level}" keeps
        // the type the body gave it, so it can be compared with a numeric variable.
        if (actual != ResolveValue(expected, source)) {
            return false;
        }
    }
    return true;
}

// Each member of `match` must be in the body with that value; null: must be absent.
bool BodyMatches(const Json& match, const Json& body, const PlaceholderSource& source) {
    for (const auto& [member, expected] : match.items()) {
        const bool present = body.is_object() && body.contains(member);
        // A member that is in the body with the value null is present, so an expected null fails
        // for it. The order of the tests matters too, as `body[member]` may be read only once the
        // member is known to exist.
        if (expected.is_null() ? present
                               : (!present || body[member] != ResolveValue(expected, source))) {
            return false;
        }
    }
    return true;
}

// Each header of `match`: a text it must equal, true (present) or null/false (absent).
bool HeadersMatch(const Json& match, const Request& request, const PlaceholderSource& source) {
    for (const auto& [name, expected] : match.items()) {
        const std::string* value = request.FindHeader(name);
        bool matches = false;
        if (expected.is_string()) {
            matches =
                value && *value == Stringify(ResolveText(expected.get<std::string>(), source));
        } else {
            // True asks for the header; false and null both make the right side false and so ask
            // for its absence.
            matches = (value != nullptr) == (expected.is_boolean() && expected.get<bool>());
        }
        if (!matches) {
            return false;
        }
    }
    return true;
}

// ---- the reply -------------------------------------------------------------------------------

// The spawn plan of a "spawn" member, or none (and the fault "spawn_invalid") when its
// lifetime or names do not hold.
std::optional<SpawnPlan> MakeSpawnPlan(const Json& spawn, const PlaceholderSource& source) {
    SpawnPlan plan;
    plan.var = Stringify(ResolveText(spawn["var"].get<std::string>(), source));
    plan.member = Stringify(ResolveText(spawn["member"].get<std::string>(), source));
    if (spawn.contains("record")) {
        // Placeholders in the record are filled now, with the values of this request.
        plan.record = ResolveValue(spawn["record"], source);
    }
    // The lifetime may come from a variable, as a number or a text of digits.
    const Json ms = ResolveValue(spawn["ms"], source);
    uint64_t lifetime = 0;
    bool valid = false;
    if (IsUnsigned(ms)) {
        lifetime = ms.get<uint64_t>();
        valid = true;
    } else if (ms.is_string()) {
        const std::string text = ms.get<std::string>();
        // At most ten digits keep std::stoull within 64 bits, so it cannot throw: the largest text
        // gives 9999999999, and the limit below then decides. Signs, blanks and fractions are
        // refused.
        valid = !text.empty() && text.size() <= 10 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        lifetime = valid ? std::stoull(text) : 0;
    }
    if (!valid || lifetime > kMaxSpawnLifetimeMs || plan.var.empty() || plan.member.empty()) {
        return std::nullopt;
    }
    plan.lifetimeMs = static_cast<uint32_t>(lifetime);
    return plan;
}

// The faults and plans of a reply entry: cut body, delay, cut connection, drop, exit,
// shutdown, raw pipe payload, token rotation and the game-session child.
void AddFaults(const Json& entry, const PlaceholderSource& source, Reply* reply) {
    if (entry.contains("truncate")) {
        // Cuts but never lengthens: with 4, a body of 10 bytes keeps 4, while 50 leaves it whole.
        // The fault is listed in both cases.
        reply->body.resize(std::min<size_t>(reply->body.size(), entry["truncate"].get<size_t>()));
        reply->faults.push_back("truncate");
    }
    // The delay is only noted in the reply; nothing waits here, where the engine's mutex is held.
    reply->delayMs = entry.value("delay_ms", 0u);
    if (reply->delayMs > 0) {
        reply->faults.push_back("delay");
    }
    if (entry.contains("close_after")) {
        reply->closeAfter = entry["close_after"].get<int64_t>();
        reply->faults.push_back("close_after");
    }
    reply->drop = entry.value("drop", false);
    if (reply->drop) {
        reply->faults.push_back("drop");
    }
    if (entry.contains("exit")) {
        reply->exitCode = entry["exit"].get<int>();
        reply->faults.push_back("exit");
    }
    if (entry.contains("shutdown")) {
        reply->shutdown = entry["shutdown"].get<bool>();
    }
    if (entry.contains("pipe_payload_hex")) {
        reply->pipePayload = FromHex(entry["pipe_payload_hex"].get<std::string>());
        reply->faults.push_back("pipe_payload");
    }
    if (entry.value("rotate_token", false)) {
        reply->rotateToken = true;
        reply->faults.push_back("rotate_token");
    }
    if (entry.contains("spawn")) {
        // A failed plan does not stop the reply, which goes out without one and with the fault
        // listed.
        reply->spawn = MakeSpawnPlan(entry["spawn"], source);
        if (!reply->spawn) {
            reply->faults.push_back("spawn_invalid");
        }
    }
}

}  // namespace

// Tests the plain fields first and resolves placeholders last. The path must come before the
// conditions, because its captures go into *local and the conditions, body and header texts may
// name them.
bool ScriptEngine::Matches(const Rule& rule, const Request& request, const Captures& captures,
                           Json* local) const {
    // With `times` at 1, the rule fits while `used` is 0 and is out once it is 1; at 0 it never
    // matches, and -1 skips the test.
    if (rule.times >= 0 && rule.used >= rule.times) {
        return false;
    }
    if (!rule.method.empty() && rule.method != request.method) {
        return false;
    }
    if (rule.transport && *rule.transport != request.transport) {
        return false;
    }
    if (!MatchPath(rule.pattern, rule.prefix, rule.withQuery, rule.segments, request.target,
                   captures.path, captures.segments, local)) {
        return false;
    }
    // "n" is not known yet while the rule is matched.
    LayeredSource source(*local, facts_, vars_, script_->templates);
    return ConditionsHold(rule.conditions, vars_, source) &&
           BodyMatches(rule.bodyMatch, captures.body, source) &&
           HeadersMatch(rule.headerMatch, request, source);
}

// Builds the reply from the state as it is and changes none of it; ApplyEffects does that
// afterwards.
Reply ScriptEngine::MakeReply(const Rule& rule, const Json& entry,
                              const PlaceholderSource& source) {
    Reply reply;
    reply.matched = true;
    reply.rule = rule.name.empty() ? "#" + std::to_string(rule.id) : rule.name;
    reply.status = entry.value("status", 200);
    // In this mode the body is an object put together in layers: probe members, then the included
    // templates in list order, then "json". A later layer replaces members of the same name.
    const bool compose = entry.value("probe", false) || entry.contains("include");
    bool isJson = false;
    if (compose || entry.contains("json")) {
        Json content = compose ? Json::object() : Json();
        if (entry.value("probe", false)) {
            content = probe_;
        }
        if (entry.contains("include")) {
            for (const Json& name : entry["include"]) {
                Json part = ResolveValue(script_->templates[name.get<std::string>()], source);
                for (const auto& [member, value] : part.items()) {
                    content[member] = value;
                }
            }
        }
        if (entry.contains("json")) {
            Json given = ResolveValue(entry["json"], source);
            if (!compose) {
                content = given;
            } else if (given.is_object()) {
                for (const auto& [member, value] : given.items()) {
                    content[member] = value;
                }
            }
        }
        // Indented output: the members read as "key": value, with a blank after the colon.
        reply.body = content.dump(2, ' ', false, Json::error_handler_t::replace);
        isJson = true;
    } else if (entry.contains("body")) {
        reply.body = Stringify(ResolveText(entry["body"].get<std::string>(), source));
    }
    bool typeGiven = false;
    if (entry.contains("headers")) {
        for (const auto& [name, value] : entry["headers"].items()) {
            reply.headers.emplace_back(name,
                                       Stringify(ResolveText(value.get<std::string>(), source)));
            typeGiven = typeGiven || Corvalen::String::Ascii::EqualNoCase(name, "Content-Type");
        }
    }
    // A type given by the script is kept, whatever the case of its name. An empty body that does
    // not come from JSON gets no type header.
    if (!typeGiven && (isJson || !reply.body.empty())) {
        reply.headers.emplace_back("Content-Type", isJson ? "application/json" : "text/plain");
    }
    // Comes last because "truncate" cuts the finished body.
    AddFaults(entry, source, &reply);
    return reply;
}

// Runs set, unset, merge, remove and reset in this order. The source reads the live variables, so
// a later step sees what an earlier one wrote; a template already resolved for the reply keeps its
// cached value, though.
void ScriptEngine::ApplyEffects(const Json& entry, const std::string& key,
                                const PlaceholderSource& source) {
    if (entry.contains("set")) {
        for (const auto& [name, value] : entry["set"].items()) {
            vars_[Stringify(ResolveText(name, source))] = ResolveValue(value, source);
        }
    }
    if (entry.contains("unset")) {
        for (const Json& name : entry["unset"]) {
            vars_.erase(Stringify(ResolveText(name.get<std::string>(), source)));
        }
    }
    if (entry.contains("merge")) {
        for (const auto& [name, members] : entry["merge"].items()) {
            Json& target = vars_[Stringify(ResolveText(name, source))];
            // A variable that is missing or not an object starts as an empty one. This happens
            // before the members are resolved, so a placeholder that names the same variable finds
            // the object.
            if (!target.is_object()) {
                target = Json::object();
            }
            const Json resolved = ResolveValue(members, source);
            for (const auto& [member, value] : resolved.items()) {
                target[member] = value;
            }
        }
    }
    if (entry.contains("remove")) {
        for (const auto& [name, members] : entry["remove"].items()) {
            auto found = vars_.find(Stringify(ResolveText(name, source)));
            if (found == vars_.end() || !found->is_object()) {
                continue;
            }
            for (const Json& member : members) {
                found->erase(Stringify(ResolveText(member.get<std::string>(), source)));
            }
        }
    }
    if (entry.contains("reset")) {
        std::set<std::string> names;
        for (const Json& name : entry["reset"]) {
            names.insert(name.get<std::string>());
        }
        for (const Rule& other : script_->rules) {
            if (names.count(other.name)) {
                // Only the counter for the current key is erased, so other keys keep their place.
                // The next match with this key starts again at the first reply, but `used` stays,
                // so a `times` limit is not renewed.
                counters_.erase({other.id, key});
            }
        }
    }
}

// Holds the mutex from the captures to the effects, so requests are answered one at a time and
// none sees a half-applied change. The mutex is not recursive, so nothing called from here may use
// a public method that locks it.
Reply ScriptEngine::Answer(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Captures captures = CaptureRequest(request);
    for (Rule& rule : script_->rules) {
        // Each rule gets its own copy, so captures from a pattern that did not fit do not reach
        // the next rule.
        Json local = captures.values;
        if (!Matches(rule, request, captures, &local)) {
            continue;
        }
        const std::string key = [&] {
            LayeredSource source(local, facts_, vars_, script_->templates);
            return Stringify(ResolveText(rule.key, source));
        }();
        // The count before this use, 0 for the first one with this key. An entry that passes is
        // counted here and in `used` as well, which is how a sequence moves on past it.
        const uint64_t count = counters_[{rule.id, key}]++;
        ++rule.used;
        // The last reply repeats: with three replies, the counts 0, 1, 2, 3 and 4 choose entries
        // 0, 1, 2, 2 and 2.
        const Json& entry = rule.replies[std::min<size_t>(count, rule.replies.size() - 1)];
        if (entry.value("pass", false)) {
            continue;  // this turn of the sequence leaves the request to the later rules
        }
        // Set before the new source is made. The source used for the key may have cached templates
        // while "n" was unknown, so it is not used again.
        local["n"] = count;
        LayeredSource source(local, facts_, vars_, script_->templates);
        Reply reply = MakeReply(rule, entry, source);
        // State changes come last, so the reply itself shows the state it found.
        ApplyEffects(entry, key, source);
        return reply;
    }

    // Reached when no rule matched or those that did passed the request on; uses counted by
    // passing rules remain.
    Reply reply;
    reply.status = 404;
    reply.body = "{}";
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.rule = "(none)";
    return reply;
}

}  // namespace AgentSim
