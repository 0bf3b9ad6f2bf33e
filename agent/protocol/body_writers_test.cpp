/*
 * Checks the exact text of the bodies and, where the layout does not matter, the values read back
 * from them. The install form cases run through one table that compares the whole body and then
 * parses it, so a change in member order, spacing or escaping fails a case. The other tests cover
 * repeated languages, reuse of one body string and an install type without a name.
 */
#include "agent/protocol/body_writers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/json/getters.h"
#include "agent/json/reader.h"

namespace Agent {
namespace {

TEST(InstallFormAnswerTest, MembersInOrderAndOnlyWhenSet) {
    struct Case {
        const char* name;
        LocalRequestInfoValues answer;
        std::string body;
    };
    // Gives each optional member a value, so the expected text fixes their full order. The second
    // deDE shows that only repeats of the primary language are dropped.
    LocalRequestInfoValues full;
    full.gameDir = "/Games/Ostravel";
    full.eulaAccepted = true;
    full.primaryLanguage = "enUS";
    full.languages = {"enUS", "deDE", "frFR", "deDE"};
    full.audioLocale = "deDE";
    full.locale = "frFR";
    full.shortcut = "all";
    full.authenticationKey = "KEY-1";
    full.finalized = true;
    full.tomeKind = kTomeKindTorrent;
    full.tomeValue = "magnet:x";
    full.expansionLevel = 4;  // never sent

    // With no primary language the chosen deDE must not appear, which leaves tome_path as the only
    // member.
    LocalRequestInfoValues noPrimary;
    noPrimary.languages = {"deDE"};
    noPrimary.tomeKind = kTomeKindPath;
    noPrimary.tomeValue = "/tome";

    // Kind 2 is neither torrent nor path, so its value must not reach the body, while the shortcut
    // shows that the other members are still written.
    LocalRequestInfoValues otherKind;
    otherKind.tomeKind = 2;
    otherKind.tomeValue = "lost";
    otherKind.shortcut = "none";

    // The backslash, quotes and tab must come out as JSON escapes; a raw quote would end the
    // string early.
    LocalRequestInfoValues hostile;
    hostile.gameDir = "C:\\a \"b\"";
    hostile.tomeKind = kTomeKindPath;
    hostile.tomeValue = "\t";

    const std::vector<Case> cases = {
        {"empty answer: only the tome member of kind 0", {}, "{\n\t\"tome_torrent\" : \"\"\n}"},
        {"full answer", full,
         "{\n\t\"game_dir\" : \"/Games/Ostravel\",\n\t\"eula\" : true,\n"
         "\t\"language\" : [\n\t\t\"enUS\",\n\t\t\"deDE\",\n\t\t\"frFR\",\n\t\t\"deDE\"\n\t],\n"
         "\t\"selected_locale_audio\" : \"deDE\",\n\t\"selected_locale\" : \"frFR\",\n"
         "\t\"shortcut\" : \"all\",\n\t\"authentication_key\" : \"KEY-1\",\n"
         "\t\"finalized\" : true,\n\t\"tome_torrent\" : \"magnet:x\"\n}"},
        {"no primary language: no language member", noPrimary, "{\n\t\"tome_path\" : \"/tome\"\n}"},
        {"unknown tome kind writes neither", otherKind, "{\n\t\"shortcut\" : \"none\"\n}"},
        {"escaped values", hostile,
         "{\n\t\"game_dir\" : \"C:\\\\a \\\"b\\\"\",\n\t\"tome_path\" : \"\\t\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Old text in the string shows that the writer replaces the body and does not append to
        // it.
        std::string body = "stale text";
        WriteInstallFormAnswer(c.answer, body);
        EXPECT_EQ(body, c.body);
        json::Object object;
        EXPECT_NO_THROW(json::Reader::Read(object, body));
    }
}

// Both chosen entries equal the primary language, so the writer's loop skips both and only the
// entry pushed before it remains.
TEST(InstallFormAnswerTest, PrimaryLanguageAloneIsAOneEntryList) {
    LocalRequestInfoValues answer;
    answer.primaryLanguage = "enUS";
    answer.languages = {"enUS", "enUS"};
    std::string body;
    WriteInstallFormAnswer(answer, body);
    json::Object object;
    json::Reader::Read(object, body);
    std::vector<std::string> languages;
    ASSERT_TRUE(json::GetJsonStringArray(object, "language", languages));
    EXPECT_EQ(languages, std::vector<std::string>({"enUS"}));
}

// One string passes through all the calls, so each expected text also shows that the previous body
// is gone.
TEST(BodyWritersTest, GameSessionAndBetaOptInReplaceTheBody) {
    std::string body = "stale";
    WriteGameSessionBody("x", {}, "", false, body);
    EXPECT_EQ(body, "{\n\t\"uid\" : \"x\"\n}");
    WriteGameSessionBody("x", {"a"}, "", false, body);
    EXPECT_EQ(body, "{\n\t\"uid\" : \"x\",\n\t\"launch_arguments\" : [\n\t\t\"a\"\n\t]\n}");
    WriteBetaOptInBody(true, body);
    EXPECT_EQ(body, "{\n\t\"opt_in_feedback\" : true\n}");
}

TEST(BodyWritersTest, InstallBodyWithUnknownInstallType) {
    std::string body;
    // The value 7 is expected to give an empty name, which must still fill the first slot so that
    // the other three entries keep their positions.
    WriteInstallBody("x", "u", "p", static_cast<InstallType>(7), "d", body);
    json::Object object;
    ASSERT_NO_THROW(json::Reader::Read(object, body));
    std::vector<std::string> dataset;
    ASSERT_TRUE(json::GetJsonStringArray(object, "instructions_dataset", dataset));
    EXPECT_EQ(dataset, std::vector<std::string>({"", "mac", "x", "d"}));
}

}  // namespace
}  // namespace Agent
