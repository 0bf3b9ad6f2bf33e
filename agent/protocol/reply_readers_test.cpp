/*
 * Feeds literal JSON to the reply readers and compares the filled records with what is expected.
 * Most tests get their object from Parse, which lets a parse exception fail the test; the
 * malformed bodies go through ParseBody, the agent server's own parse step, which answers false
 * instead. Tests with a table of cases name the running case by SCOPED_TRACE. Tests of the
 * change-tracking readers apply replies in sequence to one record, so the order of their steps
 * matters. The install-form tests start from a form with marks in its fields, to tell a group that
 * was reset from one that was left alone.
 */
#include "agent/protocol/reply_readers.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/connection/agent_server.h"
#include "agent/json/reader.h"

namespace Agent {
namespace {

// The send loop's parse step: the agent server's reading of a reply body.
bool ParseBody(const std::string& body, ParsedData* parsed) {
    // Static, so the server is built at the first call and shared by the later ones; the test that
    // tries each cut of a form calls this hundreds of times.
    static const Scoped<AgentServer> server =
        MakeScoped<AgentServer>("/nonexistent/setup", "enUS", "default", kTransportHttp, "session");
    AgentResponse response;
    // The same status for each body, so the result varies with the body alone.
    response.status = 200;
    response.body = body;
    return server->ParseResponseBody(response, parsed);
}

// For text the test knows to be well formed. The reader throws on a malformed text, and the
// exception then fails the test that called.
json::Object Parse(const std::string& text) {
    json::Object object = json::NewObject();
    // Empty text skips the reader and gives an empty object, the same as "{}" would.
    if (!text.empty())
        json::Reader::Read(object, text);
    return object;
}

using Strings = std::vector<std::string>;

// --- game data --------------------------------------------------------------------------------

TEST(GameDataReaderTest, CompleteReply) {
    // "last_played" is 2^53 + 1, the first integer a double cannot hold, so a detour through
    // double would show. "unknown_member" and "operations" are there to be passed over by this
    // reader.
    const json::Object reply = Parse(R"({
        "install_dir": "/Games/Q", "local_version": "1.2.3.4", "current_version": 12345,
        "selected_locale": "deDE", "supports_multibox": true,
        "display_locales": ["enUS", "deDE"], "installed_locales": ["deDE"],
        "playable": true, "needs_rebase": true, "last_played": 9007199254740993,
        "background_download_available": true, "background_download_complete": true,
        "update_progress": 0.25, "download_complete": true, "patch_application_complete": true,
        "update_method": "containerless qrds", "unknown_member": [1, 2, 3],
        "operations": [{"install": "/ops/1"}]})");
    ServerDataValues record;
    ReadGameData(reply, record);
    EXPECT_EQ(record.installDir, "/Games/Q");
    EXPECT_EQ(record.localVersion, "1.2.3.4");
    EXPECT_EQ(record.currentVersion, 12345);
    EXPECT_EQ(record.selectedLocale, "deDE");
    EXPECT_TRUE(record.supportsMultibox);
    EXPECT_EQ(record.displayLocales, Strings({"enUS", "deDE"}));
    EXPECT_EQ(record.installedLocales, Strings({"deDE"}));
    EXPECT_TRUE(record.playable);
    EXPECT_TRUE(record.needsRebase);
    EXPECT_EQ(record.lastPlayed, 9007199254740993LL);  // exact beyond 2^53
    EXPECT_TRUE(record.backgroundDownloadAvailable);
    EXPECT_TRUE(record.backgroundDownloadComplete);
    EXPECT_DOUBLE_EQ(record.updateProgress, 0.25);
    EXPECT_TRUE(record.downloadComplete);
    EXPECT_TRUE(record.patchApplicationComplete);
    // The text was mapped to its number; the expected constant is the one MapUpdateMethod assigns
    // for "containerless qrds".
    EXPECT_EQ(record.updateMethod, kUpdateMethodContainerlessQrds);
    EXPECT_FALSE(record.installed);  // not a member: set by whoever reads the reply
    EXPECT_FALSE(record.filled);
}

TEST(GameDataReaderTest, MissingAndMistypedMembersLeaveTheDefaults) {
    // In the second reply the near misses count most: 1 and 0 for booleans, "7" and "5" for
    // numbers, "true" as a string. None of them is converted.
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"empty", "{}"},
        {"every member of another type",
         R"({"install_dir": 1, "local_version": null, "current_version": "7",
             "selected_locale": [], "supports_multibox": 1, "display_locales": "enUS",
             "installed_locales": {}, "playable": "true", "needs_rebase": 0,
             "last_played": "5", "background_download_available": null,
             "background_download_complete": [], "update_progress": "0.5",
             "download_complete": {}, "patch_application_complete": 1, "update_method": 2,
             "operations": {}})"},
    };
    for (const auto& [name, text] : replies) {
        SCOPED_TRACE(name);
        ServerDataValues record;
        ReadGameData(Parse(text), record);
        // Comparing with a fresh record covers the fields without listing them; the two checks
        // after it pin defaults that are not simply empty or zero.
        EXPECT_TRUE(record == ServerDataValues());
        EXPECT_EQ(record.localVersion, "0.0.0.0");
        EXPECT_EQ(record.updateMethod, kUpdateMethodUnknown);
        // The tracked reader on the same reply: nothing could be read, so nothing changed.
        EXPECT_FALSE(UpdateGameData(Parse(text), record));
    }
}

// Both columns are checked in each case, so a number case also expects method 5, the default that
// stays when no method is read, and a method case expects version 0.
TEST(GameDataReaderTest, NumbersAndUpdateMethods) {
    struct Case {
        const char* name;
        std::string reply;
        int32_t currentVersion;
        int32_t updateMethod;
    };
    const std::vector<Case> cases = {
        {"7.9 truncates to 7", R"({"current_version": 7.9})", 7, 5},
        {"-7.9 truncates to -7", R"({"current_version": -7.9})", -7, 5},
        {"beyond 32 bits clamps", R"({"current_version": 1e12})", 2147483647, 5},
        {"below 32 bits clamps", R"({"current_version": -99999999999})", -2147483647 - 1, 5},
        {"patch on demand", R"({"update_method": "patch on demand"})", 0, 1},
        {"qrds", R"({"update_method": "qrds"})", 0, 2},
        {"containerless qrds", R"({"update_method": "containerless qrds"})", 0, 3},
        {"client update", R"({"update_method": "client update"})", 0, 4},
        {"QRDS is another text", R"({"update_method": "QRDS"})", 0, 5},
        {"unknown text", R"({"update_method": "torrent"})", 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerDataValues record;
        ReadGameData(Parse(c.reply), record);
        EXPECT_EQ(record.currentVersion, c.currentVersion);
        EXPECT_EQ(record.updateMethod, c.updateMethod);
    }
    // An unknown text leaves a method that is already known.
    ServerDataValues record;
    // The table cannot show this: there the method starts as unknown, so leaving it alone and
    // resetting it look the same. Starting from "qrds" separates the two.
    record.updateMethod = kUpdateMethodQrds;
    ReadGameData(Parse(R"({"update_method": "QRDS"})"), record);
    EXPECT_EQ(record.updateMethod, kUpdateMethodQrds);
}

TEST(GameDataReaderTest, ListsTakeTheirStringElementsOnly) {
    ServerDataValues record;
    // Both lists start filled, so the test can tell replacing from keeping: "installed_locales" is
    // an array without any string and must end empty, not as {"old"}.
    record.displayLocales = {"old"};
    record.installedLocales = {"old"};
    ReadGameData(Parse(R"({"display_locales": ["a", 1, null, "b"], "installed_locales": [1]})"),
                 record);
    EXPECT_EQ(record.displayLocales, Strings({"a", "b"}));
    EXPECT_EQ(record.installedLocales, Strings());
}

// One record goes through all the steps, and each expectation depends on what the steps before it
// left there.
TEST(GameDataReaderTest, ChangeTracking) {
    ServerDataValues record;
    record.updateMethod = kUpdateMethodQrds;
    record.localVersion = "1.0";
    const std::string reply = R"({"local_version": "1.0", "update_method": "qrds"})";
    // Both members are read, but they equal what the record holds already, so reading alone does
    // not count as a change.
    EXPECT_FALSE(UpdateGameData(Parse(reply), record));
    EXPECT_TRUE(UpdateGameData(Parse(R"({"update_method": "client update"})"), record));
    EXPECT_EQ(record.updateMethod, kUpdateMethodClientUpdate);
    EXPECT_FALSE(UpdateGameData(Parse(R"({"update_method": "client update"})"), record));
    // Members not in the reply keep their values: no reset to the defaults.
    EXPECT_EQ(record.localVersion, "1.0");
    // The record's list is still empty here, so an empty array is no change. After the next step
    // it would be one, which is why this check comes first.
    EXPECT_FALSE(UpdateGameData(Parse(R"({"display_locales": []})"), record));
    EXPECT_TRUE(UpdateGameData(Parse(R"({"display_locales": ["x"]})"), record));
    EXPECT_TRUE(UpdateGameData(Parse(R"({"playable": true})"), record));
    EXPECT_FALSE(UpdateGameData(Parse(R"({"playable": true})"), record));
}

TEST(GameDataReaderTest, Operations) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Only the first member of an element counts, so "ignored" does not appear. The text, the
    // empty object, the number as address and the empty array are skipped without ending the list:
    // "backfill" after them is still found.
    EXPECT_EQ(ReadGameOperations(Parse(R"({"operations": [
        {"install": "/ops/1", "ignored": "x"}, "text", {}, {"repair": 5}, [],
        {"backfill": "/ops/2"}]})")),
              Pairs({{"install", "/ops/1"}, {"backfill", "/ops/2"}}));
    // A member of the wrong type and a missing one give the same empty result.
    EXPECT_EQ(ReadGameOperations(Parse(R"({"operations": "x"})")), Pairs());
    EXPECT_EQ(ReadGameOperations(Parse("{}")), Pairs());
}

// --- game list --------------------------------------------------------------------------------

TEST(GameListReaderTest, ProductsInDocumentOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The products are compared as a vector, so their order is checked along with their contents.
    struct Case {
        const char* name;
        std::string reply;
        Pairs products;
    };
    // In the second case "a" holds a path directly as a string. It is skipped all the same, since
    // the link must be a member of an object; only "e" qualifies.
    const std::vector<Case> cases = {
        {"client is skipped, quarnvale is not",
         R"({"client": {"link": "/game/client"}, "quarnvale": {"link": "/game/q"},
             "x": {"link": "/l/x"}})",
         {{"quarnvale", "/game/q"}, {"x", "/l/x"}}},
        {"values that are not objects with a string link",
         R"({"a": "/game/a", "b": {"link": 1}, "c": {}, "d": null, "e": {"link": "/e"}})",
         {{"e", "/e"}}},
        {"only client", R"({"client": {"link": "/game/client"}})", {}},
        {"empty", "{}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadGameList(Parse(c.reply)), c.products);
    }
}

// --- progress ---------------------------------------------------------------------------------

TEST(ProgressReaderTest, CompleteReply) {
    // Some values show conversions on the way: 10.9 becomes 10, 2.9 becomes 2 and -6.5 becomes -6,
    // while the strings among the numbers are dropped. The two sizes above 32 bits must arrive
    // unclamped.
    const json::Object reply = Parse(R"({
        "state": 1002, "error": 2, "error_details": {"file": "a", "why": "b"},
        "progress": 0.5, "playable_progress": 0.75, "time_playable": 10.9,
        "time_complete": 20, "download_rate": 300, "download_remaining": 5000000000,
        "error_message": " oops ", "thresholds": [0.1, "x", 0.9], "paused": true,
        "update_applied": true, "critical_update": true, "size": 6000000000,
        "download_total": [1, 2.9, "3"], "download_current": [4], "update_total": [5],
        "update_current": [-6.5]})");
    InstallProgressInfoValues record;
    // A starting error of 7 differs from the reply's 2, so previousError shows whether the copy
    // was made before the new code was stored.
    record.error = 7;
    EXPECT_TRUE(UpdateProgressInfo(reply, record));
    EXPECT_EQ(record.previousError, 7);
    EXPECT_EQ(record.state, 1002);
    EXPECT_EQ(record.error, 2);
    EXPECT_EQ(record.errorDetails,
              (std::map<std::string, std::string>{{"file", "a"}, {"why", "b"}}));
    EXPECT_DOUBLE_EQ(record.progress, 0.5);
    EXPECT_DOUBLE_EQ(record.playableProgress, 0.75);
    EXPECT_EQ(record.timePlayable, 10);
    EXPECT_EQ(record.timeComplete, 20);
    EXPECT_EQ(record.downloadRate, 300);
    EXPECT_EQ(record.downloadRemaining, 5000000000LL);
    // The blanks stay: progress keeps the message as sent, and trimming belongs to MakeReplyError.
    EXPECT_EQ(record.errorMessage, " oops ");
    EXPECT_EQ(record.thresholds, std::vector<double>({0.1, 0.9}));
    EXPECT_TRUE(record.paused);
    EXPECT_TRUE(record.updateApplied);
    EXPECT_TRUE(record.criticalUpdate);
    EXPECT_EQ(record.size, 6000000000LL);
    // Two elements out of three: the string "3" is not taken as a number.
    EXPECT_EQ(record.downloadTotal, std::vector<int64_t>({1, 2}));
    EXPECT_EQ(record.downloadCurrent, std::vector<int64_t>({4}));
    EXPECT_EQ(record.updateTotal, std::vector<int64_t>({5}));
    EXPECT_EQ(record.updateCurrent, std::vector<int64_t>({-6}));

    // The same reply again changes nothing; the previous error is now the current one.
    EXPECT_FALSE(UpdateProgressInfo(reply, record));
    // The previous error moved from 7 to 2 although the call returned false, so that copy is not
    // reported as a change.
    EXPECT_EQ(record.previousError, 2);
}

// One member for each reply. In a complete reply the first noted change already makes the result
// true and would hide a member that fails to note its own.
TEST(ProgressReaderTest, EachMemberIsAChangeOfItsOwn) {
    const std::vector<std::pair<const char*, std::string>> members = {
        {"state", R"({"state": 1})"},
        {"error", R"({"error": 1})"},
        {"error_details", R"({"error_details": {"a": "b"}})"},
        {"progress", R"({"progress": 0.1})"},
        {"playable_progress", R"({"playable_progress": 0.1})"},
        {"time_playable", R"({"time_playable": 1})"},
        {"time_complete", R"({"time_complete": 1})"},
        {"download_rate", R"({"download_rate": 1})"},
        {"download_remaining", R"({"download_remaining": 1})"},
        {"error_message", R"({"error_message": "m"})"},
        {"thresholds", R"({"thresholds": [1]})"},
        {"paused", R"({"paused": true})"},
        {"update_applied", R"({"update_applied": true})"},
        {"critical_update", R"({"critical_update": true})"},
        {"size", R"({"size": 1})"},
        {"download_total", R"({"download_total": [1]})"},
        {"download_current", R"({"download_current": [1]})"},
        {"update_total", R"({"update_total": [1]})"},
        {"update_current", R"({"update_current": [1]})"},
    };
    for (const auto& [name, text] : members) {
        SCOPED_TRACE(name);
        InstallProgressInfoValues record;
        // Three steps on a fresh record: the new value is a change, the same value again is not,
        // and an empty reply neither resets the field nor counts.
        EXPECT_TRUE(UpdateProgressInfo(Parse(text), record));
        EXPECT_FALSE(UpdateProgressInfo(Parse(text), record));
        EXPECT_FALSE(UpdateProgressInfo(Parse("{}"), record));
    }
}

TEST(ProgressReaderTest, MistypedMembersAreSkipped) {
    InstallProgressInfoValues record;
    // These values differ from the defaults, so a field that was reset by mistake would not look
    // like one that was skipped.
    record.state = 1001;
    record.errorDetails = {{"k", "v"}};
    record.thresholds = {0.5};
    const json::Object reply = Parse(R"({"state": "1200", "error": true, "progress": null,
        "error_details": "x", "thresholds": {}, "paused": 1, "size": "big",
        "download_total": 4})");
    // `"error": true` is among the members: a boolean is not read as the number 1.
    EXPECT_FALSE(UpdateProgressInfo(reply, record));
    EXPECT_EQ(record.state, 1001);
    EXPECT_EQ(record.errorDetails.size(), 1u);
    EXPECT_EQ(record.thresholds, std::vector<double>({0.5}));
}

TEST(ProgressReaderTest, ErrorDetailsReadUpToTheFirstNonString) {
    InstallProgressInfoValues record;
    // Reading stops at "b", so "c" is lost although it is a string; the part read up to there
    // still counts and is a change.
    EXPECT_TRUE(
        UpdateProgressInfo(Parse(R"({"error_details": {"a": "1", "b": 2, "c": "3"}})"), record));
    EXPECT_EQ(record.errorDetails, (std::map<std::string, std::string>{{"a", "1"}}));
    // Same size, another entry: a change.
    EXPECT_TRUE(UpdateProgressInfo(Parse(R"({"error_details": {"a": "2"}})"), record));
}

// --- install form -----------------------------------------------------------------------------

const char* const kFullForm = R"({"form": {
    "eula": {"url": "http://eula", "eula": true, "error": 1},
    "tome_path": {"error": 2, "tome_path": "/t", "tome_dir": "/td", "tome_torrent": "tt"},
    "game_dir": {"required_space": 5000000000, "default": "/Games", "dirname": "Q",
                 "game_dir": "/Games/Q", "replace_install": true, "warning": 3, "error": 4},
    "language": {"list": ["enUS", 1, "deDE"], "default": ["enUS"], "language": ["deDE"],
                 "error": 5},
    "authentication_key": {"url": ["http://k"], "authentication_key": "K", "error": 6},
    "finalized": true}})";

// A form with a value in every field, to see which fields a reading keeps.
InstallFormValues MarkedForm() {
    // The groups are filled by position, so these lists follow the order in which the records
    // declare their fields and have to change with it.
    InstallFormValues form;
    form.eula = {"old", true, 9};
    form.tome = {"old", "old", "old", 9};
    form.gameDir = {9, 9, "old", "old", 9, true, "old"};
    form.language = {{"old"}, {"old"}, {"old"}, 9};
    form.authenticationKey = {{"old"}, "old", 9};
    // Starts as true because a complete reading without the member must turn it to false, and a
    // stopped reading must leave it.
    form.finalized = true;
    return form;
}

TEST(InstallFormReaderTest, CompleteForm) {
    InstallFormValues form;
    // ASSERT, because after a stopped reading the checks below would only repeat the same failure
    // for many fields.
    ASSERT_TRUE(ReadInstallForm(Parse(kFullForm), form));
    EXPECT_EQ(form.eula.url, "http://eula");
    EXPECT_TRUE(form.eula.accepted);
    EXPECT_EQ(form.eula.error, 1);
    EXPECT_EQ(form.tome.error, 2);
    EXPECT_EQ(form.tome.tomePath, "/t");
    EXPECT_EQ(form.tome.tomeDir, "/td");
    EXPECT_EQ(form.tome.tomeTorrent, "tt");
    // Above the 32-bit range, so a narrower read of the required space would show as a clamped
    // value.
    EXPECT_EQ(form.gameDir.requiredSpace, 5000000000LL);
    EXPECT_EQ(form.gameDir.defaultDir, "/Games");
    EXPECT_EQ(form.gameDir.dirname, "Q");
    EXPECT_EQ(form.gameDir.gameDir, "/Games/Q");
    EXPECT_TRUE(form.gameDir.replaceInstall);
    EXPECT_EQ(form.gameDir.warning, 3);
    EXPECT_EQ(form.gameDir.error, 4);
    // The number between the two strings is dropped, and a list with at least one string is still
    // accepted.
    EXPECT_EQ(form.language.list, Strings({"enUS", "deDE"}));
    EXPECT_EQ(form.language.defaults, Strings({"enUS"}));
    EXPECT_EQ(form.language.languages, Strings({"deDE"}));
    EXPECT_EQ(form.language.error, 5);
    EXPECT_EQ(form.authenticationKey.urls, Strings({"http://k"}));
    EXPECT_EQ(form.authenticationKey.key, "K");
    EXPECT_EQ(form.authenticationKey.error, 6);
    EXPECT_TRUE(form.finalized);
}

// Walks the stopping rules group by group. As the groups are read in a fixed order, the columns of
// a stopped reading turn from true to false once and do not turn back.
TEST(InstallFormReaderTest, WhereTheReadingStopsAndWhatItKeeps) {
    struct Case {
        const char* name;
        std::string reply;
        // The value returned by ReadInstallForm, which is true only when no group stopped the
        // reading.
        bool result;
        // Which groups got new values (true) or kept the marked ones (false), and finalized.
        bool eula, tome, gameDir, language, authenticationKey;
        // The flag after the call. Where the reading stopped it is still the true of the marked
        // form.
        bool finalized;
    };
    const InstallFormValues marked = MarkedForm();
    // In the case of a "game_dir" without "required_space", the first two groups get new values
    // and "game_dir" counts as new too, because it is reset before the check. The language group
    // keeps its marks, and finalized stays true although the reply says false. A group of the
    // wrong type, such as "eula": "yes", is not even reset.
    const std::vector<Case> cases = {
        {"no form member", "{}", false, false, false, false, false, false, true},
        {"form not an object", R"({"form": [1]})", false, false, false, false, false, false, true},
        {"empty form: every group reset, finalized false", R"({"form": {}})", true, true, true,
         true, true, true, false},
        {"game_dir without required_space",
         R"({"form": {"eula": {}, "game_dir": {"default": "/x"}, "language": {"list": []},
             "finalized": false}})",
         false, true, true, true, false, false, true},
        {"game_dir with a string required_space",
         R"({"form": {"game_dir": {"required_space": "5"}}})", false, true, true, true, false,
         false, true},
        {"no game_dir member: read whole", R"({"form": {"language": {"list": ["a"]}}})", true, true,
         true, true, true, true, false},
        {"language list of numbers", R"({"form": {"language": {"list": [1, 2]}}})", false, true,
         true, true, true, false, true},
        {"language list missing", R"({"form": {"language": {}}})", false, true, true, true, true,
         false, true},
        {"language list empty", R"({"form": {"language": {"list": []}}})", true, true, true, true,
         true, true, false},
        {"eula not an object", R"({"form": {"eula": "yes"}})", false, false, false, false, false,
         false, true},
        {"tome_path not an object", R"({"form": {"tome_path": 1}})", false, true, false, false,
         false, false, true},
        {"authentication_key not an object", R"({"form": {"authentication_key": null}})", false,
         true, true, true, true, false, true},
        {"finalized of another type", R"({"form": {"finalized": "true"}})", true, true, true, true,
         true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that groups changed by one reply do not reach the next.
        InstallFormValues form = marked;
        EXPECT_EQ(ReadInstallForm(Parse(c.reply), form), c.result);
        // These checks ask only whether the mark is gone, so a reset counts as a new value just as
        // a read does. What a reset leaves behind is checked by AResetGroupHasItsDefaults.
        EXPECT_EQ(form.eula.url != "old", c.eula);
        EXPECT_EQ(form.tome.tomePath != "old", c.tome);
        // The directory name stands for the group here; none of the replies in the table sets it,
        // so only a reset can remove the mark.
        EXPECT_EQ(form.gameDir.dirname != "old", c.gameDir);
        EXPECT_EQ(form.language.languages != Strings({"old"}), c.language);
        EXPECT_EQ(form.authenticationKey.key != "old", c.authenticationKey);
        EXPECT_EQ(form.finalized, c.finalized);
    }
}

// Covers both ways to a reset: "game_dir" is present with a single member, while the other groups
// are missing from the form.
TEST(InstallFormReaderTest, AResetGroupHasItsDefaults) {
    InstallFormValues form = MarkedForm();
    // "required_space" is the one member that must be given, or the reading would stop here. A
    // missing language group needs no "list"; only a present one does.
    ASSERT_TRUE(ReadInstallForm(Parse(R"({"form": {"game_dir": {"required_space": 1}}})"), form));
    EXPECT_EQ(form.gameDir.requiredSpace, 1);
    // The marked form held 9 here, so 0 shows that members absent from the reply do not keep
    // values of an earlier form.
    EXPECT_EQ(form.gameDir.error, 0);
    EXPECT_EQ(form.gameDir.warning, 0);
    EXPECT_FALSE(form.gameDir.replaceInstall);
    EXPECT_EQ(form.gameDir.defaultDir, "");
    // This group is not in the reply at all and still lost its marks.
    EXPECT_EQ(form.eula.error, 0);
    EXPECT_FALSE(form.eula.accepted);
    EXPECT_TRUE(form.language.list.empty());
    EXPECT_TRUE(form.authenticationKey.urls.empty());
}

// --- game sessions ----------------------------------------------------------------------------

TEST(GameSessionReaderTest, Sessions) {
    // Each member stands for one rule: a fractional pid, pid 0, a pid given as a string, a value
    // that is no object, a session with nothing but a pid, and a negative pid.
    const json::Object reply = Parse(R"({
        "a": {"pid": 42.7, "launch_path": "/bin/q", "launch_arguments": "-x -y"},
        "b": {"pid": 0, "launch_path": "/bin/z"},
        "c": {"pid": "7"},
        "d": "text",
        "e": {"pid": 9},
        "f": {"pid": -3}})");
    GameSessionValues session;
    ASSERT_TRUE(ReadGameSession(reply, "a", session));
    EXPECT_EQ(session.pid, 42);
    EXPECT_EQ(session.launchPath, "/bin/q");
    // The argument text is kept as a single entry and is not split at the blank.
    EXPECT_EQ(session.arguments, Strings({"-x -y"}));
    // The same record is passed on purpose: the three refused reads must leave the values taken
    // from "a", which the pid check after them confirms.
    EXPECT_FALSE(ReadGameSession(reply, "c", session));
    EXPECT_FALSE(ReadGameSession(reply, "d", session));
    EXPECT_FALSE(ReadGameSession(reply, "missing", session));
    EXPECT_EQ(session.pid, 42);

    // A new record is needed because arguments are appended; `session` would end with "-x -y" and
    // an empty entry.
    GameSessionValues bare;
    ASSERT_TRUE(ReadGameSession(reply, "e", bare));
    EXPECT_EQ(bare.launchPath, "");
    EXPECT_EQ(bare.arguments, Strings({""}));

    // Of the six members "c" and "d" do not read as sessions, while "b" and "f" do read but have
    // pids of 0 and -3. That leaves "a" and "e", in the order of the reply.
    const std::vector<Scoped<GameSession>> sessions = ReadGameSessions(reply);
    // ASSERT, since the next lines index the list and must not run on a shorter one.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->pid, 42);
    EXPECT_EQ(sessions[1]->pid, 9);
    EXPECT_TRUE(ReadGameSessions(Parse(R"({"x": {"pid": 0}})")).empty());
}

// --- error members ----------------------------------------------------------------------------

TEST(ErrorReplyTest, WhichCodesMakeAnErrorReply) {
    struct Case {
        std::string reply;
        bool error;
        // What the caller's variable holds after the call: 0, its starting value, wherever the
        // reply is not an error.
        int32_t code;
    };
    // The codes sit on both sides of each bound: 2 and 3, 2099 and 2100, 3003 and 3004. 2100.9 is
    // an error because it is truncated before the test, while 1e20 is clamped to 2147483647 and
    // falls outside. Strings, booleans and null are no codes at all.
    const std::vector<Case> cases = {
        {"{}", false, 0},
        {R"({"error": 0})", false, 0},
        {R"({"error": 1})", true, 1},
        {R"({"error": 2})", true, 2},
        {R"({"error": 3})", false, 0},
        {R"({"error": 2000})", false, 0},
        {R"({"error": 2099})", false, 0},
        {R"({"error": 2100})", true, 2100},
        {R"({"error": 2100.9})", true, 2100},
        {R"({"error": 3003})", true, 3003},
        {R"({"error": 3004})", false, 0},
        {R"({"error": -1})", false, 0},
        {R"({"error": 1e20})", false, 0},
        {R"({"error": "2100"})", false, 0},
        {R"({"error": true})", false, 0},
        {R"({"error": null})", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Reset for each case, so a code left by an earlier one cannot pass for an untouched
        // variable.
        int32_t code = 0;
        EXPECT_EQ(IsErrorReply(Parse(c.reply), &code), c.error);
        EXPECT_EQ(code, c.code);
    }
}

TEST(ErrorReplyTest, ErrorRecords) {
    struct Case {
        const char* name;
        std::string reply;
        // Whether MakeReplyError may look at "error_message"; it matters only together with code
        // 2600.
        bool readMessage;
        int32_t code;
        // The complete map, compared as a whole, so an entry too many fails the case as well as a
        // missing one.
        std::map<std::string, std::string> details;
        std::string message;
    };
    // The 2600 cases differ in one point each: the message is trimmed and added to the details, it
    // replaces an entry of the same name, it is missing and still leaves an empty entry, or it is
    // not asked for and leaves no entry. The last case has a message with another code, which is
    // ignored.
    const std::vector<Case> cases = {
        {"code and details",
         R"({"error": 2300, "error_details": {"a": "1", "b": "2"}})",
         true,
         2300,
         {{"a", "1"}, {"b", "2"}},
         ""},
        {"details up to the first non-string",
         R"({"error": 2300, "error_details": {"a": "1", "n": 5, "c": "3"}})",
         false,
         2300,
         {{"a", "1"}},
         ""},
        {"details not an object", R"({"error": 2, "error_details": ["a"]})", true, 2, {}, ""},
        {"2600 with its message trimmed",
         R"({"error": 2600, "error_message": " \t disk full\n", "error_details": {"x": "y"}})",
         true,
         2600,
         {{"x", "y"}, {"error_message", "disk full"}},
         "disk full"},
        {"2600 message replaces a details entry",
         R"({"error": 2600, "error_message": "m", "error_details": {"error_message": "old"}})",
         true,
         2600,
         {{"error_message", "m"}},
         "m"},
        {"2600 without a message", R"({"error": 2600})", true, 2600, {{"error_message", ""}}, ""},
        {"2600 for a message that reads no text",
         R"({"error": 2600, "error_message": "m"})",
         false,
         2600,
         {},
         ""},
        {"error_message of another code is ignored",
         R"({"error": 2100, "error_message": "m"})",
         true,
         2100,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentErrorData error = MakeReplyError(Parse(c.reply), "uid", c.readMessage);
        EXPECT_EQ(error.target, "uid");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.details, c.details);
        EXPECT_EQ(error.message, c.message);
        // Expected in each case, whatever the code or the details.
        EXPECT_TRUE(error.flag);
    }
}

TEST(ErrorReplyTest, TrimWhiteSpace) {
    // All six white-space characters stand at the front and two at the end; the blank between the
    // letters must survive.
    EXPECT_EQ(TrimWhiteSpace(" \t\n\v\f\ra b\r\n"), "a b");
    // Here the loop from the front uses up the whole text, and the loop from the back must not go
    // past it.
    EXPECT_EQ(TrimWhiteSpace(" \t "), "");
    EXPECT_EQ(TrimWhiteSpace(""), "");
}

// --- hostile replies --------------------------------------------------------------------------

TEST(HostileReplyTest, MalformedBodiesFailToParseAndReachNoReader) {
    // Each body is refused for a reason of its own. "{} {}" starts with a good object, so the
    // parse must look beyond it. The body with a NUL is given its length, 9, because a plain
    // literal would end at the NUL. 1e999 is well formed as JSON but too large for a double.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"truncated", R"({"state": 12)"},
        {"array root", "[1, 2]"},
        {"string root", "\"x\""},
        {"two objects", "{} {}"},
        {"bad literal", R"({"a": tru})"},
        {"bad escape", R"({"a": "\x"})"},
        {"control character", std::string("{\"a\": \"\x02\"}")},
        {"ill-formed UTF-8", "{\"a\": \"\xC3\"}"},
        {"NUL inside", std::string("{\"a\"\0: 1}", 9)},
        {"very deep", "{\"a\": " + std::string(5000, '[')},
        {"huge number", R"({"a": 1e999})"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        ParsedData parsed;
        EXPECT_FALSE(ParseBody(body, &parsed));
        // A failed parse leaves no partial content: the truncated body had a readable "state", and
        // even that must not be there.
        EXPECT_TRUE(parsed.object.empty());
    }
    // Every cut of a good reply either parses whole or fails; none crashes.
    const std::string good = kFullForm;
    // The bound includes the full length, so the last round parses the uncut form.
    for (size_t cut = 0; cut <= good.size(); ++cut) {
        ParsedData parsed;
        if (!ParseBody(good.substr(0, cut), &parsed))
            continue;
        InstallFormValues form;
        // The result is not checked; the loop is about the reader coping with whatever the parse
        // step lets through.
        ReadInstallForm(parsed.object, form);
    }
}

TEST(HostileReplyTest, ReadersTakeAnyValueWithoutCrashing) {
    // Roots that no parsed reply has, and extreme numbers, in every reader.
    const std::vector<json::Value> values = {
        json::Value(), json::Value::array({1, 2}), json::Value("text"), json::Value(1.5),
        Parse(R"({"error": 1.7976931348623157e308, "state": -1.7976931348623157e308,
                  "size": 1e300, "last_played": -1e300, "download_total": [1e300, -1e300],
                  "current_version": 18446744073709551615, "pid": 18446744073709551615,
                  "form": {"game_dir": {"required_space": 1e300}}})")};
    // The values go to the readers without the parse step, which would refuse roots that are no
    // objects. The calls carry no expectations, so a round fails only by an exception or a crash.
    for (const json::Value& value : values) {
        SCOPED_TRACE(value.dump());
        ServerDataValues data;
        ReadGameData(value, data);
        UpdateGameData(value, data);
        InstallProgressInfoValues progress;
        UpdateProgressInfo(value, progress);
        InstallFormValues form;
        ReadInstallForm(value, form);
        GameSessionValues session;
        ReadGameSession(value, "x", session);
        ReadGameSessions(value);
        ReadGameList(value);
        ReadGameOperations(value);
        // The null pointer is part of the check: the code is then tested but not handed out.
        IsErrorReply(value, nullptr);
        MakeReplyError(value, "t", true);
        SystemInfo info;
        ReadSystemInfo(value, info);
        std::string uri;
        ReadResponseUri(value, &uri);
    }
    InstallProgressInfoValues progress;
    // The last value is the object with the extreme numbers; from here on their exact results are
    // checked.
    UpdateProgressInfo(values.back(), progress);
    // About 1.8e308 as an error code ends at the largest 32-bit value instead of overflowing in
    // the conversion.
    EXPECT_EQ(progress.error, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(progress.size, std::numeric_limits<int64_t>::max());
    // List elements are clamped one by one, each to the end on its own side.
    EXPECT_EQ(progress.downloadTotal, std::vector<int64_t>({std::numeric_limits<int64_t>::max(),
                                                            std::numeric_limits<int64_t>::min()}));
    ServerDataValues data;
    ReadGameData(values.back(), data);
    // 18446744073709551615 is the largest unsigned 64-bit number. Taken as signed it would be -1,
    // so the maximum shows that it was treated as a large positive value.
    EXPECT_EQ(data.currentVersion, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(data.lastPlayed, std::numeric_limits<int64_t>::min());
}

// --- small readers ----------------------------------------------------------------------------

TEST(SmallReadersTest, ResponseUriAndSystemInfo) {
    // A starting text that no reply contains, so that an overwritten variable would be noticed.
    std::string uri = "kept";
    EXPECT_FALSE(ReadResponseUri(Parse(R"({"response_uri": 5})"), &uri));
    EXPECT_EQ(uri, "kept");
    EXPECT_TRUE(ReadResponseUri(Parse(R"({"response_uri": "/ops/1"})"), &uri));
    EXPECT_EQ(uri, "/ops/1");
    // An empty body reads as an object without members, so the member is simply missing.
    EXPECT_FALSE(ReadResponseUri(Parse(""), &uri));

    // Three different starting values: "memory" is a number in the reply, so "b" must stay while
    // the strings on both sides of it are replaced.
    SystemInfo info{"a", "b", "c"};
    ReadSystemInfo(Parse(R"({"os": "Linux", "memory": 8, "cpu": "x86"})"), info);
    EXPECT_EQ(info.os, "Linux");
    EXPECT_EQ(info.memory, "b");
    EXPECT_EQ(info.cpu, "x86");
}

// For both overloads, an equal value reports false, and a different one reports true and is then
// found in the field.
TEST(SmallReadersTest, AssignIfDifferent) {
    std::string text = "a";
    EXPECT_FALSE(AssignIfDifferent(text, "a"));
    EXPECT_TRUE(AssignIfDifferent(text, "b"));
    EXPECT_EQ(text, "b");
    Strings list = {"a"};
    EXPECT_FALSE(AssignIfDifferent(list, Strings({"a"})));
    // The new list only adds an element to the old one, so comparing just the common part would
    // miss the change.
    EXPECT_TRUE(AssignIfDifferent(list, Strings({"a", "b"})));
    EXPECT_EQ(list, Strings({"a", "b"}));
}

}  // namespace
}  // namespace Agent
