/*
 * Exercises message lookup, fallback and language selection through the shared registry. The
 * built-in tables serve for exact wording, and small synthetic ones show by their text which
 * language and which table an answer came from. Tests load, look up and free in that order. Tables
 * built from local bytes are freed before those bytes go out of scope, because the registry only
 * borrows them.
 */
#include "bootstrapper/errors/error_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/errors/error_table_fixture.h"

namespace Bootstrapper {
namespace {

using Testing::BuildFixtureTable;
using Testing::FixtureTable;

// The registry is process-wide: every test starts and ends with it empty.
class ErrorMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { FreeErrorTables(); }
    void TearDown() override { FreeErrorTables(); }
};

// Expected in two tests: for engine code 1000, which has no text of its own, and for an agent
// exception with agent code 0, which is treated as that same engine code.
const char kWhoops1000[] = "Whoops! Looks like something broke. Error Code: 1000";

// Runs one lookup per row with English selected. The rows cover filled placeholders, placeholders
// left standing for want of a detail, and numbers without text, whose own "error_code" detail must
// lose against the real number: agent code 9999 with the detail "77" still prints 9999.
TEST_F(ErrorMessagesTest, BuiltInTablesLookup) {
    LoadErrorTables("enUS");
    struct Case {
        const char* name;
        bool agent;
        int32_t code;
        ErrorDetails details;
        const char* expected;
    };
    const Case cases[] = {
        {"plain engine text",
         false,
         12,
         {},
         "Your hard drive is full! Please clear some space and try again."},
        {"engine placeholder filled",
         false,
         15,
         {{"directory", "/Users/Shared/Ostravel"}},
         "Something went wrong while trying to create a directory (\"/Users/Shared/Ostravel\"). "
         "Please ensure you have permission to create the directory and try again."},
        {"missing detail leaves the placeholder",
         false,
         51,
         {{"directory", "/x"}},
         "Something went wrong while trying to create a file (\"{file}\"). Please try again, or "
         "check for more solutions at the link below."},
        {"message detail of 2000",
         false,
         2000,
         {{"message", "bad_alloc"}},
         "Whoops! Looks like something broke. bad_alloc"},
        {"engine code without text", false, 1000, {{"error_code", "ignored"}}, kWhoops1000},
        {"negative engine code without text",
         false,
         -5,
         {},
         "Whoops! Looks like something broke. Error Code: -5"},
        {"agent text unchanged", true, 2501, {}, "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)"},
        {"agent placeholders filled, \\n kept",
         true,
         2511,
         {{"game_name", "Quarry"}, {"current_spec", "10.6"}, {"min_spec", "10.9"}},
         "We can't install Quarry because your operating system doesn't meet the minimum specs "
         "to run it.\\n\\nYour OS: 10.6\\nMinimum: 10.9"},
        {"agent code without text ignores its details",
         true,
         9999,
         {{"error_code", "77"}},
         "Whoops! Looks like something broke. Error Code: 9999"},
        {"agent code 0 has no text",
         true,
         0,
         {},
         "Whoops! Looks like something broke. Error Code: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.agent ? GetAgentErrorMessage(c.code, c.details)
                          : GetBootstrapperErrorMessage(c.code, c.details),
                  c.expected);
    }
}

// Checks the empty state twice, before the first load and after freeing. The lookup in between
// shows that the same call does give a text while the tables are loaded.
TEST_F(ErrorMessagesTest, NothingLoadedGivesEmptyMessages) {
    EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
    EXPECT_EQ(GetAgentErrorMessage(2501, {}), "");
    EXPECT_EQ(FindErrorTable("BTS"), nullptr);
    LoadErrorTables("enUS");
    EXPECT_NE(GetBootstrapperErrorMessage(12, {}), "");
    FreeErrorTables();
    EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
    EXPECT_EQ(GetErrorTablesLoadLanguage(), "");
}

TEST_F(ErrorMessagesTest, SharedLanguagesGiveIdenticalTexts) {
    LoadErrorTables("enUS");
    // The language pairs that the built-in tables store only once.
    const std::vector<std::pair<const char*, const char*>> pairs = {{"enGB", "enUS"},
                                                                    {"ptBR", "ptPT"}};
    for (const char* category : {"AGT", "BTS"}) {
        const LocalizedErrorTable* table = FindErrorTable(category);
        ASSERT_NE(table, nullptr);
        for (const auto& [a, b] : pairs) {
            SCOPED_TRACE(std::string(category) + " " + a + "/" + b);
            EXPECT_EQ(table->FindLanguage(a), table->FindLanguage(b));
            // Both sides are const char pointers, so this compares addresses: the two tags must
            // lead to the same stored text, not merely to equal wording.
            EXPECT_EQ(table->GetText(12, a), table->GetText(12, b));
        }
    }
}

// Small tables with a distinct text per language, so selection shows in the messages.
struct SyntheticTables {
    // The number beside each tag is an index into the blocks, and the texts in a block follow the
    // order of the codes. So enGB and enUS both read block 0, and code 13 in frFR reads "fr
    // fichier {filename}". The languages differ between the tables on purpose: French is only in
    // the engine table and German only in the agent table.
    SyntheticTables() {
        FixtureTable engine;
        engine.category = "BTS";
        engine.codes = {12, 13, 1001};
        engine.directory = {{"enGB", 0}, {"enUS", 0}, {"frFR", 1}};
        engine.blocks = {{"en disk", "en file {filename}", "en code {error_code}"},
                         {"fr disque", "fr fichier {filename}", "fr code {error_code}"}};
        FixtureTable agent;
        agent.category = "AGT";
        agent.codes = {704};
        agent.directory = {{"enUS", 0}, {"deDE", 1}};  // no French agent texts
        agent.blocks = {{"en game {game_name}"}, {"de Spiel {game_name}"}};
        engineBytes = BuildFixtureTable(engine);
        agentBytes = BuildFixtureTable(agent);
        categories = {{"AGT", agentBytes}, {"BTS", engineBytes}};
    }
    // The categories hold spans over these two vectors, so the vectors must stay alive and
    // unchanged while the tables are loaded. A copy of this struct would still point at the bytes
    // of the original.
    std::vector<unsigned char> engineBytes, agentBytes;
    std::vector<ErrorCategory> categories;
};

// Each row loads in one language, applies the language changes in order and reads three messages.
// With "frFR" then "deDE", the engine table starts in French and the agent table stays in English,
// having no French; the change then moves only the agent table, giving "fr fichier f" and "de
// Spiel g".
TEST_F(ErrorMessagesTest, LanguageSelectionAndFallback) {
    struct Case {
        const char* name;
        const char* loadLanguage;
        std::vector<const char*> localize;  // LocalizeErrorTables calls, in order
        const char* engine13;               // GetBootstrapperErrorMessage(13, filename=f)
        const char* agent704;               // GetAgentErrorMessage(704, game_name=g)
        // Agent code 1 has no text, so its message comes from the engine table and follows that
        // table's language. After a change to "deDE" it is still "en code 1", although the agent
        // table is in German.
        const char* unknownAgent;           // GetAgentErrorMessage(1, {})
    };
    const Case cases[] = {
        {"loaded in English", "enUS", {}, "en file f", "en game g", "en code 1"},
        {"loaded in French; the agent table has no French and keeps English",
         "frFR",
         {},
         "fr fichier f",
         "en game g",
         "fr code 1"},
        {"loaded in an unknown language keeps English",
         "xxXX",
         {},
         "en file f",
         "en game g",
         "en code 1"},
        {"French, then an unknown tag keeps French",
         "enUS",
         {"frFR", "zzZZ"},
         "fr fichier f",
         "en game g",
         "fr code 1"},
        {"French, then a two-letter tag keeps French",
         "enUS",
         {"frFR", "en"},
         "fr fichier f",
         "en game g",
         "fr code 1"},
        {"German exists only in the agent table",
         "enUS",
         {"deDE"},
         "en file f",
         "de Spiel g",
         "en code 1"},
        {"each table keeps its own selection",
         "frFR",
         {"deDE"},
         "fr fichier f",
         "de Spiel g",
         "fr code 1"},
        {"enGB shares the English block", "frFR", {"enGB"}, "en file f", "en game g", "en code 1"},
    };
    // Built once for all rows, and declared outside the loop so that the bytes outlive every load.
    SyntheticTables tables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadErrorTables(c.loadLanguage, tables.categories);
        // The requested language is remembered as given, even "xxXX", which neither table has.
        EXPECT_EQ(GetErrorTablesLoadLanguage(), c.loadLanguage);
        for (const char* language : c.localize)
            LocalizeErrorTables(language);
        EXPECT_EQ(GetBootstrapperErrorMessage(13, {{"filename", "f"}}), c.engine13);
        EXPECT_EQ(GetAgentErrorMessage(704, {{"game_name", "g"}}), c.agent704);
        // The game_name detail is passed but must have no effect, since the generic message uses
        // only the number.
        EXPECT_EQ(GetAgentErrorMessage(1, {{"game_name", "g"}}), c.unknownAgent);
        FreeErrorTables();
    }
}

// Takes one piece away in each block: the agent table, the engine table, the generic text, and
// finally a single byte of the table data. Each lookup left without a source must give an empty
// string and not fail.
TEST_F(ErrorMessagesTest, MissingCategoryOrFallbackText) {
    SyntheticTables tables;
    {
        SCOPED_TRACE("only the engine table: agent messages are empty");
        const ErrorCategory engineOnly[] = {{"BTS", tables.engineBytes}};
        LoadErrorTables("enUS", engineOnly);
        // The agent table is looked for first, and without it the generic engine message is not
        // tried either.
        EXPECT_EQ(GetAgentErrorMessage(704, {}), "");
        EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "en disk");
        FreeErrorTables();
    }
    {
        SCOPED_TRACE("only the agent table: an agent code without text is empty");
        const ErrorCategory agentOnly[] = {{"AGT", tables.agentBytes}};
        LoadErrorTables("enUS", agentOnly);
        EXPECT_EQ(GetAgentErrorMessage(704, {{"game_name", "g"}}), "en game g");
        // The agent table is loaded but has no code 1, and the generic text it would fall back to
        // belongs to the absent engine table.
        EXPECT_EQ(GetAgentErrorMessage(1, {}), "");
        EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
        FreeErrorTables();
    }
    {
        SCOPED_TRACE("an engine table without 1001: codes without text are empty");
        FixtureTable engine;
        engine.codes = {12};
        engine.directory = {{"enUS", 0}};
        engine.blocks = {{"disk"}};
        const std::vector<unsigned char> bytes = BuildFixtureTable(engine);
        // The registry key comes from this entry, not from the category inside the bytes, which
        // this fixture leaves at its default.
        const ErrorCategory categories[] = {{"BTS", bytes}};
        LoadErrorTables("enUS", categories);
        EXPECT_EQ(GetBootstrapperErrorMessage(99, {}), "");
        // Asking for the generic code directly reaches the point where the fallback must stop
        // instead of calling itself again.
        EXPECT_EQ(GetBootstrapperErrorMessage(1001, {}), "");
        FreeErrorTables();
    }
    {
        SCOPED_TRACE("a broken table loads as an empty one");
        // One byte less at the end is enough for the table to be rejected as a whole.
        std::vector<unsigned char> cut(tables.engineBytes.begin(), tables.engineBytes.end() - 1);
        const ErrorCategory categories[] = {{"BTS", cut}};
        LoadErrorTables("enUS", categories);
        // The invalid table is still registered, so a caller that finds one cannot take it as
        // proof that texts exist. Here neither code 12 nor the generic code gives a text, so the
        // message is empty.
        ASSERT_NE(FindErrorTable("BTS"), nullptr);
        EXPECT_FALSE(FindErrorTable("BTS")->IsValid());
        EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
        FreeErrorTables();
    }
}

TEST_F(ErrorMessagesTest, BuiltInCategoryTable) {
    const auto categories = GetErrorCategories();
    // Fatal on a mismatch, because the next two lines index both entries.
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_STREQ(categories[0].code, "AGT");
    EXPECT_STREQ(categories[1].code, "BTS");
    LoadErrorTables("frFR");
    for (const ErrorCategory& category : categories) {
        const LocalizedErrorTable* table = FindErrorTable(category.code);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(table->IsValid());
        // The key used by the registry has to agree with the category written in the table's own
        // bytes.
        EXPECT_EQ(table->GetCategory(), category.code);
        // The first call relies on the current selection and the second names the language, so
        // equal pointers mean that loading selected French.
        EXPECT_EQ(table->GetText(2000), table->GetText(2000, "frFR")) << "French selected";
    }
    EXPECT_EQ(GetErrorTablesLoadLanguage(), "frFR");
}

// Checks that the code text and the message come from the same side, agent or engine. Agent code
// 2421 is 975 in hexadecimal, and 4242 is 1092; the latter has no text, so its AGT code text
// stands beside the generic engine message.
TEST_F(ErrorMessagesTest, ErrorScreenText) {
    LoadErrorTables("enUS");
    struct Case {
        const char* name;
        // Rows built from a subclass are sliced to the base here, so the choice of side has to
        // rest on the stored fields, not on the class.
        BootstrapperException exception;
        const char* codeText;
        const char* message;
    };
    const Case cases[] = {
        {"engine error", BootstrapperException(12), "QXROSVBTS0000000C",
         "Your hard drive is full! Please clear some space and try again."},
        {"engine error with details", BootstrapperException(13, {{"filename", "Quarry.app"}}),
         "QXROSVBTS0000000D",
         "We're trying to patch a file that is currently in use (\"Quarry.app\"). Please try "
         "closing the program and try again. If you see this error again, you may need to "
         "reinstall Ostravel."},
        {"agent error with details", AgentException(2421, {{"game_name", "Quarry"}}),
         "QXROSVAGT00000975",
         "We couldn't find Quarry. Please reinstall it, or point us to its installation folder "
         "in the Settings menu."},
        {"agent error without text", AgentException(4242), "QXROSVAGT00001092",
         "Whoops! Looks like something broke. Error Code: 4242"},
        {"code 1000 with agent code 0 is an engine error", AgentException(0), "QXROSVBTS000003E8",
         kWhoops1000},
        {"fatal native error", NativeException(16), "QXROSVBTS00000010",
         "Please close this program, and run the game launcher directly from your game "
         "directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorScreenText text = GetErrorScreenText(c.exception);
        EXPECT_EQ(text.codeText, c.codeText);
        EXPECT_EQ(text.message, c.message);
    }
}

}  // namespace
}  // namespace Bootstrapper
