/*
 * Checks placeholder resolution and the script engine through their public calls, with no process,
 * socket or clock involved. The resolver tests feed texts and a fixed table of values to
 * ResolveText and ResolveValue. The engine tests load a JSON script into an engine that googletest
 * builds anew for each test, send it hand-made requests and compare the replies. Within a test the
 * engine keeps its variables and turn counters from call to call, so adding or moving an Answer
 * call can shift later expectations. Effects left to the host, such as a spawn or a token
 * rotation, are checked only as fields of the Reply.
 */
#include "tools/agent_sim/script_engine.h"

#include <gtest/gtest.h>

namespace AgentSim {
namespace {

// A lookup over one flat JSON object. The name reaches Find as a whole key, so "dir_game1" must be
// a member of its own.
class MapSource : public PlaceholderSource {
public:
    explicit MapSource(Json values) : values_(std::move(values)) {}
    // The pointer refers into values_, so it holds as long as this source lives. A null pointer
    // means "no such name", which differs from a pointer to a JSON null.
    const Json* Find(const std::string& name) const override {
        auto found = values_.find(name);
        return found == values_.end() ? nullptr : &*found;
    }

private:
    Json values_;
};

// One table covers the syntax and the typing rules. Expected values are Json, so a row tells the
// number 1120 from the text "1120".
TEST(PlaceholderTest, Resolution) {
    // "dir_game1" is there for the nested name: "{dir_{uid}}" first becomes the name "dir_game1",
    // which then gives "/games/one". "brace" holds text that looks like a placeholder, to show
    // that a value put in is not resolved a second time.
    MapSource source(Json{{"uid", "game1"},
                          {"dir_game1", "/games/one"},
                          {"port", 1120},
                          {"games", {{"a", {{"link", "/game/a"}}}}},
                          {"brace", "{uid}"}});
    // Two rows are worth tracing. In "{} {{uid}}" the inner part gives "game1", and the outer
    // braces stay because "game1" is no known name. "1.50" as a fallback inside text keeps its
    // last zero, while a fallback standing alone is read as JSON and becomes the number 1.5.
    struct Case {
        const char* name;
        const char* text;
        Json expected;
    } cases[] = {
        {"plain text", "no placeholders", "no placeholders"},
        {"one inside text", "/game/{uid}", "/game/game1"},
        {"alone keeps the type", "{port}", 1120},
        {"alone, object value", "{games}", Json{{"a", {{"link", "/game/a"}}}}},
        {"number inside text", "127.0.0.1:{port}", "127.0.0.1:1120"},
        {"nested name", "{dir_{uid}}", "/games/one"},
        {"fallback when unknown", "{dir_{nothing}|/tmp/x}", "/tmp/x"},
        {"fallback not used", "{uid|other}", "game1"},
        {"empty fallback", "[{missing|}]", "[]"},
        {"fallback with a placeholder", "{missing|/opt/{uid}}", "/opt/game1"},
        {"unknown stays as written", "{missing}/{uid}", "{missing}/game1"},
        {"JSON-like text is no placeholder", "{\"state\": 10", "{\"state\": 10"},
        {"braces without a name", "{} {{uid}}", "{} {game1}"},
        {"values are not read again", "{brace}", "{uid}"},
        {"unclosed", "{uid", "{uid"},
        {"fallback number alone is a number", "{missing|1200}", 1200},
        {"fallback true alone is a bool", "{missing|true}", true},
        {"fallback list alone is a list", "{missing|[]}", Json::array()},
        {"fallback null alone is null", "{missing|null}", nullptr},
        {"fallback fraction alone", "{missing|1.5}", 1.5},
        {"fallback inside text stays as written", "x{missing|1.50}", "x1.50"},
        {"fallback word stays text", "{missing|enUS}", "enUS"},
        {"nested fallback keeps its type", "{missing|{other|false}}", false},
        {"found value wins over a typed fallback", "{port|7}", 1120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResolveText(c.text, source), c.expected);
    }
}

// Guards against recursion that grows with the input: a text may come from a script and nest as
// deep as its writer likes.
TEST(PlaceholderTest, DeepNestingIsBounded) {
    MapSource source(Json{{"a", "b"}});
    std::string text;
    // The two loops build "{a{a{a...}}}" with 200 levels. Only the innermost one reads "{a}" at
    // first.
    for (int i = 0; i < 200; ++i) {
        text += "{a";
    }
    for (int i = 0; i < 200; ++i) {
        text += "}";
    }
    // Only the innermost levels are read as placeholders (the rest stays text), and the stack
    // stays bounded however deep the text goes.
    std::string expected = text;
    // "{a}" occurs once, at the centre, since every other "{a" is followed by another brace. Its
    // value turns the next level into "{ab}", which names nothing and therefore stays as written,
    // as do the levels around it.
    expected.replace(expected.find("{a}"), 3, "b");
    EXPECT_EQ(ResolveText(text, source), expected);
}

// Keys are resolved as text, while an array element that is one placeholder alone keeps its type:
// "{n}" gives the number 3, but "x{n}" gives the text "x3".
TEST(PlaceholderTest, ResolveValueCoversKeysAndArrays) {
    MapSource source(Json{{"uid", "g"}, {"n", 3}});
    Json value = Json::parse(R"({"{uid}": {"link": "/game/{uid}"}, "list": ["{n}", "x{n}"]})");
    EXPECT_EQ(ResolveValue(value, source),
              Json::parse(R"({"g": {"link": "/game/g"}, "list": [3, "x3"]})"));
}

// Builds a request as the engine sees it. The target carries the query too, as in "/q?a=1", and an
// empty body stands for a request without one.
Request Make(const std::string& method, const std::string& target, const std::string& body = "",
             Transport transport = Transport::kHttp, HeaderList headers = {}) {
    Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.transport = transport;
    request.headers = std::move(headers);
    return request;
}

// Each test gets its own engine_, so scripts, variables and counters do not leak between tests.
class ScriptEngineTest : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test then
    // goes on with the engine as it was. The facts are set after the load, and just two of the
    // five probe members are given, so a probe reply here starts with version and pid.
    void LoadScript(const std::string& text) {
        std::string error;
        ASSERT_TRUE(engine_.Load(text, &error)) << error;
        engine_.SetFacts(Json{{"version", "9.9"}, {"pid", 77}}, Json{{"port", 1234}});
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing, so a bad reply shows up as a failed comparison.
    Json Body(const Reply& reply) { return Json::parse(reply.body, nullptr, false); }
    ScriptEngine engine_;
};

TEST_F(ScriptEngineTest, DefaultScriptLoads) {
    std::string error;
    EXPECT_TRUE(engine_.Load(DefaultScriptText(), &error)) << error;
}

// The first matching rule wins, so the order of the list matters: the three "/h" rules go from the
// strictest to the loosest, and "any" must stay last or it would take every request.
TEST_F(ScriptEngineTest, RuleMatching) {
    // Every rule answers with the uid it saw, so the cases show what was captured.
    std::string error;
    Json script = Json::parse(R"({"rules": []})");
    Json rules = Json::parse(R"([
      {"name": "get agent", "method": "GET", "path": "/agent"},
      {"name": "capture", "path": "/game/{uid}", "method": "GET"},
      {"name": "query", "path": "/q?a=1"},
      {"name": "prefix", "path": "/pre*"},
      {"name": "pipe only", "transport": "pipe", "path": "/t"},
      {"name": "body uid", "method": "POST", "path": "/b", "match_body": {"uid": "x"}},
      {"name": "body without uid", "method": "POST", "path": "/b", "match_body": {"uid": null}},
      {"name": "token", "path": "/h", "match_headers": {"Authorization": "tok"}},
      {"name": "header present", "path": "/h", "match_headers": {"authorization": true}},
      {"name": "header absent", "path": "/h", "match_headers": {"Authorization": null}},
      {"name": "state", "path": "/s", "if": {"on_{uid|}": true}},
      {"name": "any", "path": "*"}
    ])");
    for (Json& rule : rules) {
        // The fallback "-" marks a request that offered no uid. The uid may come from the path or
        // from a body member: posting {"uid": "y"} to "/b" falls through to "any" and still
        // answers "y".
        rule["reply"] = {{"body", "{uid|-}"}};
        script["rules"].push_back(rule);
    }
    // The condition "on_{uid|}" has a placeholder in its variable name. Without a uid it asks for
    // "on_", which is true here; with uid "z" it asks for "on_z", which is not set, so the rule
    // does not match.
    script["vars"] = {{"on_", true}};
    ASSERT_TRUE(engine_.Load(script.dump(), &error)) << error;

    // In match_body and match_headers a null asks for absence, and a body that is not JSON counts
    // as having no members. The header rows write the name in a different case from the rule they
    // hit, so names must compare without regard to case.
    struct Case {
        const char* name;
        Request request;
        const char* rule;
        const char* body;
    } cases[] = {
        {"method and path", Make("GET", "/agent"), "get agent", "-"},
        {"other method falls through", Make("DELETE", "/agent"), "any", "-"},
        {"capture", Make("GET", "/game/g1"), "capture", "g1"},
        {"capture needs a segment", Make("GET", "/game/"), "any", "-"},
        {"capture is one segment", Make("GET", "/game/a/b"), "any", "-"},
        {"query ignored by path rules", Make("GET", "/game/g2?x=1"), "capture", "g2"},
        {"query rule", Make("GET", "/q?a=1"), "query", "-"},
        {"query rule, other query", Make("GET", "/q?a=2"), "any", "-"},
        {"prefix", Make("GET", "/prefix/more"), "prefix", "-"},
        {"transport", Make("GET", "/t", "", Transport::kPipe), "pipe only", "-"},
        {"transport other", Make("GET", "/t"), "any", "-"},
        {"body member", Make("POST", "/b", R"({"uid": "x"})"), "body uid", "x"},
        {"body member absent", Make("POST", "/b", R"({"other": 1})"), "body without uid", "-"},
        {"body member differs", Make("POST", "/b", R"({"uid": "y"})"), "any", "y"},
        {"body not JSON", Make("POST", "/b", "{nope"), "body without uid", "-"},
        {"header value", Make("GET", "/h", "", Transport::kHttp, {{"authorization", "tok"}}),
         "token", "-"},
        {"header present", Make("GET", "/h", "", Transport::kHttp, {{"Authorization", "t2"}}),
         "header present", "-"},
        {"header absent", Make("GET", "/h"), "header absent", "-"},
        {"state holds", Make("GET", "/s"), "state", "-"},
        {"state does not hold", Make("POST", "/s", R"({"uid": "z"})"), "any", "z"},
    };
    // All rows share one engine. That works because no rule here has a "times" limit, a second
    // reply or a state change, so earlier rows cannot affect later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = engine_.Answer(c.request);
        EXPECT_EQ(reply.rule, c.rule);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The miss is told by the matched flag, not by the status alone, since a rule may itself answer
// 404.
TEST_F(ScriptEngineTest, NoRuleGives404) {
    LoadScript(R"({"rules": []})");
    Reply reply = engine_.Answer(Make("GET", "/x"));
    EXPECT_FALSE(reply.matched);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "{}");
}

// The "poll" rule gives no key of its own, and its turns are counted apart for each uid.
TEST_F(ScriptEngineTest, SequencesAdvancePerKeyAndTheLastRepeats) {
    LoadScript(R"({"rules": [
      {"name": "start", "method": "POST", "path": "/start",
       "reply": {"json": {}, "reset": ["poll"]}},
      {"name": "poll", "path": "/poll/{uid}",
       "replies": [{"json": {"state": 1}}, {"json": {"state": 2, "n": "{n}"}}]}
    ]})");
    // The lambda returns a copy of the member, taken before the temporary Json from Body is gone.
    // Each call also uses up a turn, so it is not a plain read.
    auto state = [&](const std::string& uid) {
        return Body(engine_.Answer(Make("GET", "/poll/" + uid)))["state"];
    };
    EXPECT_EQ(state("a"), 1);
    EXPECT_EQ(state("a"), 2);
    EXPECT_EQ(state("b"), 1);  // its own counter
    EXPECT_EQ(state("a"), 2);  // the last reply repeats
    // "n" counts from zero and goes on after the sequence has reached its end: this is the fourth
    // turn for "a", so it gives 3 although the second reply is merely repeating.
    EXPECT_EQ(Body(engine_.Answer(Make("GET", "/poll/a")))["n"], 3);
    // The uid in this body picks which counter of "poll" is reset. "b" has used one turn so far
    // and so moves on to its second reply below.
    engine_.Answer(Make("POST", "/start", R"({"uid": "a"})"));
    EXPECT_EQ(state("a"), 1);  // reset for that key only
    EXPECT_EQ(state("b"), 2);
}

// A rule whose uses are spent no longer matches, and the request falls through to the next rule
// that takes it.
TEST_F(ScriptEngineTest, TimesLimitsARule) {
    LoadScript(R"({"rules": [
      {"name": "once", "path": "/x", "times": 1, "reply": {"status": 500}},
      {"name": "always", "path": "/x", "reply": {"status": 200}}
    ]})");
    EXPECT_EQ(engine_.Answer(Make("GET", "/x")).status, 500);
    EXPECT_EQ(engine_.Answer(Make("GET", "/x")).status, 200);
    EXPECT_EQ(engine_.Answer(Make("GET", "/x")).status, 200);
}

// Follows one entry through adding, listing and removing, with variable names and member names
// themselves built from the uid.
TEST_F(ScriptEngineTest, StateChangesComeAfterTheReply) {
    LoadScript(R"({"vars": {"games": {"a": {"link": "/game/a"}}},
      "rules": [
        {"path": "/list", "reply": {"json": "{games}"}},
        {"method": "POST", "path": "/add/{uid}",
         "reply": {"json": "{games}", "set": {"installed_{uid}": true, "dir_{uid}": "{body.dir}"},
                   "merge": {"games": {"{uid}": {"link": "/game/{uid}"}}}}},
        {"method": "POST", "path": "/remove/{uid}",
         "reply": {"unset": ["installed_{uid}"], "remove": {"games": ["{uid}"]}}},
        {"path": "/dir/{uid}", "if": {"installed_{uid}": true}, "reply": {"body": "{dir_{uid}}"}}
      ]})");
    // The request sets "installed_b" to true and "dir_b" to "/d/b", and merges member "b" into
    // "games". The merge works inside the variable, so the existing member "a" survives.
    Reply added = engine_.Answer(Make("POST", "/add/b", R"({"dir": "/d/b"})"));
    EXPECT_EQ(Body(added), Json::parse(R"({"a": {"link": "/game/a"}})"));  // before the change
    EXPECT_EQ(Body(engine_.Answer(Make("GET", "/list"))),
              Json::parse(R"({"a": {"link": "/game/a"}, "b": {"link": "/game/b"}})"));
    EXPECT_EQ(engine_.Answer(Make("GET", "/dir/b")).body, "/d/b");
    engine_.Answer(Make("POST", "/remove/b"));
    EXPECT_EQ(Body(engine_.Answer(Make("GET", "/list"))),
              Json::parse(R"({"a": {"link": "/game/a"}})"));
    // "dir_b" was not unset, but the rule's condition on "installed_b" no longer holds, so no rule
    // takes the request.
    EXPECT_FALSE(engine_.Answer(Make("GET", "/dir/b")).matched);
    EXPECT_FALSE(engine_.Snapshot()["vars"].contains("installed_b"));
}

// Covers how a JSON body is put together from its sources, and how the fault fields of a reply are
// reported.
TEST_F(ScriptEngineTest, ProbeTemplatesAndReplyFields) {
    LoadScript(R"({"templates": {"data": {"uid": "{uid}", "port": "{port}"},
                                 "outer": {"inner": "{data}"}},
      "rules": [
        {"path": "/p/{uid}", "reply": {"probe": true, "include": ["data"],
                                       "json": {"port": 1, "extra": true}}},
        {"path": "/o/{uid}", "reply": {"json": "{outer}"}},
        {"path": "/f", "reply": {"status": 201, "body": "abcdef", "truncate": 3, "delay_ms": 5,
                                 "close_after": 2, "exit": 3, "shutdown": false,
                                 "headers": {"content-type": "x/y", "X-A": "{pid}"},
                                 "pipe_payload_hex": "00ff"}}
      ]})");
    // "port" comes from the template as 1234 and is then overwritten by the reply's own 1, but
    // keeps its place before "extra". The text is compared instead of the parsed value, so member
    // order and the two-space indent count as well.
    Reply probe = engine_.Answer(Make("GET", "/p/g"));
    // The probe members first, in their order, then the template, then the reply's own.
    EXPECT_EQ(probe.body, Json::parse(R"({"version": "9.9", "pid": 77, "uid": "g", "port": 1,
                                          "extra": true})")
                              .dump(2));
    EXPECT_NE(probe.body.find("\"version\": \"9.9\""), std::string::npos);
    // A template can be used like a placeholder, and its content is resolved in turn: "{outer}"
    // leads to "{data}", whose "{port}" stays the number 1234.
    EXPECT_EQ(Body(engine_.Answer(Make("GET", "/o/h"))),
              Json::parse(R"({"inner": {"uid": "h", "port": 1234}})"));

    Reply faults = engine_.Answer(Make("GET", "/f"));
    EXPECT_EQ(faults.status, 201);
    EXPECT_EQ(faults.body, "abc");
    EXPECT_EQ(faults.delayMs, 5u);
    EXPECT_EQ(faults.closeAfter, 2);
    EXPECT_EQ(faults.exitCode, 3);
    EXPECT_EQ(faults.shutdown, false);
    // The length is needed because the payload starts with a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(faults.pipePayload, std::string("\0\xff", 2));
    // Header values are text, so the pid 77 becomes "77". Names keep the case the script gave
    // them.
    EXPECT_EQ(faults.headers, (HeaderList{{"content-type", "x/y"}, {"X-A", "77"}}));
    // The order of this list is fixed by the comparison. The status, the headers and "shutdown":
    // false are not reported as faults.
    EXPECT_EQ(faults.faults, (std::vector<std::string>{"truncate", "delay", "close_after", "exit",
                                                       "pipe_payload"}));
}

// A "pass" entry makes a rule step aside for that turn, so a later rule answers.
TEST_F(ScriptEngineTest, PassLeavesTheTurnToLaterRules) {
    LoadScript(R"({"rules": [
      {"name": "twice", "method": "POST", "path": "/{operation}", "key": "{operation} {uid|}",
       "replies": [{"status": 400}, {"status": 400}, {"pass": true}]},
      {"name": "normal", "method": "POST", "path": "/{operation}",
       "reply": {"json": {"n": "{n}"}}}
    ]})");
    // The uid is placed in the body unescaped, so it must not hold quotes or backslashes.
    auto post = [&](const std::string& path, const std::string& uid) {
        return engine_.Answer(Make("POST", path, R"({"uid": ")" + uid + "\"}"));
    };
    // The rows depend on their order. The key joins path and uid, as in "install a", so the rows
    // for "install b" and "version a" do not use up its turns. Its third turn is "pass", and being
    // the last entry it repeats from then on.
    struct Case {
        const char* name;
        const char* path;
        const char* uid;
        int status;
        const char* rule;
    } cases[] = {
        {"first rejection", "/install", "a", 400, "twice"},
        {"own key for another product", "/install", "b", 400, "twice"},
        {"own key for another path", "/version", "a", 400, "twice"},
        {"second rejection", "/install", "a", 400, "twice"},
        {"third goes to the next rule", "/install", "a", 200, "normal"},
        {"and stays there", "/install", "a", 200, "normal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = post(c.path, c.uid);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.rule, c.rule);
    }
    // The rule that answered counts its own turns: the passed turns are not its.
    EXPECT_EQ(Body(post("/install", "a"))["n"], 2);
}

// The engine only describes what the host is to do. The lifetime may be a number or a text that
// reads as one, and is checked when the reply is made, since placeholders can bring in any value.
TEST_F(ScriptEngineTest, TokenRotationAndSpawnArePlannedNotDone) {
    LoadScript(R"({"vars": {"life": "250"},
      "rules": [
        {"path": "/rotate", "reply": {"status": 401, "rotate_token": true}},
        {"method": "POST", "path": "/launch",
         "reply": {"spawn": {"var": "sessions_{uid}", "member": "s_{n}", "ms": "{life}",
                             "record": {"launch_path": "/games/{uid}", "pid": 1}}}},
        {"path": "/launch/{how}",
         "reply": {"spawn": {"var": "v", "member": "m", "ms": "{ms_{how}|700}"}}}
      ]})");
    Reply rotate = engine_.Answer(Make("GET", "/rotate"));
    EXPECT_EQ(rotate.status, 401);
    EXPECT_TRUE(rotate.rotateToken);
    EXPECT_EQ(rotate.faults, std::vector<std::string>{"rotate_token"});
    EXPECT_FALSE(rotate.spawn);

    Reply launch = engine_.Answer(Make("POST", "/launch", R"({"uid": "g"})"));
    // This must be a fatal check, because the lines below read through the optional.
    ASSERT_TRUE(launch.spawn);
    EXPECT_EQ(launch.spawn->var, "sessions_g");
    // "{n}" is 0 on the rule's first turn, hence "s_0". The lifetime below comes from the variable
    // "life", which holds the text "250".
    EXPECT_EQ(launch.spawn->member, "s_0");
    EXPECT_EQ(launch.spawn->lifetimeMs, 250u);
    EXPECT_EQ(launch.spawn->record, Json::parse(R"({"launch_path": "/games/g", "pid": 1})"));
    EXPECT_TRUE(launch.faults.empty());
    // Nothing ran: the variable is the host's to fill.
    EXPECT_FALSE(engine_.Snapshot()["vars"].contains("sessions_g"));

    std::string error;
    // These variables feed "{ms_{how}|700}": "/launch/ok" looks up "ms_ok", while "default" finds
    // no variable and takes the fallback 700. 3600000 is exactly kMaxSpawnLifetimeMs and is
    // accepted; one more is not.
    ASSERT_TRUE(
        engine_.MergeVars(R"({"ms_big": 3600001, "ms_text": "x1", "ms_ok": 3600000})", &error));
    struct Case {
        const char* how;
        bool planned;
        uint32_t ms;
    } cases[] = {
        {"default", true, 700}, {"ok", true, 3600000}, {"big", false, 0}, {"text", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Reply reply = engine_.Answer(Make("GET", std::string("/launch/") + c.how));
        EXPECT_EQ(reply.spawn.has_value(), c.planned);
        if (c.planned) {
            EXPECT_EQ(reply.spawn->lifetimeMs, c.ms);
        } else {
            // A lifetime that cannot be used drops the spawn but still gives a reply, with the
            // reason noted among its faults.
            EXPECT_EQ(reply.faults, std::vector<std::string>{"spawn_invalid"});
        }
    }
}

// These two calls change variables from outside a reply, and the next reply shows the change.
TEST_F(ScriptEngineTest, VariableMembers) {
    LoadScript(R"({"vars": {"flat": 1}, "rules": [{"path": "/v", "reply": {"json": "{s}"}}]})");
    engine_.SetVarMember("s", "a", Json{{"pid", 5}});
    engine_.SetVarMember("s", "b", Json{{"pid", 6}});
    engine_.SetVarMember("flat", "x", 1);  // not an object: becomes one
    EXPECT_EQ(Body(engine_.Answer(Make("GET", "/v"))),
              Json::parse(R"({"a": {"pid": 5}, "b": {"pid": 6}})"));
    engine_.RemoveVarMember("s", "a");
    // Removing a missing member, or a member of a missing variable, does nothing: "s" keeps its
    // "b".
    engine_.RemoveVarMember("s", "nothing");
    engine_.RemoveVarMember("none", "a");
    EXPECT_EQ(engine_.Snapshot()["vars"]["s"], Json::parse(R"({"b": {"pid": 6}})"));
    engine_.RemoveVarMember("s", "b");  // the last member: the variable goes
    EXPECT_FALSE(engine_.Snapshot()["vars"].contains("s"));
    EXPECT_EQ(engine_.Snapshot()["vars"]["flat"], Json::parse(R"({"x": 1})"));
}

// Moves the state of a used engine into a new one that has loaded the same script, and checks that
// each named rule goes on from its old turn.
TEST_F(ScriptEngineTest, StateCarriesOverToAFreshEngine) {
    const std::string script = R"({"keep_state": true, "vars": {"phase": "new"},
      "rules": [
        {"name": "start", "method": "POST", "path": "/start",
         "reply": {"json": {}, "set": {"phase": "running"}}},
        {"name": "once", "path": "/once", "times": 1, "reply": {"status": 503}},
        {"name": "poll", "path": "/poll/{uid}",
         "replies": [{"json": {"s": 1}}, {"json": {"s": 2}}, {"json": {"s": 3}}]},
        {"name": "poll", "path": "/shadowed", "reply": {"json": {}}},
        {"path": "/anonymous", "replies": [{"status": 201}, {"status": 202}]},
        {"name": "fallback", "path": "*", "reply": {"status": 404}}
      ]})";
    LoadScript(script);
    EXPECT_TRUE(engine_.KeepState());
    engine_.Answer(Make("POST", "/start"));
    engine_.Answer(Make("GET", "/once"));
    engine_.Answer(Make("GET", "/poll/a"));
    engine_.Answer(Make("GET", "/poll/a"));
    engine_.Answer(Make("GET", "/poll/b"));
    engine_.Answer(Make("GET", "/shadowed"));
    engine_.Answer(Make("GET", "/anonymous"));
    // Through text, as the state file carries it.
    const Json state = Json::parse(engine_.ExportState().dump());
    // Of the two rules named "poll" only the first counts: the "/shadowed" use is not in it.
    EXPECT_EQ(state["used"], Json::parse(R"({"start": 1, "once": 1, "poll": 3})"));

    ScriptEngine fresh;
    std::string error;
    // The load has to come first: it replaces variables and counters, and the import finds rules
    // by the names in the loaded script.
    ASSERT_TRUE(fresh.Load(script, &error)) << error;
    ASSERT_TRUE(fresh.ImportState(state, &error)) << error;
    auto body = [&](const std::string& path) {
        return Json::parse(fresh.Answer(Make("GET", path)).body, nullptr, false);
    };
    EXPECT_EQ(fresh.Snapshot()["vars"]["phase"], "running");
    // "a" has used two turns, so the third reply is due; "b" has used one and gets the second; "c"
    // is new and starts at the first.
    EXPECT_EQ(body("/poll/a")["s"], 3);  // goes on where the first engine was
    EXPECT_EQ(body("/poll/b")["s"], 2);
    EXPECT_EQ(body("/poll/c")["s"], 1);
    EXPECT_EQ(fresh.Answer(Make("GET", "/once")).rule, "fallback");  // its one use is spent
    // A rule without a name is not kept: it starts over.
    EXPECT_EQ(fresh.Answer(Make("GET", "/anonymous")).status, 201);

    struct Case {
        const char* name;
        const char* state;
    } bad[] = {
        {"not an object", "[]"},
        {"no vars", R"({"counters": []})"},
        {"counter of the wrong form", R"({"vars": {}, "counters": [["poll", "a"]]})"},
        {"negative count", R"({"vars": {}, "counters": [["poll", "a", -1]]})"},
        {"use count not a number", R"({"vars": {}, "used": {"poll": "3"}})"},
    };
    // The phase must still be "running" after each refusal. Some rows carry a valid empty "vars"
    // beside a bad part, so the whole state has to be checked before any of it is applied.
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fresh.ImportState(Json::parse(c.state), &error));
        EXPECT_EQ(fresh.Snapshot()["vars"]["phase"], "running");  // nothing changed
    }
    // A state that names rules the script lacks is taken for what fits.
    EXPECT_TRUE(fresh.ImportState(
        Json::parse(R"({"vars": {}, "counters": [["gone", "a", 4]], "used": {"gone": 1}})"),
        &error));
    EXPECT_FALSE(ScriptEngine().KeepState());
}

// Each row breaks one rule of the format. The expected fragment is mostly the offending member's
// name, so the message must point the script's writer to the mistake.
TEST_F(ScriptEngineTest, InvalidScriptsAreRefusedAndTheOldOneStays) {
    LoadScript(R"({"rules": [{"path": "/keep", "reply": {"status": 204}}]})");
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // a fragment of the message
    } cases[] = {
        {"not JSON", "{", "not JSON"},
        {"not an object", "[]", "object"},
        {"no rules", "{}", "rules"},
        {"unknown script member", R"({"rules": [], "rulez": 1})", "rulez"},
        {"rule without path", R"({"rules": [{"reply": {}}]})", "path"},
        {"unknown rule member", R"({"rules": [{"path": "/", "reply": {}, "methd": "GET"}]})",
         "methd"},
        {"no reply", R"({"rules": [{"path": "/"}]})", "reply"},
        {"both reply forms", R"({"rules": [{"path": "/", "reply": {}, "replies": [{}]}]})",
         "exactly one"},
        {"empty replies", R"({"rules": [{"path": "/", "replies": []}]})", "at least one"},
        {"bad status", R"({"rules": [{"path": "/", "reply": {"status": 42}}]})", "status"},
        {"json and body", R"({"rules": [{"path": "/", "reply": {"json": {}, "body": ""}}]})",
         "exclude"},
        {"unknown template", R"({"rules": [{"path": "/", "reply": {"include": ["nope"]}}]})",
         "nope"},
        {"bad hex", R"({"rules": [{"path": "/", "reply": {"pipe_payload_hex": "abc"}}]})", "hex"},
        {"bad transport", R"({"rules": [{"path": "/", "transport": "smoke", "reply": {}}]})",
         "transport"},
        {"negative delay", R"({"rules": [{"path": "/", "reply": {"delay_ms": -1}}]})", "delay_ms"},
        {"unknown reply member", R"({"rules": [{"path": "/", "reply": {"stauts": 200}}]})",
         "stauts"},
        {"bad header match",
         R"({"rules": [{"path": "/", "match_headers": {"A": 1}, "reply": {}}]})", "match_headers"},
        {"pass with a reply",
         R"({"rules": [{"path": "/", "reply": {"pass": true, "status": 200}}]})", "stands alone"},
        {"pass not a bool", R"({"rules": [{"path": "/", "reply": {"pass": 1}}]})", "pass"},
        {"rotate_token not a bool", R"({"rules": [{"path": "/", "reply": {"rotate_token": "y"}}]})",
         "rotate_token"},
        {"spawn not an object", R"({"rules": [{"path": "/", "reply": {"spawn": 3}}]})", "spawn"},
        {"spawn without member",
         R"({"rules": [{"path": "/", "reply": {"spawn": {"var": "v", "ms": 1}}}]})", "member"},
        {"spawn without ms",
         R"({"rules": [{"path": "/", "reply": {"spawn": {"var": "v", "member": "m"}}}]})", "ms"},
        {"spawn negative ms",
         R"({"rules": [{"path": "/", "reply": {"spawn": {"var": "v", "member": "m", "ms": -1}}}]})",
         "ms"},
        {"spawn unknown member",
         R"({"rules": [{"path": "/", "reply": {"spawn": {"var": "v", "member": "m", "ms": 1,
                                                          "shell": "x"}}}]})",
         "shell"},
        {"keep_state not a bool", R"({"keep_state": 1, "rules": []})", "keep_state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh string for each row keeps an earlier message from satisfying the check.
        std::string error;
        EXPECT_FALSE(engine_.Load(c.text, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The old rule must still answer after every refused script, which shows that a load takes
        // effect as a whole or not at all.
        EXPECT_EQ(engine_.Answer(Make("GET", "/keep")).status, 204);
    }
}

// Covers both accepted forms, a bare array and an object with "rules". The place matters because
// the first match wins: "early" goes in front and hides "base" on the same path.
TEST_F(ScriptEngineTest, AddedRulesGoBeforeOrAfter) {
    LoadScript(R"({"rules": [{"name": "base", "path": "/x", "reply": {"status": 200}}]})");
    std::string error;
    ASSERT_TRUE(
        engine_.AddRules(R"([{"name": "late", "path": "/y", "reply": {}}])", false, &error));
    ASSERT_TRUE(engine_.AddRules(R"({"rules": [{"name": "early", "path": "/x",
                                               "reply": {"status": 503}}]})",
                                 true, &error));
    EXPECT_EQ(engine_.Answer(Make("GET", "/x")).rule, "early");
    EXPECT_EQ(engine_.Answer(Make("GET", "/y")).rule, "late");
    // Added rules are checked just as strictly as a whole script: a status that is not a number is
    // refused.
    EXPECT_FALSE(engine_.AddRules(R"([{"path": "/z", "reply": {"status": "x"}}])", true, &error));
    ASSERT_TRUE(engine_.MergeVars(R"({"a": 1, "b": 2})", &error));
    // A null removes the member instead of storing a null, so only "b" is left in the variables.
    ASSERT_TRUE(engine_.MergeVars(R"({"a": null})", &error));
    EXPECT_EQ(engine_.Snapshot()["vars"], Json({{"b", 2}}));
    EXPECT_FALSE(engine_.MergeVars("[1]", &error));
}

}  // namespace
}  // namespace AgentSim
