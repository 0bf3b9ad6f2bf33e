// The script played when none is given: an agent that knows two installed products ("client"
// and "sim_game"), installs any other product through the install form, updates itself through
// GET "/agent", and answers version, repair, background download, register, game session,
// shortcut and uninstall requests as a healthy agent would. The product "sim_broken" fails every
// job with an error reply; an uninstall of a product it does not know is a 404.
//
// Variables that change it without new rules (see README.md): "final_state" (the last progress
// state of installs, updates and the agent update, 1200), "playable" and "playable_<uid>" (true),
// "jobs_<uid>" (the product's "operations" list, empty), "session_ms" (how long a game-session
// child lives, 6000). The game sessions are real child processes (see SessionChildren).
#include "tools/agent_sim/script_engine.h"

namespace AgentSim {

// Returns the default script as JSON text. The text is a constant, while the state it describes
// lives in script variables: each product has an "installed_<uid>" flag and an entry in "games".
// The two must change together: the last install and register replies set the flag and merge the
// entry, the last uninstall reply unsets and removes them, and "vars" starts "client" and
// "sim_game" with both. If only one changed, the game list and the game data for a product would
// disagree.
const std::string& DefaultScriptText() {
    // Rules that share a method and path stand with the narrower one first: GET "/agent" with an
    // Authorization header before the plain probe, "sim_broken" before the ordinary jobs, and "*"
    // last. Keep that order when adding rules. Each name in a "reset" list is the "name" of
    // another rule, so renaming "install progress" means changing the "install" rule too. Numbers
    // within a progress reply belong together: in the second install reply 1288490188 bytes
    // remaining is 60 percent of 2147483648, which fits progress 0.4. The raw string ends at the
    // first )json", so the script can't contain that sequence.
    static const std::string text = R"json({
  "comment": "agent stand-in: a normal successful run",
  "vars": {
    "games": {
      "client": {"link": "/game/client"},
      "sim_game": {"link": "/game/sim_game"}
    },
    "installed_client": true,
    "installed_sim_game": true
  },
  "templates": {
    "game_data": {
      "install_dir": "{dir_{uid}|{home|/tmp}/Ostravel/{uid}}",
      "local_version": "1.0.0.0",
      "current_version": 10000,
      "selected_locale": "{locale|enUS}",
      "supports_multibox": false,
      "display_locales": ["enUS", "deDE", "frFR"],
      "installed_locales": ["{locale|enUS}"],
      "playable": "{playable_{uid}|{playable|true}}",
      "needs_rebase": false,
      "last_played": 0,
      "background_download_available": false,
      "background_download_complete": true,
      "update_progress": 1.0,
      "download_complete": true,
      "patch_application_complete": true,
      "update_method": "qrds",
      "operations": "{jobs_{uid}|[]}"
    },
    "install_form": {
      "eula": {"url": "http://127.0.0.1:{port}/eula", "eula": false, "error": 0},
      "tome_path": {"error": 0, "tome_path": "", "tome_dir": "", "tome_torrent": ""},
      "game_dir": {
        "required_space": 2147483648,
        "default": "{home|/tmp}/Ostravel/{uid}",
        "dirname": "{uid}",
        "game_dir": "",
        "replace_install": false,
        "warning": 0,
        "error": 0
      },
      "language": {"list": ["enUS", "deDE", "frFR"], "default": ["{locale|enUS}"],
                   "language": [], "error": 0},
      "authentication_key": {"url": [], "authentication_key": "", "error": 0},
      "finalized": false
    }
  },
  "rules": [
    {"name": "agent update", "method": "GET", "path": "/agent", "key": "agent",
     "match_headers": {"Authorization": true},
     "replies": [
       {"probe": true, "json": {"state": 1001, "progress": 0.0, "error": 0}},
       {"probe": true, "json": {"state": 1005, "progress": 0.5, "error": 0}},
       {"probe": true, "json": {"state": "{final_state|1200}", "progress": 1.0, "error": 0}}
     ]},
    {"name": "probe", "method": "GET", "path": "/agent", "reply": {"probe": true}},
    {"name": "shutdown", "method": "DELETE", "path": "/agent",
     "reply": {"json": {}, "shutdown": true}},
    {"name": "agent update restart", "method": "POST", "path": "/agent", "key": "agent",
     "match_body": {"uid": "corvalen_update_agent"},
     "reply": {"json": {"response_uri": "/agent"}, "reset": ["agent update"]}},
    {"name": "beta opt-in", "method": "POST", "path": "/agent", "reply": {"json": {}}},

    {"name": "scripted failure", "method": "POST", "path": "/{operation}",
     "match_body": {"uid": "sim_broken"},
     "reply": {"json": {"error": 2600,
                        "error_details": {"uid": "{uid}", "request": "{path}"},
                        "error_message": "  Scripted failure of {operation} for {uid}.  "}}},

    {"name": "game list", "method": "GET", "path": "/game", "reply": {"json": "{games}"}},
    {"name": "game data", "method": "GET", "path": "/game/{uid}",
     "if": {"installed_{uid}": true}, "reply": {"include": ["game_data"]}},
    {"name": "unknown game", "method": "GET", "path": "/game/{uid}",
     "reply": {"status": 404, "json": {"error": 2421, "error_details": {"uid": "{uid}"},
                                       "error_message": "Unknown product {uid}"}}},

    {"name": "install", "method": "POST", "path": "/install",
     "reply": {"status": 201,
               "json": {"response_uri": "/operations/install/{uid}", "form": "{install_form}"},
               "reset": ["install progress"]}},
    {"name": "form answer", "method": "POST", "path": "/operations/install/{uid}",
     "reply": {"json": {"response_uri": "/operations/install/{uid}"},
               "set": {"dir_{uid}": "{body.game_dir|{home|/tmp}/Ostravel/{uid}}"}}},
    {"name": "install progress", "method": "GET", "path": "/operations/install/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.05, "playable_progress": 0.1,
                 "download_rate": 1048576, "download_remaining": 1932735283,
                 "size": 2147483648, "time_playable": 20, "time_complete": 60}},
       {"json": {"state": 1003, "error": 0, "progress": 0.4, "playable_progress": 0.8,
                 "download_rate": 2097152, "download_remaining": 1288490188,
                 "size": 2147483648, "time_playable": 5, "time_complete": 30}},
       {"json": {"state": 1005, "error": 0, "progress": 0.8, "playable_progress": 1.0,
                 "download_rate": 2097152, "download_remaining": 429496729,
                 "size": 2147483648, "time_playable": 0, "time_complete": 10}},
       {"include": ["game_data"],
        "json": {"state": "{final_state|1200}", "error": 0, "progress": 1.0,
                 "playable_progress": 1.0, "download_rate": 0, "download_remaining": 0, "size": 2147483648,
                 "time_playable": 0, "time_complete": 0},
        "set": {"installed_{uid}": true},
        "merge": {"games": {"{uid}": {"link": "/game/{uid}"}}}}
     ]},

    {"name": "update", "method": "POST", "path": "/update",
     "reply": {"json": {"response_uri": "/operations/update/{uid}"},
               "reset": ["update progress"]}},
    {"name": "update progress", "method": "GET", "path": "/operations/update/{uid}",
     "replies": [
       {"json": {"state": 1002, "error": 0, "progress": 0.3, "playable_progress": 0.3}},
       {"json": {"state": 1002, "error": 0, "progress": 0.7, "playable_progress": 0.7}},
       {"include": ["game_data"],
        "json": {"state": "{final_state|1200}", "error": 0, "progress": 1.0,
                 "playable_progress": 1.0, "update_applied": true}}
     ]},

    {"name": "version", "method": "POST", "path": "/version",
     "reply": {"json": {"response_uri": "/operations/version/{uid}"},
               "reset": ["version result"]}},
    {"name": "version result", "method": "GET", "path": "/operations/version/{uid}",
     "replies": [
       {"json": {"state": 1003}},
       {"include": ["game_data"], "json": {"state": 1004}}
     ]},

    {"name": "repair", "method": "POST", "path": "/repair",
     "reply": {"json": {"response_uri": "/operations/repair/{uid}"},
               "reset": ["repair progress"]}},
    {"name": "repair progress", "method": "GET", "path": "/operations/repair/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.5}},
       {"include": ["game_data"], "json": {"state": 1009, "error": 0, "progress": 1.0}}
     ]},

    {"name": "backfill", "method": "POST", "path": "/backfill",
     "reply": {"json": {"response_uri": "/operations/backfill/{uid}"},
               "reset": ["backfill progress"]}},
    {"name": "backfill resume", "method": "POST", "path": "/operations/backfill/{uid}",
     "reply": {"json": {"state": 1001, "error": 0, "paused": false}}},
    {"name": "backfill progress", "method": "GET", "path": "/operations/backfill/{uid}",
     "replies": [
       {"json": {"state": 1001, "error": 0, "progress": 0.5, "paused": false}},
       {"include": ["game_data"], "json": {"state": 1009, "error": 0, "progress": 1.0}}
     ]},

    {"name": "register without uid", "method": "POST", "path": "/register",
     "match_body": {"uid": null}, "reply": {"json": {"result_uri": "/game"}}},
    {"name": "register", "method": "POST", "path": "/register",
     "reply": {"json": {"response_uri": "/operations/register/{uid}"},
               "reset": ["register progress"]}},
    {"name": "register progress", "method": "GET", "path": "/operations/register/{uid}",
     "replies": [
       {"json": {"status": 1008}},
       {"json": {"status": 1009, "result_uri": "/game/{uid}"},
        "set": {"installed_{uid}": true},
        "merge": {"games": {"{uid}": {"link": "/game/{uid}"}}}}
     ]},

    {"name": "game session", "method": "POST", "path": "/gamesession",
     "reply": {"json": {"response_uri": "/operations/gamesession/{uid}"},
               "spawn": {"var": "sessions_{uid}", "member": "session_{n}",
                         "ms": "{session_ms|6000}",
                         "record": {"launch_path": "{dir_{uid}|{home|/tmp}/Ostravel/{uid}}/{uid}",
                                    "launch_arguments": ""}}}},
    {"name": "no game session", "method": "GET", "path": "/operations/gamesession/{uid}",
     "if": {"sessions_{uid}": null}, "reply": {"json": {}}},
    {"name": "game session poll", "method": "GET", "path": "/operations/gamesession/{uid}",
     "reply": {"json": "{sessions_{uid}}"}},

    {"name": "create shortcut", "method": "POST", "path": "/createshortcut",
     "reply": {"json": {}}},

    {"name": "uninstall", "method": "DELETE", "path": "/game/{uid}",
     "if": {"installed_{uid}": true},
     "reply": {"json": {"response_uri": "/operations/uninstall/{uid}"},
               "reset": ["uninstall progress"]}},
    {"name": "uninstall unknown", "method": "DELETE", "path": "/game/{uid}",
     "reply": {"status": 404, "json": {"error": 2421, "error_details": {"uid": "{uid}"},
                                       "error_message": "Unknown product {uid}"}}},
    {"name": "uninstall progress", "method": "GET", "path": "/operations/uninstall/{uid}",
     "replies": [
       {"json": {"uninstall_complete": false}},
       {"json": {"uninstall_complete": true},
        "unset": ["installed_{uid}", "dir_{uid}"],
        "remove": {"games": ["{uid}"]}}
     ]},
    {"name": "delete install resources", "method": "DELETE", "path": "/install/{uid}",
     "reply": {"json": {}}},

    {"name": "stop", "method": "DELETE", "path": "/operations/{operation}/{uid}",
     "reply": {"json": {"state": 1000}}},

    {"name": "licence", "method": "GET", "path": "/eula",
     "reply": {"body": "Licence text of the agent stand-in.\n"}},

    {"name": "not found", "path": "*",
     "reply": {"status": 404,
               "json": {"error": 2, "error_details": {"method": "{method}", "path": "{path}"},
                        "error_message": "No such request"}}}
  ]
})json";
    // The string is a function-local static, built once on the first call, with initialization
    // that is safe between threads. The returned reference stays valid until static destruction at
    // program exit, so callers need no copy to keep the text, and changing it at run time is not
    // possible through this reference.
    return text;
}

}  // namespace AgentSim
