// The readers of the agent's replies: each takes the reply's top-level JSON object (as the send
// loop parsed it into Agent::ParsedData) and fills a record.
//
// Replies are read leniently: a member is found by its exact name; one that is missing, or holds
// another JSON type than expected, leaves the field unchanged (the readers below start from the
// defaults where they say so); unknown members are ignored. Numbers become integers by
// truncation toward zero, clamped to the target's range. Only the required members of the
// install form and of a game session make their readers answer false. No reader throws or
// crashes on any value: a reply whose root is not an object reads as an empty one.
//
// Threads: no state; the readers change only the record they are given, which the caller owns
// for the call (the policy thread for the agent client's records).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/json/document.h"
#include "agent/manager/agent_error_data.h"
#include "agent/manager/scoped.h"
#include "agent/protocol/product_records.h"

namespace Agent {

// --- helpers ---------------------------------------------------------------------------------

// Assigns `value` when it differs from `field`; returns whether it did.
bool AssignIfDifferent(std::string& field, const std::string& value);
bool AssignIfDifferent(std::vector<std::string>& field, const std::vector<std::string>& value);

// The number member `name` truncated toward zero to 64 bits (clamped); false when missing or not
// a number, with `value` untouched.
bool GetJsonInt64(const json::Object& object, std::string_view name, int64_t& value);

// "patch on demand" 1, "qrds" 2, "containerless qrds" 3, "client update" 4 (exact, with case);
// false for any other text.
bool MapUpdateMethod(const std::string& text, int32_t* method);

// --- error members -------------------------------------------------------------------------

// Whether a code in a 2xx reply makes it an error reply: 1, 2, or 2100 to 3003.
bool IsAgentErrorCode(int32_t code);
// The reply's "error" number truncated to int; false when missing or not a number.
bool GetReplyErrorCode(const json::Object& reply, int32_t* code);
// Whether the reply carries an "error" number that IsAgentErrorCode accepts; its code then goes
// to *code (may be null).
bool IsErrorReply(const json::Object& reply, int32_t* code);
// The error record of an error reply: `target`, the "error" code (0 when missing), the
// "error_details" string map as far as it reads (empty when missing), flag true, message empty.
// With `readMessage` (operations) and code 2600 the string "error_message", trimmed of white
// space at both ends, becomes the message and the details entry "error_message" (replacing one).
AgentErrorData MakeReplyError(const json::Object& reply, const std::string& target,
                              bool readMessage);
// Removes space, tab, line feed, vertical tab, form feed and carriage return at both ends.
std::string TrimWhiteSpace(const std::string& text);

// --- game list and game data ---------------------------------------------------------------

// The game list: for each member in document order, (uid, link) when its value is an object with
// a string "link"; the member "client" and every other member are skipped.
std::vector<std::pair<std::string, std::string>> ReadGameList(const json::Object& reply);

// The game-data members stored directly into `record` (no change tracking); "update_method"
// changes the method only for one of the four known texts.
void ReadGameData(const json::Object& reply, ServerDataValues& record);
// The same members into `record`, each stored only when read and different from the field.
// Returns whether anything changed.
bool UpdateGameData(const json::Object& reply, ServerDataValues& record);
// The reply's "operations": (operation name, address) pairs from each element's first member,
// skipping elements that are not objects, are empty or whose first member is not a string.
// Empty when the member is missing or not an array.
std::vector<std::pair<std::string, std::string>> ReadGameOperations(const json::Object& reply);

// --- operations ----------------------------------------------------------------------------

// The string "response_uri" into *uri; false (and *uri untouched) when missing or not a string.
bool ReadResponseUri(const json::Object& reply, std::string* uri);

// The progress members into `record` with change tracking: the record's error is first copied
// into its previous error; then every member read that differs from its field is stored.
// Returns whether anything changed (the previous-error copy is not a change).
bool UpdateProgressInfo(const json::Object& reply, InstallProgressInfoValues& record);

// The member "form" into `form`. Groups are read in the order "eula", "tome_path", "game_dir",
// "language", "authentication_key": a missing group is reset to its defaults; a group that is
// not an object stops the reading; a present group is reset and then read. "game_dir" stops
// the reading (after its reset) unless "required_space" is a number; "language" stops it
// (after its reset) unless "list" is an array with a string or an empty array. When every group
// was read, "finalized" is set from the member (false when missing) and the result is true.
// False when "form" is missing or not an object (nothing changed), or the reading stopped (the
// groups read so far keep their new values, the others and "finalized" keep theirs).
bool ReadInstallForm(const json::Object& reply, InstallFormValues& form);

// The member `name` as a game session: false unless it is an object with a number "pid";
// otherwise the pid (truncated), "launch_path" when a string, and "launch_arguments" (a string,
// "" when missing) appended as one entry of the argument list.
bool ReadGameSession(const json::Object& reply, const std::string& name,
                     GameSessionValues& session);
// The sessions of a game-session poll reply: every member, in document order, that reads as a
// session whose pid is above 0.
std::vector<Scoped<GameSession>> ReadGameSessions(const json::Object& reply);

// The strings "os", "memory" and "cpu".
void ReadSystemInfo(const json::Object& reply, SystemInfo& info);

}  // namespace Agent
