// The request bodies that json::Writer writes: the install form answer, the register body, the
// install body, the game-session body and the beta opt-in body. Each empties `body` first and
// then writes one object into it (tab-indented, one member a line).
//
// Threads: no state; any thread.
#pragma once

#include <string>
#include <vector>

#include "agent/manager/agent_types.h"
#include "agent/protocol/product_records.h"

namespace Agent {

// The answer to an install form, members in this order and only when stated:
// "game_dir" (not empty), "eula" true (accepted), "language" [primary, then every other chosen
// language that differs from it] (primary not empty), "selected_locale_audio",
// "selected_locale", "shortcut", "authentication_key" (each not empty), "finalized" true
// (final), then "tome_torrent" (tome kind 0) or "tome_path" (tome kind 1) with the tome value;
// any other tome kind writes neither.
void WriteInstallFormAnswer(const LocalRequestInfoValues& answer, std::string& body);

// The register body: {"instructions_url": url} when the URL is not empty; otherwise the members
// of the inline instructions text (which must hold one JSON object), in their order, with their
// names and values exactly as given. Then "uid" at the end when `includeUid` (a "uid" of the
// instructions is dropped, so the object holds one). False, with `body` empty, when the inline
// text is not one JSON object.
bool WriteRegisterBody(const std::string& instructionsUrl, const std::string& instructionsText,
                       bool includeUid, const std::string& uid, std::string& body);

// "uid", "instructions_patch_url", "instructions_product", "instructions_dataset":
// [InstallTypeName(type), "mac", uid, dataset].
void WriteInstallBody(const std::string& uid, const std::string& patchUrl,
                      const std::string& product, InstallType type, const std::string& dataset,
                      std::string& body);

// "uid"; "launch_arguments" (only when there is at least one); "binary_type" (only when not
// empty); "run64bit" true (only when set).
void WriteGameSessionBody(const std::string& uid, const std::vector<std::string>& arguments,
                          const std::string& binaryType, bool run64bit, std::string& body);

// {"opt_in_feedback": flag}.
void WriteBetaOptInBody(bool optIn, std::string& body);

}  // namespace Agent
