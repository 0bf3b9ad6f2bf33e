/*
 * Runs the settings parser against documents held in memory and checks both what it leaves in the
 * record and what it logs. A test sets the fake source's text, game option and resource names,
 * calls Settings::Instance, directly or through SettingsReader, and then compares fields, messages
 * and the number of reads. The record, the source pointer, the reader and the log sinks are shared
 * by the whole process, so the fixture resets them around each test, and ParseFresh resets the
 * record and the log between the cases of a table. The source must be filled before the first call
 * that parses.
 */
#include "bootstrapper/settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings_reader.h"

namespace Bootstrapper {
namespace {

using ostv::log::Entry;

// A bundle as the settings see it.
class FakeSource : public SettingsSource {
public:
    bool ReadSettingsResource(std::string& text) override {
        // Counted before the check, so an attempt on a missing resource counts as a read too.
        ++reads;
        if (!resource)
            return false;
        text = *resource;
        return true;
    }
    bool HasJsonResource(const std::string& name) override { return jsonResources.count(name) > 0; }
    std::string GetGameOption() override { return game; }

    std::optional<std::string> resource;
    std::set<std::string> jsonResources;
    std::string game;
    std::atomic<int> reads{0};
};

// The four required keys with values naming `tag`.
std::string Required(const std::string& tag) {
    // Leaves out the braces so that callers can wrap the members and append more after a comma.
    // Required("osv") gives "osv Setup", "osv", "osv_S" and "osv_C", so any one value tells which
    // entry was chosen.
    return "\"BaseSetupName\": \"" + tag + " Setup\", \"ProductUid\": \"" + tag +
           "\", \"SetupProductCode\": \"" + tag + "_S\", \"ClientProductCode\": \"" + tag + "_C\"";
}

// Gives each test an unparsed record that reads from source_, and a sink that collects what the
// parse logs. Success and failure are judged from the log, since Instance returns the record in
// both cases.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        sink_ = new ostv::log::testing::CaptureSink;
        ostv::log::AddSink(sink_);
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(&source_);
        SettingsReader::ReleaseInstance();
    }
    void TearDown() override {
        SettingsReader::ReleaseInstance();
        // source_ is destroyed with the fixture, so the settings must let go of it before then.
        Settings::SetSourceForTesting(nullptr);
        Settings::ResetForTesting();
        ostv::log::testing::ResetLogging();
    }

    // The messages logged on the source "Main" at `level`, in order.
    std::vector<std::string> Messages(int level) const {
        std::vector<std::string> messages;
        for (const Entry& entry : sink_->Entries()) {
            if (entry.source == "Main" && entry.level == level)
                messages.push_back(entry.message);
        }
        return messages;
    }
    int Count(int level, const std::string& message) const {
        int count = 0;
        for (const std::string& m : Messages(level))
            count += m == message ? 1 : 0;
        return count;
    }
    // Looks at everything captured since the sink was installed. After a bad parse followed by a
    // good one, Succeeded and Failed are both true, which is why the tables of cases go through
    // ParseFresh.
    bool Succeeded() const {
        return Count(ostv::log::LEVEL_INFO, "Successfully initialized settings") > 0;
    }
    // Searches for this one message and not for any error: a parse can log "No required UID
    // specified for settings" at the same level and still succeed.
    bool Failed() const { return Count(ostv::log::LEVEL_ERROR, "Failed to parse settings") > 0; }

    // Resets everything and parses `json` with the `game` option.
    const Settings& ParseFresh(const std::string& json, const std::string& game = "") {
        // The record is cleared first, or Instance would return the result of an earlier
        // successful case without reading the new document.
        Settings::ResetForTesting();
        ostv::log::testing::ResetLogging();
        sink_ = new ostv::log::testing::CaptureSink;
        ostv::log::AddSink(sink_);
        source_.resource = json;
        source_.game = game;
        return Settings::Instance();
    }

    FakeSource source_;
    ostv::log::testing::CaptureSink* sink_ = nullptr;  // owned by the log registry
};

TEST_F(SettingsTest, ReadsEveryKey) {
    source_.resource = R"({
        "DefaultLocale": "deDE", "DefaultRegion": "EU", "DetermineLocaleType": "zuq",
        "HasLocaleSpecificUid": true, "IsCalyxorTool": true, "IsLauncher": true,
        "BaseSetupName": "Ostravel Setup", "ProductUid": "quarnvale",
        "SetupProductCode": "OSVS", "ClientProductCode": "OSV",
        "resource_map": {"logo": "logo_osv", "title": "Title_OSV"},
        "launch_options": {"zeta": "Launch_Z", "alpha": "Launch_A", "mid": "Launch_M"},
        "PatchHostSuffix": ".patch.localhost", "GeoIpHost": "127.0.0.1",
        "RedirectHost": "127.0.0.1", "BiCollectionHost": "127.0.0.1",
        "MpCollectionHost": "127.0.0.1",
        "ArchiveSignatureModulus": "a1b2", "ArchiveSignatureExponent": "010001"
    })";
    source_.jsonResources = {"screen.interstitial"};
    const Settings& s = Settings::Instance();
    EXPECT_TRUE(Succeeded());
    EXPECT_FALSE(Failed());
    EXPECT_EQ(Messages(ostv::log::LEVEL_INFO).front(), "Initializing settings");

    EXPECT_EQ(s.DefaultLocale, "deDE");
    EXPECT_EQ(s.DefaultRegion, "EU");
    EXPECT_EQ(s.DetermineLocaleType, "zuq");
    EXPECT_TRUE(s.HasLocaleSpecificUid);
    EXPECT_TRUE(s.IsCalyxorTool);
    EXPECT_TRUE(s.IsLauncher);
    EXPECT_FALSE(s.usesGameMap);
    EXPECT_TRUE(s.hasInterstitial);
    EXPECT_EQ(s.BaseSetupName, "Ostravel Setup");
    EXPECT_EQ(s.ProductUid, "quarnvale");
    EXPECT_EQ(s.SetupProductCode, "OSVS");
    EXPECT_EQ(s.ClientProductCode, "OSV");
    EXPECT_EQ(s.resource_map.size(), 2u);
    EXPECT_EQ(s.resource_map.at("logo"), "logo_osv");
    // Key order, not document order.
    std::vector<std::string> keys;
    for (const auto& [key, id] : s.launch_options)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_EQ(s.PatchHostSuffix, ".patch.localhost");
    EXPECT_EQ(s.GeoIpHost, "127.0.0.1");
    EXPECT_EQ(s.RedirectHost, "127.0.0.1");
    EXPECT_EQ(s.BiCollectionHost, "127.0.0.1");
    EXPECT_EQ(s.MpCollectionHost, "127.0.0.1");
    EXPECT_EQ(s.ArchiveSignatureModulus, "a1b2");
    EXPECT_EQ(s.ArchiveSignatureExponent, "010001");

    // Parsed once: later calls answer from the record.
    Settings::Instance();
    EXPECT_EQ(source_.reads.load(), 1);
    EXPECT_EQ(Count(ostv::log::LEVEL_INFO, "Initializing settings"), 1);
}

// The option's last underscore and what follows it are dropped, and the rest names the entry:
// "wow_enUS" picks "wow" and "wow_classic_deDE" picks "wow_classic". "wow_classic" alone is cut
// the same way and picks "wow", so a uid with an underscore needs a language after it. "zq9"
// stands first although it sorts last, which tells document order from key order.
TEST_F(SettingsTest, GameMapChoosesItsEntry) {
    const std::string document = "{" + Required("top") +
                                 ", \"game_map\": {"
                                 "\"zq9\": {" +
                                 Required("zq9") +
                                 "},"
                                 "\"wow\": {" +
                                 Required("wow") +
                                 ", \"IsLauncher\": true},"
                                 "\"wow_classic\": {" +
                                 Required("wow_classic") +
                                 "}"
                                 "}}";
    struct Case {
        const char* name;
        const char* game;
        bool ok;
        const char* productUid;  // "" when nothing was filled
        bool noUidLine;
    };
    const Case cases[] = {
        {"plain uid", "wow", true, "wow", false},
        {"uid and language", "wow_enUS", true, "wow", false},
        {"uid holding an underscore loses its last part", "wow_classic_deDE", true, "wow_classic",
         false},
        {"uid holding an underscore, no language", "wow_classic", true, "wow", false},
        {"no option takes the first entry in document order", "", true, "zq9", true},
        {"unknown uid", "diablo", false, "", false},
        {"language alone", "_enUS", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings& s = ParseFresh(document, c.game);
        EXPECT_TRUE(s.usesGameMap);  // also when the chosen entry is missing
        EXPECT_EQ(Succeeded(), c.ok);
        EXPECT_EQ(Failed(), !c.ok);
        EXPECT_EQ(s.ProductUid, c.productUid);  // the top-level keys are never read
        // Only an empty option logs this line. "_enUS" leaves an empty uid but still counts as an
        // option, so it fails as an unknown entry does instead of taking the first one.
        EXPECT_EQ(Count(ostv::log::LEVEL_ERROR, "No required UID specified for settings"),
                  c.noUidLine ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(s.SetupProductCode, std::string(c.productUid) + "_S");
        }
    }
    ParseFresh(document, "wow_enUS");
    EXPECT_TRUE(Settings::Instance().IsLauncher);
}

// A chosen entry may hold a game map of its own, and the choice is made again there with the same
// option: "a_enUS" takes "a" at both levels. Without an option the first entry wins each time, so
// "x" and then "y" give the product uid "y", and "z" is passed over. An empty game map has no
// entry to take and fails with or without an option.
TEST_F(SettingsTest, NestedAndEmptyGameMaps) {
    struct Case {
        const char* name;
        std::string document;
        const char* game;
        bool ok;
        const char* productUid;
    };
    const Case cases[] = {
        {"nested game map",
         "{\"game_map\": {\"a\": {\"game_map\": {\"a\": {" + Required("inner") + "}}}}}", "a_enUS",
         true, "inner"},
        {"nested without option",
         "{\"game_map\": {\"x\": {\"game_map\": {\"y\": {" + Required("y") + "}, \"z\": {" +
             Required("z") + "}}}}}",
         "", true, "y"},
        {"empty game map without option", "{\"game_map\": {}}", "", false, ""},
        {"empty game map with option", "{\"game_map\": {}}", "a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings& s = ParseFresh(c.document, c.game);
        EXPECT_EQ(Succeeded(), c.ok);
        EXPECT_EQ(Failed(), !c.ok);
        EXPECT_TRUE(s.usesGameMap);
        EXPECT_EQ(s.ProductUid, c.productUid);
    }
}

// One missing required key does not stop the parse: each missing one is reported in its own line
// and the other members are still filled, but the parse as a whole counts as failed.
TEST_F(SettingsTest, MissingRequiredKeys) {
    source_.resource = R"({"BaseSetupName": "Setup", "SetupProductCode": "S",
                           "DefaultLocale": "frFR", "IsLauncher": true,
                           "resource_map": {"a": "1"}})";
    const Settings& s = Settings::Instance();
    EXPECT_EQ(Messages(ostv::log::LEVEL_INFO),
              (std::vector<std::string>{"Initializing settings", "Missing Setting: ProductUid",
                                        "Missing Setting: ClientProductCode"}));
    EXPECT_EQ(Messages(ostv::log::LEVEL_ERROR),
              (std::vector<std::string>{"Failed to parse settings"}));
    // The rest is still read.
    EXPECT_EQ(s.BaseSetupName, "Setup");
    EXPECT_EQ(s.SetupProductCode, "S");
    EXPECT_EQ(s.DefaultLocale, "frFR");
    EXPECT_TRUE(s.IsLauncher);

    // Not marked initialised: the next call reads and parses again, and logs again. A record
    // so filled names no product to go on with.
    EXPECT_FALSE(Settings::IsUsable());
    // One read comes from Instance and one from IsUsable, which parses by itself when no parse has
    // succeeded.
    EXPECT_EQ(source_.reads.load(), 2);
    EXPECT_EQ(Count(ostv::log::LEVEL_INFO, "Missing Setting: ProductUid"), 2);
    EXPECT_EQ(Count(ostv::log::LEVEL_ERROR, "Failed to parse settings"), 2);

    // A later good parse keeps what the failed ones filled (maps keep their entries, flags stay).
    source_.resource = "{" + Required("osv") + "}";
    // This parse finds all four required keys and is the third read. It succeeds, so the Instance
    // call at the end of the test adds no read.
    EXPECT_TRUE(Settings::IsUsable());
    EXPECT_TRUE(Succeeded());
    // `s` was taken before this parse: the record is filled in place, and the old reference shows
    // the new values.
    EXPECT_EQ(s.ProductUid, "osv");
    EXPECT_EQ(s.DefaultLocale, "frFR");
    EXPECT_TRUE(s.IsLauncher);
    EXPECT_EQ(s.resource_map.at("a"), "1");
    Settings::Instance();
    EXPECT_EQ(source_.reads.load(), 3);
}

// Shows what a value of the wrong kind does. An optional text or flag is ignored and keeps its
// default, a required text counts as missing, and a wrong resource_map or launch_options fails the
// parse without a "Missing Setting" line.
TEST_F(SettingsTest, KindsOfMembers) {
    struct Case {
        const char* name;
        std::string document;
        bool ok;
        const char* missing;  // the "Missing Setting: " key expected, or null
    };
    const std::string req = Required("osv");
    const Case cases[] = {
        {"flag given as a string is ignored", "{" + req + ", \"IsLauncher\": \"true\"}", true,
         nullptr},
        {"flag given as a number is ignored", "{" + req + ", \"IsCalyxorTool\": 1}", true, nullptr},
        {"optional text of another kind is ignored", "{" + req + ", \"DefaultLocale\": 5}", true,
         nullptr},
        {"null optional text is ignored", "{" + req + ", \"DefaultRegion\": null}", true, nullptr},
        {"required text given as a number",
         R"({"BaseSetupName": 5, "ProductUid": "p", "SetupProductCode": "s",
             "ClientProductCode": "c"})",
         false, "BaseSetupName"},
        {"required text given as an object",
         R"({"BaseSetupName": "b", "ProductUid": {}, "SetupProductCode": "s",
             "ClientProductCode": "c"})",
         false, "ProductUid"},
        {"resource map holding a number",
         "{" + req + ", \"resource_map\": {\"a\": \"x\", \"b\": 1}}", false, nullptr},
        {"resource map that is an array", "{" + req + ", \"resource_map\": [\"a\"]}", false,
         nullptr},
        {"launch options that are a text", "{" + req + ", \"launch_options\": \"x\"}", false,
         nullptr},
        {"launch option holding null", "{" + req + ", \"launch_options\": {\"a\": null}}", false,
         nullptr},
        {"game map that is an array", "{\"game_map\": [{" + req + "}]}", false, nullptr},
        {"game map entry that is a text", "{\"game_map\": {\"osv\": \"" + req + "\"}}", false,
         nullptr},
        {"top level that is an array", "[{" + req + "}]", false, nullptr},
        {"top level that is a text", "\"settings\"", false, nullptr},
        {"null document", "null", false, nullptr},
        {"syntax error", "{" + req + ",}", false, nullptr},
        {"cut short", "{" + req, false, nullptr},
        {"empty resource", "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings& s = ParseFresh(c.document, "osv");
        EXPECT_EQ(Succeeded(), c.ok);
        EXPECT_EQ(Failed(), !c.ok);
        EXPECT_FALSE(s.IsLauncher);
        EXPECT_FALSE(s.IsCalyxorTool);
        EXPECT_EQ(s.DefaultLocale, "");
        std::vector<std::string> missing;
        for (const std::string& m : Messages(ostv::log::LEVEL_INFO)) {
            if (m.rfind("Missing Setting: ", 0) == 0)
                missing.push_back(m);
        }
        if (c.missing != nullptr) {
            EXPECT_EQ(missing,
                      std::vector<std::string>{std::string("Missing Setting: ") + c.missing});
        } else {
            EXPECT_TRUE(missing.empty());
        }
    }
}

// `levels` game maps, each holding one entry "a"; the innermost entry holds the required keys
// and `inner` after them.
std::string NestedGameMaps(int levels, const std::string& inner = "") {
    // One level gives {"game_map": {"a": {...}}}. Each level opens two objects, the outer one and
    // the map, and so needs two closing braces. `inner` has to start with a comma, since it
    // follows the required members directly.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "{\"game_map\": {\"a\": ";
    text += "{" + Required("deep") + inner + "}";
    for (int i = 0; i < levels; ++i)
        text += "}}";
    return text;
}

TEST_F(SettingsTest, NestingBeyondTheLimitFailsLikeAnyMalformedText) {
    struct Case {
        const char* name;
        std::string document;
        bool ok;
    };
    // With n game maps the innermost entry is at depth 2n + 1.
    const int levels = (kMaxSettingsDepth - 2) / 2;
    // Holds for an even limit only. With 11 the division would still give 4, the object inside the
    // entry would stay at depth 10, and the first case would no longer touch the limit.
    ASSERT_EQ(2 * levels + 2, kMaxSettingsDepth);
    const Case cases[] = {
        {"at the limit", NestedGameMaps(levels, ", \"resource_map\": {}"), true},
        {"one level beyond", NestedGameMaps(levels, ", \"resource_map\": {\"x\": []}"), false},
        {"a hundred thousand game maps", NestedGameMaps(100000), false},
        {"arrays far beyond",
         "{" + Required("deep") + ", \"x\": " + std::string(200000, '[') +
             std::string(200000, ']') + "}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings& s = ParseFresh(c.document, "");
        EXPECT_EQ(Succeeded(), c.ok);
        EXPECT_EQ(Failed(), !c.ok);
        EXPECT_EQ(Count(ostv::log::LEVEL_INFO, "Initializing settings"), 1);
        // The required keys come before the too deep value in the text, yet the product uid stays
        // empty when the parse fails.
        EXPECT_EQ(s.ProductUid, c.ok ? "deep" : "");
    }
}

// The second "first" replaces the value of the earlier one but keeps its place, so it is still
// ahead of "second" and is the one taken. Inside it ProductUid is named twice, "late" and then
// "later", and the last wins. "early" is gone with the replaced value.
TEST_F(SettingsTest, RepeatedNamesKeepTheirPlaceAndTakeTheLastValue) {
    // Enough map entries for names to be looked up through a table, and a game map whose
    // first entry, named twice, decides without a `game` option.
    std::string names;
    for (int i = 0; i < 40; ++i)
        names += "\"n" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\", ";
    const std::string document =
        "{\"game_map\": {\"first\": {\"ProductUid\": \"early\"}, "
        "\"second\": {" +
        Required("second") + "}, \"first\": {" + Required("late") +
        ", \"ProductUid\": \"later\", " + "\"resource_map\": {" + names + "\"n3\": \"again\", " +
        "\"n39\": \"last\"}}}}";
    const Settings& s = ParseFresh(document, "");
    EXPECT_TRUE(Succeeded());
    EXPECT_EQ(s.ProductUid, "later");
    EXPECT_EQ(s.BaseSetupName, "late Setup");
    // The map has 42 members with 40 different names: the two repeats overwrite "v3" and "v39" and
    // add no entry.
    EXPECT_EQ(s.resource_map.size(), 40u);
    EXPECT_EQ(s.resource_map.at("n3"), "again");
    EXPECT_EQ(s.resource_map.at("n39"), "last");
    EXPECT_EQ(s.resource_map.at("n20"), "v20");
}

// With no resource to read, the record stays empty but can still be asked: texts are empty, flags
// are false, and GetSetupAppName returns just its suffix.
TEST_F(SettingsTest, MissingResource) {
    source_.resource.reset();
    const Settings& s = Settings::Instance();
    EXPECT_TRUE(Failed());
    EXPECT_FALSE(Settings::IsUsable());
    EXPECT_EQ(s.ProductUid, "");
    SettingsReader* reader = SettingsReader::Instance();
    EXPECT_EQ(reader->GetProductUid(), "");
    EXPECT_EQ(reader->GetSetupAppName(), ".app");
    EXPECT_FALSE(reader->IsCalyxorTool());
    EXPECT_FALSE(reader->IsInterstitialEnabled());
    std::string out = "unchanged";
    EXPECT_FALSE(reader->GetResourceName("logo", out));
    EXPECT_EQ(out, "unchanged");
}

TEST_F(SettingsTest, Reader) {
    source_.resource = "{" + Required("osv") +
                       R"(, "HasLocaleSpecificUid": true, "IsCalyxorTool": true,
                          "resource_map": {"logo": "logo_osv", "empty": ""}})";
    SettingsReader* reader = SettingsReader::Instance();
    EXPECT_EQ(SettingsReader::Instance(), reader);
    EXPECT_EQ(reader->GetProductUid(), "osv");
    EXPECT_EQ(reader->GetSetupProductCode(), "osv_S");
    EXPECT_EQ(reader->GetSetupAppName(), "osv Setup.app");
    EXPECT_TRUE(reader->HasLocaleSpecificUid());
    EXPECT_TRUE(reader->IsCalyxorTool());
    EXPECT_FALSE(reader->IsInterstitialEnabled());

    struct Case {
        const char* key;
        bool found;
        const char* out;
    };
    // "empty" is found although its name is an empty text, so only the return value tells a hit
    // from a miss. Keys are matched exactly, which is why "LOGO" does not find "logo".
    const Case cases[] = {
        {"logo", true, "logo_osv"},
        {"empty", true, ""},
        {"LOGO", false, "before"},
        {"", false, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string out = "before";
        EXPECT_EQ(reader->GetResourceName(c.key, out), c.found);
        EXPECT_EQ(out, c.out);
        std::string inPlace = c.key;
        EXPECT_EQ(reader->GetResourceName(inPlace), c.found);
        EXPECT_EQ(inPlace, c.found ? c.out : c.key);
    }

    // A released reader is made again on the next call.
    SettingsReader::ReleaseInstance();
    SettingsReader::ReleaseInstance();
    EXPECT_EQ(SettingsReader::Instance()->GetProductUid(), "osv");
}

// After a failed first parse, callers on several threads parse again at once; the parses are
// serialised and the record stays whole.
TEST_F(SettingsTest, ConcurrentReparsing) {
    // ProductUid and ClientProductCode are absent, so no parse succeeds and each
    // Settings::Instance call parses again.
    source_.resource = R"({"BaseSetupName": "Setup", "SetupProductCode": "S",
                           "resource_map": {"a": "1"}, "launch_options": {"x": "X"}})";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                const Settings& s = Settings::Instance();
                EXPECT_EQ(s.BaseSetupName, "Setup");
                EXPECT_EQ(s.resource_map.at("a"), "1");
                EXPECT_EQ(SettingsReader::Instance()->GetSetupAppName(), "Setup.app");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // That makes 200 reads: 4 threads, 25 rounds, and two parses in a round, one from
    // Settings::Instance and one from GetSetupAppName. SettingsReader::Instance itself reads
    // nothing.
    EXPECT_EQ(source_.reads.load(), 4 * 25 * 2);
}

// The program's own settings resource parses and names only loopback stand-ins.
TEST_F(SettingsTest, ShippedResource) {
    std::ifstream in(std::string(OSTV_SOURCE_DIR) + "/resources/Settings.json", std::ios::binary);
    ASSERT_TRUE(in.good());
    source_.resource = std::string(std::istreambuf_iterator<char>(in), {});
    const Settings& s = Settings::Instance();
    EXPECT_TRUE(Succeeded());
    EXPECT_FALSE(s.usesGameMap);
    EXPECT_FALSE(s.BaseSetupName.empty());
    EXPECT_FALSE(s.ProductUid.empty());
    // Downloaded archives are checked with the built-in key.
    EXPECT_EQ(s.ArchiveSignatureModulus, "");
    EXPECT_EQ(s.ArchiveSignatureExponent, "");
    for (const std::string* host : {&s.GeoIpHost, &s.RedirectHost, &s.BiCollectionHost}) {
        EXPECT_EQ(*host, "127.0.0.1");
    }
    // The measurement protocol's host may carry a port: the run's one analytics recorder.
    EXPECT_TRUE(std::regex_match(s.MpCollectionHost, std::regex(R"(127\.0\.0\.1(:[0-9]+)?)")))
        << s.MpCollectionHost;
    // The patch host is "<region><suffix>": a name under "localhost", which resolves to the
    // loopback interface only.
    const std::string suffix = ".localhost";
    // Stops the test when the text is shorter than the 10 characters of ".localhost"; the unsigned
    // subtraction below would otherwise wrap round and substr would throw.
    ASSERT_GE(s.PatchHostSuffix.size(), suffix.size());
    EXPECT_EQ(s.PatchHostSuffix.substr(s.PatchHostSuffix.size() - suffix.size()), suffix);
    // The region is put straight before the suffix, so the dot must come with it: "eu" and
    // ".patch.localhost" join to "eu.patch.localhost".
    EXPECT_EQ(s.PatchHostSuffix.front(), '.');
}

}  // namespace
}  // namespace Bootstrapper
