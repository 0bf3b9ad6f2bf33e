/*
 * Turns the agent's parsed JSON replies into the client's records, with one reader for each kind
 * of reply. Small member readers look a member up, check its type and hand the value to a Store,
 * which either assigns it or assigns only a difference and remembers that there was one. Through
 * that split one list of game-data members serves both the plain and the change-tracking reader.
 * The error helpers build on each other, from the bare code to the range test to the full error
 * record. The install form is the strict case: its groups are read in a fixed order and the first
 * unusable one ends the reading.
 */
#include "agent/protocol/reply_readers.h"

#include <cmath>
#include <limits>

#include "agent/json/getters.h"

namespace Agent {
namespace {

using json::FindJsonMember;
using json::Value;

// Where a value read from a reply goes: straight into the field, or (change tracking) into the
// field only when it differs, noting the change.
class Store {
public:
    // With `track` false nothing is noted and Changed() stays false, so a reader that returns
    // Changed() has to pass true.
    explicit Store(bool track) : track_(track) {}

    // Serves numbers, booleans, string maps and number lists. For a string or a string list
    // overload resolution prefers the non-template overloads below.
    template <typename T>
    void Put(T& field, const T& value) {
        if (!track_) {
            field = value;
            return;
        }
        // The comparison is exact, for doubles too: a progress going from 0.25 to 0.2500001 counts
        // as a change.
        if (!(field == value)) {
            field = value;
            changed_ = true;
        }
    }
    void Put(std::string& field, const std::string& value) {
        if (!track_) {
            field = value;
        } else if (AssignIfDifferent(field, value)) {
            // The flag is set and not cleared again, so one changed member among many is enough
            // for the reader to report a change.
            changed_ = true;
        }
    }
    void Put(std::vector<std::string>& field, const std::vector<std::string>& value) {
        if (!track_) {
            field = value;
        } else if (AssignIfDifferent(field, value)) {
            changed_ = true;
        }
    }

    bool Changed() const { return changed_; }

private:
    // Fixed for the life of the Store: one reading is either tracked throughout or not at all.
    const bool track_;
    bool changed_ = false;
};

void ReadString(const json::Object& reply, std::string_view name, std::string& field,
                Store& store) {
    // The value is read into a local first, so the field is touched only after the getter has
    // succeeded, and then by way of the Store, which needs the old value for its comparison.
    std::string value;
    if (json::GetJsonString(reply, name, value))
        store.Put(field, value);
}

void ReadBool(const json::Object& reply, std::string_view name, bool& field, Store& store) {
    bool value = false;
    if (json::GetJsonBool(reply, name, value))
        store.Put(field, value);
}

void ReadInt(const json::Object& reply, std::string_view name, int32_t& field, Store& store) {
    // The getter works on an int and has already truncated and clamped: 7.9 arrives here as 7 and
    // 1e12 as 2147483647.
    int value = 0;
    if (json::GetJsonInt(reply, name, value))
        store.Put(field, static_cast<int32_t>(value));
}

void ReadInt64(const json::Object& reply, std::string_view name, int64_t& field, Store& store) {
    int64_t value = 0;
    // Without the json:: prefix this is the 64-bit getter defined further down, which clamps
    // through TruncateToInt64.
    if (GetJsonInt64(reply, name, value))
        store.Put(field, value);
}

void ReadNumber(const json::Object& reply, std::string_view name, double& field, Store& store) {
    double value = 0;
    if (json::GetJsonNumber(reply, name, value))
        store.Put(field, value);
}

// A list member is read whenever it is an array: its elements of the wanted type, in order (an
// array without one gives an empty list).
template <typename T, typename IsWanted, typename Take>
void ReadList(const json::Object& reply, std::string_view name, std::vector<T>& field, Store& store,
              IsWanted isWanted, Take take) {
    // One lookup covers both refusals: a missing member and one that is no array leave the old
    // list in place.
    const Value* member = FindJsonMember(reply, name);
    if (member == nullptr || !member->is_array())
        return;
    // The list is built aside and stored whole, so change tracking compares complete lists. For
    // strings, ["a", 1, "b"] gives {"a", "b"}, and that is a change only if the field held
    // something else.
    std::vector<T> value;
    for (const Value& element : *member) {
        if (isWanted(element))
            value.push_back(take(element));
    }
    // Also reached when no element was wanted: [1] read as a string list replaces {"old"} with an
    // empty list.
    store.Put(field, value);
}

void ReadStringList(const json::Object& reply, std::string_view name,
                    std::vector<std::string>& field, Store& store) {
    ReadList(
        reply, name, field, store, [](const Value& v) { return v.is_string(); },
        [](const Value& v) { return v.get<std::string>(); });
}

void ReadNumberList(const json::Object& reply, std::string_view name, std::vector<double>& field,
                    Store& store) {
    ReadList(
        reply, name, field, store, [](const Value& v) { return v.is_number(); },
        [](const Value& v) { return v.get<double>(); });
}

// Integers stay out of double arithmetic here, because a double is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
int64_t TruncateToInt64(const Value& number) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Must come before the is_number_integer test, which accepts unsigned values as well. Read as
    // int64_t, 18446744073709551615 would turn into -1; here it is clamped to 9223372036854775807.
    if (number.is_number_unsigned()) {
        const uint64_t value = number.get<uint64_t>();
        return value > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(value);
    }
    if (number.is_number_integer())
        return number.get<int64_t>();
    // Truncation drops the fraction toward zero, so -6.5 becomes -6 and not -7.
    const double value = std::trunc(number.get<double>());
    // NaN compares false with both bounds below and would reach the cast, where its conversion is
    // undefined.
    if (std::isnan(value))
        return 0;
    // -2^63 is exact as a double, and so is 2^63 (its negation).
    if (value <= static_cast<double>(kMin))
        return kMin;
    // The bound is written as the negation of the minimum because the maximum, 2^63 - 1, has no
    // exact double. The test has to include equality, since 2^63 itself no longer fits.
    if (value >= -static_cast<double>(kMin))
        return kMax;
    // Only values strictly between the two bounds get here; converting a double outside the
    // target's range is undefined behaviour.
    return static_cast<int64_t>(value);
}

void ReadInt64List(const json::Object& reply, std::string_view name, std::vector<int64_t>& field,
                   Store& store) {
    ReadList(
        reply, name, field, store, [](const Value& v) { return v.is_number(); },
        [](const Value& v) { return TruncateToInt64(v); });
}

// An object member read as a string map, as far as it reads.
void ReadStringMap(const json::Object& reply, std::string_view name,
                   std::map<std::string, std::string>& field, Store& store) {
    const Value* member = FindJsonMember(reply, name);
    if (member == nullptr || !member->is_object())
        return;
    // The map is built aside and replaces the field as a whole, so entries of an earlier reply do
    // not linger. The result of the read is not looked at: {"a": "1", "b": 2, "c": "3"} stores
    // just a.
    json::StringMap value;
    json::ReadJsonStringMap(*member, value);
    store.Put(field, value);
}

// The single list of game-data members, shared by ReadGameData and UpdateGameData; a member added
// here reaches both. The record's `installed` and `filled` are not set here.
void VisitGameData(const json::Object& reply, ServerDataValues& record, Store& store) {
    ReadString(reply, "install_dir", record.installDir, store);
    ReadString(reply, "local_version", record.localVersion, store);
    ReadInt(reply, "current_version", record.currentVersion, store);
    ReadString(reply, "selected_locale", record.selectedLocale, store);
    ReadBool(reply, "supports_multibox", record.supportsMultibox, store);
    ReadStringList(reply, "display_locales", record.displayLocales, store);
    ReadStringList(reply, "installed_locales", record.installedLocales, store);
    ReadBool(reply, "playable", record.playable, store);
    ReadBool(reply, "needs_rebase", record.needsRebase, store);
    ReadInt64(reply, "last_played", record.lastPlayed, store);
    ReadBool(reply, "background_download_available", record.backgroundDownloadAvailable, store);
    ReadBool(reply, "background_download_complete", record.backgroundDownloadComplete, store);
    ReadNumber(reply, "update_progress", record.updateProgress, store);
    ReadBool(reply, "download_complete", record.downloadComplete, store);
    ReadBool(reply, "patch_application_complete", record.patchApplicationComplete, store);
    // The reply names the method as text while the record keeps a number, so it cannot go through
    // ReadInt. The initial value of `method` is not stored: Put runs only after MapUpdateMethod
    // has accepted the text and written its number.
    std::string methodText;
    int32_t method = kUpdateMethodUnknown;
    if (json::GetJsonString(reply, "update_method", methodText) &&
        MapUpdateMethod(methodText, &method)) {
        store.Put(record.updateMethod, method);
    }
}

// A fixed set of six characters, so the result does not depend on the locale as isspace does, and
// a char with a negative value is fine.
bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The state of one install-form group.
enum class Group { kMissing, kNotObject, kObject };

// Keeps a missing group apart from one of the wrong type, because ReadInstallForm resets the first
// and stops at the second. `*group` may be dereferenced unless the answer is kMissing.
Group FindGroup(const json::Object& form, std::string_view name, const Value** group) {
    *group = FindJsonMember(form, name);
    if (*group == nullptr)
        return Group::kMissing;
    return (*group)->is_object() ? Group::kObject : Group::kNotObject;
}

// The pid is checked before anything is written, so a refused member leaves `session` as it was.
bool ReadSessionValue(const Value& member, GameSessionValues& session) {
    if (!member.is_object())
        return false;
    int pid = 0;
    if (!json::GetJsonInt(member, "pid", pid))
        return false;
    session.pid = pid;
    json::GetJsonString(member, "launch_path", session.launchPath);
    std::string arguments;
    json::GetJsonString(member, "launch_arguments", arguments);
    // Appends and does not replace: reading twice into the same record gives two entries. A
    // missing "launch_arguments" still adds one, the empty string.
    session.arguments.push_back(arguments);
    return true;
}

}  // namespace

bool AssignIfDifferent(std::string& field, const std::string& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

// The comparison includes the order, so {"a", "b"} against {"b", "a"} is a difference.
bool AssignIfDifferent(std::vector<std::string>& field, const std::vector<std::string>& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

bool GetJsonInt64(const json::Object& object, std::string_view name, int64_t& value) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_number())
        return false;
    value = TruncateToInt64(*member);
    return true;
}

// `*method` is written only for a known text, which lets callers keep the method they already
// have.
bool MapUpdateMethod(const std::string& text, int32_t* method) {
    if (text == "patch on demand") {
        *method = kUpdateMethodPatchOnDemand;
    } else if (text == "qrds") {
        *method = kUpdateMethodQrds;
    } else if (text == "containerless qrds") {
        *method = kUpdateMethodContainerlessQrds;
    } else if (text == "client update") {
        *method = kUpdateMethodClientUpdate;
    } else {
        return false;
    }
    return true;
}

bool IsAgentErrorCode(int32_t code) {
    // Both ends of the range belong to it: 2100 and 3003 are errors, 2099 and 3004 are not, and
    // neither is 0.
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

// Hands out the number whatever it is, 0 and 3 included; the judgement whether it means an error
// is left to IsAgentErrorCode.
bool GetReplyErrorCode(const json::Object& reply, int32_t* code) {
    int value = 0;
    if (!json::GetJsonInt(reply, "error", value))
        return false;
    *code = value;
    return true;
}

bool IsErrorReply(const json::Object& reply, int32_t* code) {
    int32_t value = 0;
    // An oversized code has been clamped by now: 1e20 arrives as 2147483647, lies outside the
    // range and does not make an error reply. In that case `*code` is not written.
    if (!GetReplyErrorCode(reply, &value) || !IsAgentErrorCode(value))
        return false;
    if (code != nullptr)
        *code = value;
    return true;
}

std::string TrimWhiteSpace(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsWhiteSpace(text[begin]))
        ++begin;
    // The bound `end > begin` matters for text that is empty or all white space: without it the
    // loop would run below `begin` and the length passed to substr would wrap around.
    while (end > begin && IsWhiteSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Builds the record from whatever the reply holds and does not test the code's range; IsErrorReply
// is the place for that question.
AgentErrorData MakeReplyError(const json::Object& reply, const std::string& target,
                              bool readMessage) {
    AgentErrorData error;
    error.target = target;
    GetReplyErrorCode(reply, &error.code);
    // Read before the message step below, so that the trimmed message wins over an "error_message"
    // entry in the details: with "old" there and "m" as the message, the entry ends as "m".
    json::GetJsonStringMap(reply, "error_details", error.details);
    error.flag = true;
    if (readMessage && error.code == 2600) {
        std::string message;
        json::GetJsonString(reply, "error_message", message);
        error.message = TrimWhiteSpace(message);
        // Written even when the message is missing or blank, so with `readMessage` a 2600 record
        // has this entry, possibly empty.
        error.details["error_message"] = error.message;
    }
    return error;
}

std::vector<std::pair<std::string, std::string>> ReadGameList(const json::Object& reply) {
    std::vector<std::pair<std::string, std::string>> products;
    // The loop below asks for member keys, which only an object's iterator has; on an array key()
    // would throw.
    if (!reply.is_object())
        return products;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (it.key() == "client")
            continue;
        std::string link;
        if (!it.value().is_object() || !json::GetJsonString(it.value(), "link", link))
            continue;
        // `link` is declared afresh for each member, so moving out of it leaves nothing behind for
        // the next one.
        products.emplace_back(it.key(), std::move(link));
    }
    return products;
}

void ReadGameData(const json::Object& reply, ServerDataValues& record) {
    Store store(false);
    VisitGameData(reply, record, store);
}

bool UpdateGameData(const json::Object& reply, ServerDataValues& record) {
    // The Store lives for one call, so the answer covers this reply alone and not changes made
    // earlier.
    Store store(true);
    VisitGameData(reply, record, store);
    return store.Changed();
}

std::vector<std::pair<std::string, std::string>> ReadGameOperations(const json::Object& reply) {
    std::vector<json::StringPair> operations;
    // The getter's result is not needed: without a usable "operations" member the list stays
    // empty.
    json::GetJsonOperations(reply, "operations", operations);
    return operations;
}

bool ReadResponseUri(const json::Object& reply, std::string* uri) {
    return json::GetJsonString(reply, "response_uri", *uri);
}

bool UpdateProgressInfo(const json::Object& reply, InstallProgressInfoValues& record) {
    // Has to precede the read of "error", or the old code would be lost. With 7 in the record and
    // 2 in the reply, previousError becomes 7 and error 2. It also runs when the reply has no
    // "error"; both fields are then equal.
    record.previousError = record.error;
    Store store(true);
    ReadInt(reply, "state", record.state, store);
    ReadInt(reply, "error", record.error, store);
    ReadStringMap(reply, "error_details", record.errorDetails, store);
    ReadNumber(reply, "progress", record.progress, store);
    ReadNumber(reply, "playable_progress", record.playableProgress, store);
    ReadInt(reply, "time_playable", record.timePlayable, store);
    ReadInt(reply, "time_complete", record.timeComplete, store);
    ReadInt(reply, "download_rate", record.downloadRate, store);
    ReadInt64(reply, "download_remaining", record.downloadRemaining, store);
    ReadString(reply, "error_message", record.errorMessage, store);
    ReadNumberList(reply, "thresholds", record.thresholds, store);
    ReadBool(reply, "paused", record.paused, store);
    ReadBool(reply, "update_applied", record.updateApplied, store);
    ReadBool(reply, "critical_update", record.criticalUpdate, store);
    ReadInt64(reply, "size", record.size, store);
    ReadInt64List(reply, "download_total", record.downloadTotal, store);
    ReadInt64List(reply, "download_current", record.downloadCurrent, store);
    ReadInt64List(reply, "update_total", record.updateTotal, store);
    ReadInt64List(reply, "update_current", record.updateCurrent, store);
    return store.Changed();
}

// Writes straight into `form` and does not roll back, so after false the caller may hold a mix of
// new and old groups.
bool ReadInstallForm(const json::Object& reply, InstallFormValues& form) {
    const Value* formMember = FindJsonMember(reply, "form");
    if (formMember == nullptr || !formMember->is_object())
        return false;
    const json::Object& source = *formMember;
    Store store(false);
    // Shared by the five lookups; each FindGroup call overwrites it, so it refers to the group of
    // the current switch only.
    const Value* group = nullptr;

    // The pattern for each group: a wrong type returns before the reset and keeps the old values,
    // while both other cases reset first, so no value of an earlier form survives in a group that
    // was read.
    switch (FindGroup(source, "eula", &group)) {
        case Group::kNotObject:
            return false;
        case Group::kMissing:
            form.eula = {};
            break;
        case Group::kObject:
            form.eula = {};
            ReadString(*group, "url", form.eula.url, store);
            ReadBool(*group, "eula", form.eula.accepted, store);
            ReadInt(*group, "error", form.eula.error, store);
            break;
    }

    switch (FindGroup(source, "tome_path", &group)) {
        case Group::kNotObject:
            return false;
        case Group::kMissing:
            form.tome = {};
            break;
        case Group::kObject:
            form.tome = {};
            ReadInt(*group, "error", form.tome.error, store);
            ReadString(*group, "tome_path", form.tome.tomePath, store);
            ReadString(*group, "tome_dir", form.tome.tomeDir, store);
            ReadString(*group, "tome_torrent", form.tome.tomeTorrent, store);
            break;
    }

    switch (FindGroup(source, "game_dir", &group)) {
        case Group::kNotObject:
            return false;
        case Group::kMissing:
            form.gameDir = {};
            break;
        case Group::kObject:
            form.gameDir = {};
            // Checked after the reset but before the other members, so a refusal leaves this group
            // at its defaults, and the language and key groups untouched.
            if (!GetJsonInt64(*group, "required_space", form.gameDir.requiredSpace))
                return false;
            ReadString(*group, "default", form.gameDir.defaultDir, store);
            ReadString(*group, "dirname", form.gameDir.dirname, store);
            ReadString(*group, "game_dir", form.gameDir.gameDir, store);
            ReadBool(*group, "replace_install", form.gameDir.replaceInstall, store);
            ReadInt(*group, "warning", form.gameDir.warning, store);
            ReadInt(*group, "error", form.gameDir.error, store);
            break;
    }

    switch (FindGroup(source, "language", &group)) {
        case Group::kNotObject:
            return false;
        case Group::kMissing:
            form.language = {};
            break;
        case Group::kObject:
            form.language = {};
            // Stricter than ReadStringList: [1, 2] stops the reading, while ["enUS", 1] and []
            // pass. The two lists read below it are optional and take the lenient way.
            if (!json::GetJsonStringArray(*group, "list", form.language.list))
                return false;
            ReadStringList(*group, "default", form.language.defaults, store);
            ReadStringList(*group, "language", form.language.languages, store);
            ReadInt(*group, "error", form.language.error, store);
            break;
    }

    switch (FindGroup(source, "authentication_key", &group)) {
        case Group::kNotObject:
            return false;
        case Group::kMissing:
            form.authenticationKey = {};
            break;
        case Group::kObject:
            form.authenticationKey = {};
            ReadStringList(*group, "url", form.authenticationKey.urls, store);
            ReadString(*group, "authentication_key", form.authenticationKey.key, store);
            ReadInt(*group, "error", form.authenticationKey.error, store);
            break;
    }

    // Set to false first, because the getter leaves the field alone when the member is missing or
    // no boolean, and an old true would otherwise remain. A reading that stopped at a group does
    // not get here.
    form.finalized = false;
    json::GetJsonBool(source, "finalized", form.finalized);
    return true;
}

bool ReadGameSession(const json::Object& reply, const std::string& name,
                     GameSessionValues& session) {
    const Value* member = FindJsonMember(reply, name);
    return member != nullptr && ReadSessionValue(*member, session);
}

std::vector<Scoped<GameSession>> ReadGameSessions(const json::Object& reply) {
    std::vector<Scoped<GameSession>> sessions;
    // As in ReadGameList, the loop uses member iteration, so a root that is no object gives an
    // empty list up front.
    if (!reply.is_object())
        return sessions;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        // A new record for each member: launch arguments are appended, so a shared one would carry
        // those of earlier sessions along.
        GameSessionValues session;
        // The pid is compared after truncation: 42.7 counts as 42, while 0.5 becomes 0 and the
        // session is dropped.
        if (ReadSessionValue(it.value(), session) && session.pid > 0) {
            sessions.push_back(MakeScoped<GameSession>(session));
        }
    }
    return sessions;
}

void ReadSystemInfo(const json::Object& reply, SystemInfo& info) {
    // The three reads are independent, so a reply with a usable "os" but a number as "memory"
    // still updates the first.
    json::GetJsonString(reply, "os", info.os);
    json::GetJsonString(reply, "memory", info.memory);
    json::GetJsonString(reply, "cpu", info.cpu);
}

}  // namespace Agent
