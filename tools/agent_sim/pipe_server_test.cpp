/*
 * Checks the pipe message helpers byte for byte, then the socket paths a PipeServer makes. The
 * message tests need no server; the last test calls Listen and Stop but not Start, so no request
 * is served and the handler and host are mere fillers.
 */
#include "tools/agent_sim/pipe_server.h"

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace AgentSim {
namespace {

// A byte string from a literal that may hold NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // The explicit length keeps embedded NULs, and N - 1 leaves out the literal's own terminator:
    // Bytes("GET") holds 3 bytes.
    return std::string(text, N - 1);
}

TEST(PipeMessageTest, RequestPayloads) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        const char* method;
        const char* target;
        HeaderList headers;
        std::string body;
    } cases[] = {
        {"request with headers and body",
         Bytes("POST\0/install\0Authorization:t k\npid:7\n\0{\"a\":1}\0"),
         true,
         "POST",
         "/install",
         {{"Authorization", "t k"}, {"pid", "7"}},
         "{\"a\":1}"},
        {"no headers, no body", Bytes("GET\0/game\0\0\0"), true, "GET", "/game", {}, ""},
        {"body holding NUL bytes",
         Bytes("POST\0/x\0\0a\0b\0"),
         true,
         "POST",
         "/x",
         {},
         Bytes("a\0b")},
        {"no closing NUL", Bytes("GET\0/x\0\0body"), true, "GET", "/x", {}, "body"},
        {"value holding a colon",
         Bytes("GET\0/x\0a:b:c\n\0\0"),
         true,
         "GET",
         "/x",
         {{"a", "b:c"}},
         ""},
        {"empty", "", false, "", "", {}, ""},
        {"method only", Bytes("GET"), false, "", "", {}, ""},
        {"no path", Bytes("GET\0\0\0\0"), false, "", "", {}, ""},
        {"no header end", Bytes("GET\0/x\0a:b"), false, "", "", {}, ""},
        {"header without colon", Bytes("GET\0/x\0junk\n\0\0"), false, "", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        ASSERT_EQ(ParsePipeRequest(c.payload, &request), c.ok);
        // The fields are not compared after a refusal, because the parser may have set some of
        // them by then: "header without colon" fails only after GET and /x were stored.
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.body, c.body);
    }
}

TEST(PipeMessageTest, ReplyPayloadsAndFrames) {
    // 200 is 0xc8 and 404 is 0x194, so their low bytes c8 and 94 come first. 70000 is 0x11170,
    // which gives 70 11 01 00 and shows that the third length byte is carried too.
    EXPECT_EQ(MakePipeReply(200, "{}", true), Bytes("\xc8\0\0\0{}\0"));
    EXPECT_EQ(MakePipeReply(404, "", false), Bytes("\x94\x01\0\0"));
    EXPECT_EQ(MakePipeReply(-1, "", false), Bytes("\xff\xff\xff\xff"));
    EXPECT_EQ(MakeFrame("abc"), Bytes("\x03\0\0\0abc"));
    EXPECT_EQ(MakeFrame(std::string(70000, 'x')).substr(0, 4), Bytes("\x70\x11\x01\0"));
}

class NullHost : public TransportHost {
public:
    bool Delay(uint32_t, int) override { return true; }
    void Crash(int) override {}
    void Shutdown() override {}
};

TEST(PipeServerTest, NamesCutToTheSamePathShareOneSocket) {
    ostv::testing::TempFolder root("ostv-sim");
    ASSERT_TRUE(root.ok());
    const std::string& folder = root.path();
    // Longer than a pipe path may be, and alike up to the cut.
    const std::string bundle = folder + "/" + std::string(100, 'a') + "/Agent.app";
    // Declared before the server, so it is destroyed after it, as PipeServer requires of its host.
    NullHost host;
    PipeServer server(
        &host, [](Request&) { return Reply{}; }, true);
    std::string error;
    // The cut at 103 characters falls no later than the end of the run of 'a' when the folder's
    // path has two characters or more. Both names then lose their different endings, and the
    // socket lies directly in the temporary folder, so the long directory need not exist.
    ASSERT_TRUE(server.Listen({bundle + ".1120.pipe", bundle + ".pipe"}, &error)) << error;
    ASSERT_EQ(server.names().size(), 1u);
    EXPECT_EQ(server.names()[0].size(), 103u);
    server.Stop();
}

}  // namespace
}  // namespace AgentSim
