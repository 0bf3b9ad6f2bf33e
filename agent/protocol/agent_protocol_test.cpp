/*
 * Checks the built requests in two ways, without any connection. Tables compare method, path and
 * body with the exact text expected, so layout and member order count as well. Other tests send
 * awkward uids through the same functions and read them back, bodies with json::Reader and path
 * segments with Decode, to show that the value survives and adds nothing to the request. The last
 * part does the same for the register body and for the inline instructions that feed it.
 */
#include "agent/protocol/agent_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/json/getters.h"
#include "agent/json/reader.h"
#include "agent/protocol/body_writers.h"

namespace Agent {
namespace {

// Casts any number, so that values without an install type name, such as 2 and -1, can be tried
// too.
InstallType Type(int32_t value) {
    return static_cast<InstallType>(value);
}

// A uid holding a quote, a backslash, a slash, a space and a two-byte UTF-8 letter; as a JSON
// string, and as an encoded path segment.
const std::string kHostile = "a\"b\\c/d \xC3\xA9";
// In pieces because a raw literal shows the JSON escapes as they go out but would not turn \xC3
// into a byte. The slash and the UTF-8 bytes are expected without escaping.
const std::string kHostileJson = R"("a\"b\\c/d )"
                                 "\xC3\xA9"
                                 R"(")";
// Escapes go byte by byte, so the two-byte letter at the end gives two of them, %C3%A9.
const std::string kHostileSegment = "a%22b%5Cc%2Fd%20%C3%A9";

struct RequestCase {
    const char* name;
    // Filled while the table is being built, so all requests exist before the first comparison.
    ProtocolRequest actual;
    std::string method;
    std::string path;
    std::string body;
};

TEST(AgentProtocolTest, EveryRequestHasItsMethodPathAndBody) {
    LocalRequestInfoValues answer;
    answer.gameDir = "/Games/X";
    answer.eulaAccepted = true;
    // The kind picks the member name: the form answer row expects the value under "tome_path".
    answer.tomeKind = kTomeKindPath;
    answer.tomeValue = "/tome";

    // Bodies from json::Writer are expected with tabs, line breaks and " : ", the short ones in
    // their own spacing, so a change of layout shows up here even if the JSON means the same. The
    // poll row keeps a raw space in its address to show that given addresses are not encoded.
    const std::vector<RequestCase> cases = {
        {"probe", MakeProbeRequest(), "GET", "/agent", ""},
        {"shutdown", MakeShutdownRequest(), "DELETE", "/agent", ""},
        {"beta opt-in true", MakeBetaOptInRequest(true), "POST", "/agent",
         "{\n\t\"opt_in_feedback\" : true\n}"},
        {"beta opt-in false", MakeBetaOptInRequest(false), "POST", "/agent",
         "{\n\t\"opt_in_feedback\" : false\n}"},
        {"local request with body", MakeLocalRequest("/x/y", "{}"), "POST", "/x/y", "{}"},
        {"local request without body", MakeLocalRequest("/x/y", ""), "GET", "/x/y", ""},
        {"game list", MakeGameListRequest(), "GET", "/game", ""},
        {"game data by link", MakeGameDataRequest("/game/x?q=1"), "GET", "/game/x?q=1", ""},
        {"install", MakeInstallRequest("/install", "x", "http://p/u", "prod", Type(0), "enUS"),
         "POST", "/install",
         "{\n\t\"uid\" : \"x\",\n\t\"instructions_patch_url\" : \"http://p/u\",\n"
         "\t\"instructions_product\" : \"prod\",\n\t\"instructions_dataset\" : [\n"
         "\t\t\"torrent\",\n\t\t\"mac\",\n\t\t\"x\",\n\t\t\"enUS\"\n\t]\n}"},
        {"install hostile", MakeInstallRequest("/install", kHostile, "u", "p", Type(1), "d"),
         "POST", "/install",
         "{\n\t\"uid\" : " + kHostileJson +
             ",\n\t\"instructions_patch_url\" : \"u\",\n\t\"instructions_product\" : \"p\",\n"
             "\t\"instructions_dataset\" : [\n\t\t\"disk\",\n\t\t\"mac\",\n\t\t" +
             kHostileJson + ",\n\t\t\"d\"\n\t]\n}"},
        {"agent update restart",
         MakeInstallRequest(kAgentPath, kAgentUpdateUid, "u", "p", Type(0), ""), "POST", "/agent",
         "{\n\t\"uid\" : \"corvalen_update_agent\",\n\t\"instructions_patch_url\" : \"u\",\n"
         "\t\"instructions_product\" : \"p\",\n\t\"instructions_dataset\" : [\n"
         "\t\t\"torrent\",\n\t\t\"mac\",\n\t\t\"corvalen_update_agent\",\n\t\t\"\"\n\t]\n}"},
        {"update", MakeUidRequest(kUpdatePath, "x"), "POST", "/update", R"({"uid":"x"})"},
        {"update hostile", MakeUidRequest(kUpdatePath, kHostile), "POST", "/update",
         "{\"uid\":" + kHostileJson + "}"},
        {"version", MakeUidRequest(kVersionPath, "x"), "POST", "/version", R"({"uid":"x"})"},
        {"repair hostile", MakeUidRequest(kRepairPath, kHostile), "POST", "/repair",
         "{\"uid\":" + kHostileJson + "}"},
        {"backfill background", MakeBackfillRequest(kBackfillPath, "x", true), "POST", "/backfill",
         R"({"uid":"x","background_download": true})"},
        {"backfill foreground hostile", MakeBackfillRequest(kBackfillPath, kHostile, false), "POST",
         "/backfill", "{\"uid\":" + kHostileJson + ",\"background_download\": false}"},
        {"backfill resume", MakeBackfillResumeRequest("/ops/7"), "POST", "/ops/7",
         R"({"paused": false})"},
        {"game session bare", MakeGameSessionRequest(kGameSessionPath, "x", {}, "", false), "POST",
         "/gamesession", "{\n\t\"uid\" : \"x\"\n}"},
        {"game session full",
         MakeGameSessionRequest(kGameSessionPath, kHostile, {"-a", "b \"c\""}, "x64", true), "POST",
         "/gamesession",
         "{\n\t\"uid\" : " + kHostileJson +
             ",\n\t\"launch_arguments\" : [\n\t\t\"-a\",\n\t\t\"b \\\"c\\\"\"\n\t],\n"
             "\t\"binary_type\" : \"x64\",\n\t\"run64bit\" : true\n}"},
        {"create shortcut", MakeCreateShortcutRequest(kCreateShortcutPath, "x", "Title"), "POST",
         "/createshortcut", R"({"uid" : "x","title" : "Title"})"},
        {"create shortcut hostile",
         MakeCreateShortcutRequest(kCreateShortcutPath, kHostile, "T\"\\"), "POST",
         "/createshortcut", "{\"uid\" : " + kHostileJson + R"(,"title" : "T\"\\"})"},
        {"uninstall", MakeUninstallRequest("x"), "DELETE", "/game/x", ""},
        {"uninstall hostile", MakeUninstallRequest(kHostile), "DELETE", "/game/" + kHostileSegment,
         ""},
        {"delete install resource", MakeDeleteInstallResourceRequest("x"), "DELETE", "/install/x",
         ""},
        {"delete install resource hostile", MakeDeleteInstallResourceRequest(kHostile), "DELETE",
         "/install/" + kHostileSegment, ""},
        {"poll", MakePollRequest("/ops/1?x=a b"), "GET", "/ops/1?x=a b", ""},
        {"attach", MakePollRequest("/game/x/install"), "GET", "/game/x/install", ""},
        {"stop", MakeStopRequest("/ops/1"), "DELETE", "/ops/1", ""},
        {"stop before a response address", MakeStopRequest("/install"), "DELETE", "/install", ""},
        {"form answer", MakeFormAnswerRequest("/ops/2", answer), "POST", "/ops/2",
         "{\n\t\"game_dir\" : \"/Games/X\",\n\t\"eula\" : true,\n"
         "\t\"tome_path\" : \"/tome\"\n}"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual.method, c.method);
        EXPECT_EQ(c.actual.path, c.path);
        EXPECT_EQ(c.actual.body, c.body);
    }
}

TEST(AgentProtocolTest, GameDataPathIsTheEncodedUidUnderGame) {
    EXPECT_EQ(MakeGameDataPath("quarnvale"), "/game/quarnvale");
    EXPECT_EQ(MakeGameDataPath(kHostile), "/game/" + kHostileSegment);
    // An empty uid still leaves the slash, so the result differs from the game list's "/game".
    EXPECT_EQ(MakeGameDataPath(""), "/game/");
}

// Undoes EncodePathSegment, for the round trip below.
std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters after the sign; a "%" nearer the end is copied as it
        // is. For "%2F" the test is 0 + 2 < 3, which holds.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            // Together with the loop's own step this passes the three characters of the escape.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Shared by the body, path and register tests. The injection row would turn {"uid":"..."} into
// {"uid":"x","evil":"1"} if pasted in without escaping, which is still valid JSON, so parsing
// alone would not notice it. The control bytes row gives its length, 12, which has to follow any
// change to the text.
const std::vector<std::pair<const char*, std::string>> kHostileUids = {
    {"plain", "quarnvale"},
    {"quote", "q\"uid"},
    {"backslash", "back\\slash"},
    {"trailing backslash", "uid\\"},
    {"slash", "a/b/../c"},
    {"space", "a b"},
    {"non-ASCII", "caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC"},
    {"control bytes", std::string("t\tn\nr\rb\bf\fz\x01", 12)},
    {"injection attempt", "x\",\"evil\":\"1"},
    {"percent and query", "100%?a=b#c&d"},
    {"dot", "."},
    {"dot dot", ".."},
    {"empty", ""},
};

TEST(AgentProtocolTest, HostileUidsGiveValidJsonHoldingExactlyTheUid) {
    for (const auto& [name, uid] : kHostileUids) {
        SCOPED_TRACE(name);
        // The uid also stands in for the title, URL, product, dataset, argument and binary type,
        // so those places are tried with the same awkward text.
        const std::vector<ProtocolRequest> requests = {
            MakeUidRequest(kUpdatePath, uid),
            MakeBackfillRequest(kBackfillPath, uid, true),
            MakeCreateShortcutRequest(kCreateShortcutPath, uid, uid),
            MakeInstallRequest(kInstallPath, uid, uid, uid, Type(0), uid),
            MakeGameSessionRequest(kGameSessionPath, uid, {uid}, uid, false),
        };
        for (const ProtocolRequest& request : requests) {
            SCOPED_TRACE(request.path);
            json::Object object;
            // Fatal on failure, since the lookups below need a parsed object.
            ASSERT_NO_THROW(json::Reader::Read(object, request.body)) << request.body;
            std::string read;
            ASSERT_TRUE(json::GetJsonString(object, "uid", read));
            EXPECT_EQ(read, uid);
            EXPECT_FALSE(json::FindJsonMember(object, "evil"));
            // Just the shortcut request has a title, and just the install request a dataset; the
            // conditions let one loop serve all five.
            if (json::GetJsonString(object, "title", read)) {
                EXPECT_EQ(read, uid);
            }
            std::vector<std::string> list;
            if (json::GetJsonStringArray(object, "instructions_dataset", list)) {
                // Fatal because the indexes below rely on it. Entries 0 and 1 are the type name
                // and "mac"; 2 is the uid and 3 the dataset, which is the uid again here.
                ASSERT_EQ(list.size(), 4u);
                EXPECT_EQ(list[2], uid);
                EXPECT_EQ(list[3], uid);
            }
        }
    }
}

TEST(AgentProtocolTest, HostileUidsStayInsideTheirPathSegment) {
    for (const auto& [name, uid] : kHostileUids) {
        SCOPED_TRACE(name);
        for (const ProtocolRequest& request :
             {MakeUninstallRequest(uid), MakeDeleteInstallResourceRequest(uid)}) {
            // Starting at 1 skips the leading slash: in "/game/a%20b" this finds index 5, and the
            // segment is "a%20b". For the empty uid the segment is empty and passes the checks
            // below.
            const size_t slash = request.path.find('/', 1);
            ASSERT_NE(slash, std::string::npos);
            const std::string segment = request.path.substr(slash + 1);
            // A slash would begin another segment, and "?" or "#" would end the path. "%" is left
            // out of the set because the escapes need it.
            EXPECT_EQ(segment.find_first_of("/?# \\\""), std::string::npos);
            for (const char c : segment) {
                // Bytes from 0x80 up fail on either kind of char: negative when signed, above 0x7F
                // when not.
                EXPECT_TRUE(c > 0x20 && c < 0x7F) << "byte " << static_cast<int>(c);
            }
            // Dots are allowed characters, so the two relative steps need checks of their own.
            EXPECT_NE(segment, ".");
            EXPECT_NE(segment, "..");
            EXPECT_EQ(Decode(segment), uid);
        }
    }
}

TEST(AgentProtocolTest, PathSegmentEncoding) {
    // "..." stays as it is because just one or two dots form a relative step. The row with a zero
    // byte passes its length, as the string would otherwise end at that byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"%", "%25"},
        {"?#[]@!$&'()*+,;=:", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
        {"\xFF\x80", "%FF%80"},
        {std::string("\0x", 2), "%00x"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"a.b", "a.b"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(EncodePathSegment(input), expected);
    }
}

TEST(AgentProtocolTest, InstallTypeNames) {
    EXPECT_EQ(InstallTypeName(Type(0)), "torrent");
    EXPECT_EQ(InstallTypeName(Type(1)), "disk");
    // Outside the two-entry table: no text rather than a read past it.
    EXPECT_EQ(InstallTypeName(Type(2)), "");
    // A negative value would slip past a check of the upper bound alone.
    EXPECT_EQ(InstallTypeName(Type(-1)), "");
}

TEST(AgentProtocolTest, ApplyRequestLetsTheDescriptorBorrowTheStoredBody) {
    AgentRequest descriptor;
    std::string storage = "old";
    ApplyRequest(MakeUidRequest(kVersionPath, "x"), &descriptor, &storage);
    EXPECT_EQ(descriptor.method, "POST");
    EXPECT_EQ(descriptor.path, "/version");
    EXPECT_EQ(storage, R"({"uid":"x"})");
    // Compares addresses, not text: the descriptor must point into storage and hold no copy.
    EXPECT_EQ(descriptor.body, storage.data());
    EXPECT_EQ(descriptor.bodyLength, storage.size());

    // The same descriptor is used again on purpose. A request without a body has to clear the
    // pointer and length left by the one before, or the poll would go out with an old body.
    ApplyRequest(MakePollRequest("/ops/1"), &descriptor, &storage);
    EXPECT_EQ(descriptor.method, "GET");
    EXPECT_EQ(descriptor.body, nullptr);
    EXPECT_EQ(descriptor.bodyLength, 0u);
}

TEST(AgentProtocolTest, LongUidsAreNeverCut) {
    // A cut body would no longer be JSON and a cut path would name another product.
    const std::string uid(3000, 'u');
    // The letter "u" needs no escape in JSON or in a path, so the expected text is the uid itself.
    EXPECT_EQ(MakeUidRequest(kUpdatePath, uid).body, "{\"uid\":\"" + uid + "\"}");
    EXPECT_EQ(MakeUninstallRequest(uid).path, "/game/" + uid);
}

// --- register ---------------------------------------------------------------------------------

TEST(RegisterRequestTest, Bodies) {
    struct Case {
        const char* name;
        std::string url;
        std::string text;
        bool includeUid;
        std::string uid;
        std::string body;
    };
    // With an instructions URL the inline text is left out altogether, as the second row shows.
    // Without one, the text is parsed and written again, so compact input comes out tab-indented
    // with its order kept. The uid is added last, and just when includeUid is set.
    const std::vector<Case> cases = {
        {"instructions URL", "http://i/x", "", false, "x",
         "{\n\t\"instructions_url\" : \"http://i/x\"\n}"},
        {"instructions URL with uid", "http://i/x", "{\"ignored\": 1}", true, "x",
         "{\n\t\"instructions_url\" : \"http://i/x\",\n\t\"uid\" : \"x\"\n}"},
        {"inline members keep their order", "", R"({"b": "2", "a": "1"})", false, "x",
         "{\n\t\"b\" : \"2\",\n\t\"a\" : \"1\"\n}"},
        {"the engine's misspelled keys go out as written", "",
         "{\n\t\"install_dir\" : \"/Apps\",\n\t\"instuctions_patch_url\" : \"http://p\",\n"
         "\t\"instruction_product\" : \"QRDS\",\n\t\"primary_locale_hint\" : \"enUS\"\n}",
         true, "client",
         "{\n\t\"install_dir\" : \"/Apps\",\n\t\"instuctions_patch_url\" : \"http://p\",\n"
         "\t\"instruction_product\" : \"QRDS\",\n\t\"primary_locale_hint\" : \"enUS\",\n"
         "\t\"uid\" : \"client\"\n}"},
        {"a uid of the text moves to the end", "", R"({"uid": "old", "a": true})", true, "new",
         "{\n\t\"a\" : true,\n\t\"uid\" : \"new\"\n}"},
        {"hostile uid", "", "{}", true, kHostile, "{\n\t\"uid\" : " + kHostileJson + "\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolRequest request;
        ASSERT_TRUE(
            MakeRegisterRequest(kRegisterPath, c.url, c.text, c.includeUid, c.uid, &request));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/register");
        EXPECT_EQ(request.body, c.body);
    }
}

TEST(RegisterRequestTest, InlineTextThatIsNotAnObjectGivesNoRequest) {
    // The two "inserted unescaped" rows are what pasting values without QuoteJsonString would
    // give; in the second, the backslash escapes the closing quote and the string runs on. The
    // last row, 100000 open brackets, must be refused as ordinary bad input however deep it nests.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"empty", ""},
        {"array", "[1]"},
        {"string", "\"x\""},
        {"unterminated", "{\"a\": 1"},
        {"trailing text", "{\"a\": 1} x"},
        {"bad escape", R"({"a": "\q"})"},
        {"a quote inserted unescaped", R"({ "instructions_patch_url" : "a"b" })"},
        {"a backslash inserted unescaped", R"({ "install_dir" : "C:\" })"},
        {"control byte in a string", std::string("{\"a\": \"\x01\"}")},
        {"deep nesting", std::string(100000, '[')},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        // Marker values, to show that a failed call leaves the caller's request alone.
        ProtocolRequest request{"unchanged", "unchanged", "unchanged"};
        EXPECT_FALSE(MakeRegisterRequest(kRegisterPath, "", text, true, "x", &request));
        EXPECT_EQ(request.method, "unchanged");
        std::string body = "stale";
        // The writer below behaves differently from MakeRegisterRequest: on failure it empties its
        // output, so the stale text must be gone.
        EXPECT_FALSE(WriteRegisterBody("", text, true, "x", body));
        EXPECT_EQ(body, "");
    }
}

TEST(RegisterInstructionsTest, MembersAndFolder) {
    struct Case {
        const char* name;
        std::string product, url, locale, region, folder;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no patch URL: nothing", "p", "", "enUS", "EU", "/f", ""},
        {"patch URL alone", "", "http://p", "", "", "",
         R"({ "instructions_patch_url" : "http://p" })"},
        {"every member", "prod", "http://p", "deDE", "EU", "/Apps/Ostravel",
         R"({ "instructions_patch_url" : "http://p", "instructions_product" : "prod", )"
         R"("primary_locale_hint" : "deDE", "patch_region_hint" : "EU", )"
         R"("install_dir" : "/Apps/Ostravel" })"},
        {"folder with backslashes and a final one", "", "u", "", "", "C:\\Games\\Ostravel\\",
         R"({ "instructions_patch_url" : "u", "install_dir" : "C:/Games/Ostravel" })"},
        {"folder with a final slash", "", "u", "", "", "/a/b/",
         R"({ "instructions_patch_url" : "u", "install_dir" : "/a/b" })"},
        {"quotes are escaped", "p\"q", "u\"", "", "", "/a\"b",
         R"({ "instructions_patch_url" : "u\"", "instructions_product" : "p\"q", )"
         R"("install_dir" : "/a\"b" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            MakeRegisterInstructions(c.product, c.url, c.locale, c.region, c.folder);
        EXPECT_EQ(text, c.text);
        // The row without a patch URL has nothing to parse.
        if (text.empty())
            continue;
        // The text was compared above; parsing it also shows that the expected text itself is
        // valid JSON.
        json::Object object;
        ASSERT_NO_THROW(json::Reader::Read(object, text));
        std::string read;
        EXPECT_TRUE(json::GetJsonString(object, "instructions_patch_url", read));
        EXPECT_EQ(read, c.url);
    }
}

TEST(RegisterInstructionsTest, HostileValuesRoundTripThroughTheRegisterBody) {
    for (const auto& [name, value] : kHostileUids) {
        // An empty patch URL gives no instructions at all, so there would be no body to read back.
        if (std::string(value).empty())
            continue;
        SCOPED_TRACE(name);
        // The folder stays a plain "/f" because its separators are rewritten, so a value with a
        // backslash would not come back unchanged.
        const std::string text = MakeRegisterInstructions(value, value, value, value, "/f");
        std::string body;
        ASSERT_TRUE(WriteRegisterBody("", text, true, value, body)) << text;
        json::Object object;
        ASSERT_NO_THROW(json::Reader::Read(object, body)) << body;
        for (const char* key : {"instructions_patch_url", "instructions_product",
                                "primary_locale_hint", "patch_region_hint", "uid"}) {
            std::string read;
            ASSERT_TRUE(json::GetJsonString(object, key, read)) << key;
            EXPECT_EQ(read, value) << key;
        }
        // The five keys read above and "install_dir". A value that broke out of its string, like
        // the injection row, would add to this number.
        EXPECT_EQ(object.size(), 6u);
    }
}

}  // namespace
}  // namespace Agent
