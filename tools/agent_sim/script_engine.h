// The stand-in's scripted replies: an ordered list of rules, each matching requests by method,
// path pattern, transport, request-body members and state variables, and answering with a
// sequence of replies (the last one repeats). The script format is described in README.md.
//
// A script is a JSON object:
//   { "vars": {...}, "templates": {"name": {...}}, "rules": [ {...}, ... ] }
// Texts in rules and replies may hold placeholders "{name}" or "{name|fallback}", resolved from
// the request (path captures, "uid", "body.<member>", "method", "path", "query", "transport"),
// the agent's own facts (SetFacts: "version", "pid", "port", ...), the reply's place in its
// sequence ("n") and the state variables. A string that is one placeholder alone takes the
// value's JSON type, and so does its fallback when that reads as JSON ("{final|1200}" gives the
// number 1200, "{jobs|[]}" an empty list). Values that come from a request are inserted as they
// are and never read for placeholders again.
//
// A script that says "keep_state": true asks that its state (variables, sequence counters and
// use counts of named rules) outlive the process: ExportState and ImportState carry it, and the
// stand-in keeps it in a file (see Simulator).
//
// Threads: every public call may come from any thread; one mutex guards the script, the state
// and the counters. Answer never blocks on anything but that mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/agent_sim/sim_request.h"

namespace AgentSim {

using Json = nlohmann::ordered_json;

// The longest life a scripted game-session child may be given ("spawn" "ms").
inline constexpr uint32_t kMaxSpawnLifetimeMs = 3600000;

// The text of the script played when none is given: a normal successful run (see README.md).
const std::string& DefaultScriptText();

struct PlaceholderSource;

class ScriptEngine {
public:
    ScriptEngine();
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Replaces the script, its variables and every sequence counter. False with *error, and the
    // old script kept, when `text` is not a valid script.
    bool Load(const std::string& text, std::string* error);
    // Adds rules ({"rules": [...]} or a bare array) before (prepend) or after the current ones.
    // Counters and variables stay.
    bool AddRules(const std::string& text, bool prepend, std::string* error);
    // Merges an object into the state variables; a member whose value is null removes it.
    bool MergeVars(const std::string& text, std::string* error);

    // Facts the agent reports about itself: the probe members ("version", "pid",
    // "authorization", "session", "user_id", in that order) and the other placeholders ("port",
    // "locale", "branch"). Replies with "probe": true start with the five probe members.
    void SetFacts(const Json& probeMembers, const Json& otherFacts);

    // The reply to `request`: the first matching rule's next reply, or a 404 with an empty
    // object when nothing matches. State changes of the reply are applied here.
    Reply Answer(const Request& request);

    // {"vars": ..., "counters": {"<rule> <key>": n, ...}}
    Json Snapshot() const;

    // Whether the script loaded last asked for "keep_state".
    bool KeepState() const;
    // {"vars": {...}, "counters": [[rule name, key, n], ...], "used": {rule name: n}}. Only rules
    // with a name count, and of rules sharing a name only the first.
    Json ExportState() const;
    // Puts an exported state over the current one: the variables replaced, the counters and use
    // counts of the rules named there set (names the script lacks are skipped). False with
    // *error, and nothing changed, when `state` is not of that form.
    bool ImportState(const Json& state, std::string* error);

    // The member `member` of the object variable `var` (made when missing or not an object).
    void SetVarMember(const std::string& var, const std::string& member, const Json& value);
    // Removes that member; the variable goes too when that leaves it an empty object.
    void RemoveVarMember(const std::string& var, const std::string& member);

private:
    struct Rule;
    struct Script;
    struct Captures;  // what a request offers to rules and placeholders

    bool Parse(const Json& document, Script* out, std::string* error) const;
    bool ParseRules(const Json& rules, std::vector<Rule>* out, std::string* error) const;

    // The parts of Answer, each called with mutex_ held: what the request offers, whether `rule`
    // takes it (its path captures added to *local), the reply that the rule's turn `entry`
    // gives, and the state changes it makes (after the reply, which shows the state it found).
    static Captures CaptureRequest(const Request& request);
    bool Matches(const Rule& rule, const Request& request, const Captures& captures,
                 Json* local) const;
    Reply MakeReply(const Rule& rule, const Json& entry, const PlaceholderSource& source);
    void ApplyEffects(const Json& entry, const std::string& key, const PlaceholderSource& source);

    mutable std::mutex mutex_;
    std::unique_ptr<Script> script_;                                 // guarded by mutex_
    Json vars_;                                                      // guarded by mutex_
    std::map<std::pair<uint64_t, std::string>, uint64_t> counters_;  // rule id + key -> uses
    Json probe_;                                                     // guarded by mutex_
    Json facts_;                                                     // guarded by mutex_
    uint64_t nextRuleId_ = 1;                                        // guarded by mutex_
};

// Placeholder resolution, exposed for tests. `lookup` gives the value of a name, or null
// (nullptr) when it has none.
struct PlaceholderSource {
    virtual ~PlaceholderSource() = default;
    virtual const Json* Find(const std::string& name) const = 0;
};
// A text with every placeholder replaced; a text that is one placeholder alone gives the
// value itself (of any JSON type). Unknown names without a fallback stay as written.
Json ResolveText(const std::string& text, const PlaceholderSource& source);
// ResolveText over every string (and object key) of a JSON value.
Json ResolveValue(const Json& value, const PlaceholderSource& source);

}  // namespace AgentSim
