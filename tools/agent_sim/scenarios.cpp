// The scenarios: overlays on the default script. An overlay rule that carries the name of a
// default rule stands in front of it with the same match, so it takes that rule's place (and
// the default's "reset" lists still reach it).
#include "tools/agent_sim/scenarios.h"

#include "tools/agent_sim/script_engine.h"

namespace AgentSim {

namespace {

// One scenario as it stands in the table. The members point at string literals, so an entry owns
// nothing and stays valid for the whole run.
struct Overlay {
    // Must be unique, since FindOverlay returns the first match, and must hold no comma, since
    // SplitNames cuts there and the name could not be found.
    const char* name;
    // Only handed out by Scenarios(); it has no influence on the script that is built.
    const char* summary;
    // Parsed only when the scenario is asked for, so a typing error in the JSON shows up then, as
    // an exception from Json::parse and not as an *error text. Keys other than these five are
    // ignored without a message.
    const char* text;  // {"comment", "keep_state", "vars", "templates", "rules"}, all optional
};

// The order here is the order Scenarios() lists. Scenarios that touch different sections combine
// freely: "install_errors,complete_1004" takes its polls from the first and the variable
// final_state from the second, so the last poll's "{final_state|1200}" gives 1004. Two that
// replace the same rule, such as install_errors and install_crash with "install progress",
// compete, and the one named first stands in front. Within one entry the order of rules matters as
// well: "backfill progress (resumed)" has a condition and stands before the unconditional
// "backfill progress" with the same method and path.
const Overlay kOverlays[] = {
    {"default", "the default script: a normal successful run", "{}"},

    {"full_run",
     "the whole run of the client's end-to-end test: probe, opt-in, game list, game data, "
     "version, agent update, install with its form, polls, game session, goodbye",
     R"json({"comment": "full run: the default script, which plays every step of it"})json"},

    {"install_form_retry",
     "the first install-form answer of each product is refused with a corrected form (201, "
     "\"game_dir\" error 1); the next one is accepted",
     R"json({
  "templates": {
    "install_form_rejected": {
      "eula": {"url": "http://127.0.0.1:{port}/eula", "eula": "{body.eula|false}", "error": 0},
      "tome_path": {"error": 0, "tome_path": "", "tome_dir": "", "tome_torrent": ""},
      "game_dir": {
        "required_space": 2147483648,
        "default": "{home|/tmp}/Ostravel/{uid}",
        "dirname": "{uid}",
        "game_dir": "{body.game_dir|}",
        "replace_install": false,
        "warning": 0,
        "error": 1
      },
      "language": {"list": ["enUS", "deDE", "frFR"], "default": ["{locale|enUS}"],
                   "language": [], "error": 0},
      "authentication_key": {"url": [], "authentication_key": "", "error": 0},
      "finalized": false
    }
  },
  "rules": [
    {"name": "form answer refused once", "method": "POST", "path": "/operations/install/{uid}",
     "replies": [
       {"status": 201, "json": {"response_uri": "/operations/install/{uid}",
                                "form": "{install_form_rejected}"}},
       {"pass": true}
     ]}
  ]
})json"},

    {"install_errors",
     "install polls carry agent errors 0, 5, 3, 0 (states 1001, 1001, 1003, 1005) before the "
     "final state",
     R"json({
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.1, "playable_progress": 0.2}},
       {"json": {"state": 1001, "error": 5, "progress": 0.2, "playable_progress": 0.4,
                 "error_details": {"reason": "disk", "uid": "{uid}"},
                 "error_message": "  Not enough disk space.\n"}},
       {"json": {"state": 1003, "error": 3, "progress": 0.4, "playable_progress": 0.8,
                 "error_details": {"reason": "network", "uid": "{uid}"},
                 "error_message": "Download stalled."}},
       {"json": {"state": 1005, "error": 0, "progress": 0.8, "playable_progress": 1.0}},
       {"include": ["game_data"],
        "json": {"state": "{final_state|1200}", "error": 0, "progress": 1.0,
                 "playable_progress": 1.0},
        "set": {"installed_{uid}": true},
        "merge": {"games": {"{uid}": {"link": "/game/{uid}"}}}}
     ]}
  ]
})json"},

    {"complete_1004", "installs, updates and the agent update end at state 1004, not 1200",
     R"json({"vars": {"final_state": 1004}})json"},

    {"version_not_playable",
     "version checks (1003, then 1004) and game data say \"playable\": false",
     R"json({"vars": {"playable": false}})json"},

    {"backfill_pause",
     "a background download pauses with error 5 and \"paused\": true until POST "
     "{\"paused\": false} to its response address resumes it; it then ends at 1009",
     R"json({
  "rules": [
    {"name": "backfill", "method": "POST", "path": "/backfill",
     "reply": {"json": {"response_uri": "/operations/backfill/{uid}"},
               "unset": ["backfill_resumed_{uid}"],
               "reset": ["backfill progress", "backfill progress (resumed)"]}},
    {"name": "backfill resume", "method": "POST", "path": "/operations/backfill/{uid}",
     "match_body": {"paused": false},
     "reply": {"json": {"response_uri": "/operations/backfill/{uid}", "state": 1001,
                        "error": 0, "paused": false, "progress": 0.5},
               "set": {"backfill_resumed_{uid}": true},
               "reset": ["backfill progress (resumed)"]}},
    {"name": "backfill progress (resumed)", "method": "GET",
     "path": "/operations/backfill/{uid}", "if": {"backfill_resumed_{uid}": true},
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.75, "paused": false}},
       {"include": ["game_data"],
        "json": {"state": 1009, "error": 0, "progress": 1.0, "paused": false}}
     ]},
    {"name": "backfill progress", "method": "GET", "path": "/operations/backfill/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.25, "paused": false}},
       {"json": {"state": 1001, "error": 5, "progress": 0.25, "paused": true,
                 "error_details": {"reason": "disk", "uid": "{uid}"},
                 "error_message": "Download paused: not enough disk space."}}
     ]}
  ]
})json"},

    {"token_rotation",
     "the first game list is answered 401 and the agent hands out a new token: the next probe "
     "shows it, requests with the old one get 401",
     R"json({
  "rules": [
    {"name": "game list, token rotated", "method": "GET", "path": "/game", "times": 1,
     "reply": {"status": 401, "json": {}, "rotate_token": true}}
  ]
})json"},

    {"rejected_twice",
     "the first two start requests of every job kind for each product are answered 400; the "
     "third goes through",
     R"json({
  "vars": {"reject_install": true, "reject_update": true, "reject_version": true,
           "reject_repair": true, "reject_backfill": true, "reject_register": true,
           "reject_gamesession": true, "reject_createshortcut": true,
           "reject_delete_game": true, "reject_delete_install": true},
  "rules": [
    {"name": "rejected twice", "method": "POST", "path": "/{operation}",
     "if": {"reject_{operation}": true}, "key": "{operation} {uid|}",
     "replies": [{"status": 400, "json": {}}, {"status": 400, "json": {}}, {"pass": true}]},
    {"name": "rejected twice (delete)", "method": "DELETE", "path": "/{operation}/{uid}",
     "if": {"reject_delete_{operation}": true}, "key": "{operation} {uid}",
     "replies": [{"status": 400, "json": {}}, {"status": 400, "json": {}}, {"pass": true}]}
  ]
})json"},

    {"unavailable",
     "the first start request of every job kind for each product is answered 503; the next "
     "goes through",
     R"json({
  "vars": {"unavailable_install": true, "unavailable_update": true,
           "unavailable_version": true, "unavailable_repair": true,
           "unavailable_backfill": true, "unavailable_register": true,
           "unavailable_gamesession": true, "unavailable_createshortcut": true},
  "rules": [
    {"name": "unavailable once", "method": "POST", "path": "/{operation}",
     "if": {"unavailable_{operation}": true}, "key": "{operation} {uid|}",
     "replies": [{"status": 503, "json": {"error_message": "Service unavailable"}},
                 {"pass": true}]}
  ]
})json"},

    {"install_crash",
     "the stand-in keeps its state next to the port file and dies (exit 9) at the second "
     "install poll; relaunched, it goes on with the same job (1003, 1005, final)",
     R"json({
  "keep_state": true,
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.1, "playable_progress": 0.2}},
       {"exit": 9},
       {"json": {"state": 1003, "error": 0, "progress": 0.5, "playable_progress": 0.9}},
       {"json": {"state": 1005, "error": 0, "progress": 0.8, "playable_progress": 1.0}},
       {"include": ["game_data"],
        "json": {"state": "{final_state|1200}", "error": 0, "progress": 1.0,
                 "playable_progress": 1.0},
        "set": {"installed_{uid}": true},
        "merge": {"games": {"{uid}": {"link": "/game/{uid}"}}}}
     ]}
  ]
})json"},

    {"running_jobs",
     "the game data of \"sim_game\" lists a running update (1002, 1002, final) and \"move\" "
     "and \"modify\" jobs; once the update ends only those two stay listed",
     R"json({
  "vars": {
    "jobs_sim_game": [{"update": "/operations/update/sim_game"},
                      {"move": "/operations/move/sim_game"},
                      {"modify": "/operations/modify/sim_game"}]
  },
  "rules": [
    {"name": "update progress", "method": "GET", "path": "/operations/update/{uid}",
     "replies": [
       {"json": {"state": 1002, "error": 0, "progress": 0.3, "playable_progress": 0.3}},
       {"json": {"state": 1002, "error": 0, "progress": 0.7, "playable_progress": 0.7}},
       {"include": ["game_data"],
        "json": {"state": "{final_state|1200}", "error": 0, "progress": 1.0,
                 "playable_progress": 1.0, "update_applied": true,
                 "operations": [{"move": "/operations/move/{uid}"},
                                {"modify": "/operations/modify/{uid}"}]},
        "set": {"jobs_{uid}": [{"move": "/operations/move/{uid}"},
                               {"modify": "/operations/modify/{uid}"}]}}
     ]}
  ]
})json"},

    {"agent_update_gone",
     "the agent's self-update is unknown: GET \"/agent\" with an Authorization header is 404",
     R"json({
  "rules": [
    {"name": "agent update", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": true}, "reply": {"status": 404, "json": {}}}
  ]
})json"},

    // The agent misbehaving, one fault each: what a client must survive with a bounded wait
    // and the error that names the cause. A stall waits the longest delay a reply may have,
    // which ends as soon as the client hangs up, so a stalled stand-in still ends by its idle
    // limit once its client has given up.

    {"probe_stall", "the probe (GET \"/agent\" without Authorization) is never answered",
     R"json({
  "rules": [
    {"name": "probe", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": null}, "reply": {"delay_ms": 600000}}
  ]
})json"},

    {"probe_exit", "the stand-in dies (exit 9) at every probe",
     R"json({
  "rules": [
    {"name": "probe", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": null}, "reply": {"exit": 9}}
  ]
})json"},

    {"game_list_dropped", "every GET \"/game\" is cut off unanswered",
     R"json({
  "rules": [
    {"name": "game list", "method": "GET", "path": "/game", "reply": {"drop": true}}
  ]
})json"},

    {"game_data_garbled", "every GET \"/game/<uid>\" is answered 200 with a body that is not JSON",
     R"json({
  "rules": [
    {"name": "game data garbled", "method": "GET", "path": "/game/{uid}",
     "reply": {"body": "{\"installed\": tru"}}
  ]
})json"},

    {"install_poll_exit",
     "the stand-in dies (exit 9) at every install poll, also after it is launched again",
     R"json({
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "reply": {"exit": 9}}
  ]
})json"},

    {"install_poll_stall", "every install poll is never answered",
     R"json({
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "reply": {"delay_ms": 600000}}
  ]
})json"},

    {"install_poll_cut", "every install poll is cut off after 4 bytes of its announced body",
     R"json({
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "reply": {"json": {"state": 1001, "error": 0, "progress": 0.1}, "close_after": 4}}
  ]
})json"},

    {"install_poll_500", "every install poll is answered 500",
     R"json({
  "rules": [
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "reply": {"status": 500, "json": {"error_message": "Internal error"}}}
  ]
})json"},

    {"agent_update_stall",
     "the agent's self-update poll (GET \"/agent\" with Authorization) is never answered",
     R"json({
  "rules": [
    {"name": "agent update", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": true}, "reply": {"delay_ms": 600000}}
  ]
})json"},

    {"agent_update_cut",
     "the agent's self-update poll is cut off after 4 bytes of its announced body",
     R"json({
  "rules": [
    {"name": "agent update", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": true},
     "reply": {"probe": true, "json": {"state": 1001}, "close_after": 4}}
  ]
})json"},

    {"agent_update_500", "the agent's self-update poll is answered 500",
     R"json({
  "rules": [
    {"name": "agent update", "method": "GET", "path": "/agent",
     "match_headers": {"Authorization": true},
     "reply": {"status": 500, "json": {"error_message": "Internal error"}}}
  ]
})json"},
};

// Compares the whole name, case included, and returns null for an unknown or empty one. The
// pointer leads into the static table, so it is never freed and does not expire.
const Overlay* FindOverlay(const std::string& name) {
    for (const Overlay& overlay : kOverlays) {
        if (name == overlay.name) {
            return &overlay;
        }
    }
    return nullptr;
}

// Empty parts are kept (and then unknown), so "a,,b" or "a," is refused, not read as "a,b".
std::vector<std::string> SplitNames(const std::string& names) {
    std::vector<std::string> parts;
    // Without this the loop would return one empty part. Returning none lets the callers tell
    // "nothing named" from "a name that does not exist".
    if (names.empty()) {
        return parts;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = names.find(',', start);
        // Without a further comma the count is npos - start, which substr limits to the rest of
        // the string. Example "a,b": the first round takes substr(0, 1), "a"; start becomes 2, no
        // comma is found, and the rest, "b", is the last part.
        parts.push_back(names.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        // After a trailing comma start equals the size, which substr still accepts and answers
        // with an empty string: "a," gives "a" and "".
        start = comma + 1;
    }
}

}  // namespace

// Pairs of name and summary in table order. The list is built at the first call, which C++ guards
// against several threads arriving at once, and the reference stays good until the program's
// static objects are destroyed.
const std::vector<std::pair<std::string, std::string>>& Scenarios() {
    static const std::vector<std::pair<std::string, std::string>> list = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Overlay& overlay : kOverlays) {
            out.emplace_back(overlay.name, overlay.summary);
        }
        return out;
    }();
    return list;
}

// Takes a single name or a comma-separated list and is true only if each part is found. It uses
// the same split and lookup as ScenarioScriptText, so names accepted here do not fail there as
// unknown. Blanks are not trimmed: "default, unavailable" is refused because " unavailable" is no
// name. The overlay's JSON is not parsed here.
bool IsScenario(const std::string& names) {
    const std::vector<std::string> parts = SplitNames(names);
    if (parts.empty()) {
        return false;
    }
    // Repeated names pass, as each part is looked up by itself.
    for (const std::string& part : parts) {
        if (!FindOverlay(part)) {
            return false;
        }
    }
    return true;
}

// Builds one complete script by laying the named overlays over the default script. Everything
// happens in local copies and *text is written only at the end, so after a false it is unchanged
// and *error holds the reason; error must not be null. For names "A,B" the loop applies B and then
// A: A's variables and templates overwrite B's, and A's rules come before B's, which come before
// the default's. A new section in the overlays has no effect until it is merged here.
bool ScenarioScriptText(const std::string& names, std::string* text, std::string* error) {
    const std::vector<std::string> parts = SplitNames(names);
    if (parts.empty()) {
        *error = "no scenario named";
        return false;
    }
    // Parsed anew for each call, so the changes below stay in this copy and do not leak into the
    // next script.
    Json script = Json::parse(DefaultScriptText());
    // Kept apart from the script while the layers are applied, since the final text is put
    // together from all of them after the loop.
    std::string comment = script.value("comment", "");
    // The last named goes on first, so each earlier name lands in front of it and wins.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        const Overlay* overlay = FindOverlay(*part);
        // Names are checked as they are applied, from the last to the first, so with several
        // unknown ones the last is reported: "x,y" names y. Layers applied before that are lost
        // with the local script.
        if (!overlay) {
            *error = "no scenario \"" + *part + "\"";
            return false;
        }
        const Json layer = Json::parse(overlay->text);
        // These two sections are merged by member, and a member is replaced whole, not merged
        // deeper: a layer's "jobs_sim_game" list takes the place of an earlier list and is not
        // appended to it. Members the layer does not name stay as they are.
        for (const char* section : {"vars", "templates"}) {
            // Needs a variable of its own, because items() refers to the object it is called on,
            // and a temporary would be gone before the loop body runs. A layer without the section
            // gives an empty object and no rounds.
            const Json members = layer.value(section, Json::object());
            for (const auto& [name, value] : members.items()) {
                script[section][name] = value;
            }
        }
        // The list starts with the layer's own rules, and those already in the script are moved
        // behind them. With default rules d1, d2 and the names "A,B", B's round gives b, d1, d2
        // and A's round gives a, b, d1, d2. Rules are not compared by name, so a replaced default
        // rule stays in the list behind its replacement.
        Json rules = layer.value("rules", Json::array());
        for (Json& rule : script["rules"]) {
            // Moving leaves emptied elements behind in script["rules"], which is harmless only
            // because the whole list is replaced right after the loop.
            rules.push_back(std::move(rule));
        }
        script["rules"] = std::move(rules);
        // A layer can switch this on but not off: a false reads the same as a missing key, so one
        // scenario that needs it, such as install_crash, is enough for the whole combination.
        if (layer.value("keep_state", false)) {
            script["keep_state"] = true;
        }
        if (layer.contains("comment")) {
            // The layer's comment goes in front, so the comments end up in the order of the names:
            // with comments a, b and the default's d, "A,B" first gives "b; d" and then "a; b; d".
            // A layer without a comment adds nothing.
            comment = layer["comment"].get<std::string>() + "; " + comment;
        }
    }
    // Set after the loop, so it replaces the default's own comment, and it repeats the names as
    // the caller gave them. For "complete_1004", which has no comment, the result is "scenario
    // complete_1004: " and the default's comment.
    script["comment"] = "scenario " + names + ": " + comment;
    *text = script.dump(2);
    return true;
}

}  // namespace AgentSim
