#include "agent/connection/agent_transport.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/client_dispatcher.h"
#include "agent/connection/request_key.h"
#include "agent/connection/stop_signal.h"
#include "agent/testing/loopback_peer.h"
#include "core/hash/fnv.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using ostv::testing::ScopedEnv;
using ostv::testing::TempFolder;
using Testing::ClosedPort;
using Testing::HttpPeer;
using Testing::PeerReply;
using Testing::PeerRequest;
using Testing::PipePayload;
using Testing::PipePeer;

AgentRequest HttpRequest(int port, const std::string& method, const std::string& path) {
    AgentRequest request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(port);
    request.headers["pid"] = "321";
    request.headers["Authorization"] = "token-1";
    return request;
}

TEST(RequestDescriptorTest, ResetUrlAndPipeNameChoice) {
    AgentRequest request;
    request.method = "GET";
    request.path = "/game?x=1";
    EXPECT_EQ(GetRequestURL(&request), "/game?x=1");  // no host: the path is the URL
    request.host = "127.0.0.1";
    request.port = 1120;
    EXPECT_EQ(GetRequestURL(&request), "http://127.0.0.1:1120/game?x=1");
    request.path = "/other";
    EXPECT_EQ(GetRequestURL(&request), "http://127.0.0.1:1120/game?x=1");  // made once

    request.firstPipeName = "first";
    request.secondPipeName = "second";
    EXPECT_EQ(SelectPipeName(&request, false), "first");
    EXPECT_EQ(SelectPipeName(&request, true), "second");
    EXPECT_EQ(SelectPipeName(&request, false), "second");
    EXPECT_EQ(SelectPipeName(&request, true), "first");

    std::string body = "x";
    request.SetBody(body);
    request.headers["a"] = "b";
    request.transportMode = 3;
    ResetRequest(&request);
    EXPECT_TRUE(request.method.empty());
    EXPECT_TRUE(request.path.empty());
    EXPECT_FALSE(request.host.has_value());
    EXPECT_EQ(request.port, 0);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(request.body, nullptr);
    EXPECT_EQ(request.bodyLength, 0u);
    EXPECT_TRUE(request.firstPipeName.empty());
    EXPECT_EQ(request.transportMode, 0);
    EXPECT_TRUE(request.url.empty());
    EXPECT_FALSE(request.secondPipeChosen);
}

TEST(CurlTransportTest, SendsMethodPathHeadersAndBodyExactly) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET without body", "GET", "/agent", ""},
        {"POST with body", "POST", "/install", "{\n\t\"uid\" : \"x\"\n}"},
        {"DELETE with a body keeps both", "DELETE", "/game/x", "{\"a\":1}"},
        {"a query stays in the path", "GET", "/game/x?y=z&w=1", ""},
        {"a body with NUL bytes goes by length", "POST", "/bin", std::string("a\0b\0", 4)},
    };
    HttpPeer peer;
    peer.SetReply({200, "{\"ok\": true}", ""});
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRequest request = HttpRequest(peer.port(), c.method, c.path);
        request.SetBody(c.body);
        AgentResponse response;
        EXPECT_EQ(SendCurlRequest(&request, &response), 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "{\"ok\": true}");

        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), seen + 1);
        const auto& got = requests[seen++];
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.Header("Authorization"), "token-1");
        EXPECT_EQ(got.Header("pid"), "321");
        EXPECT_EQ(got.Header("User-Agent"), kAgentUserAgent);
        if (c.body.empty()) {
            EXPECT_FALSE(got.HasHeader("Content-Type"));
            EXPECT_FALSE(got.HasHeader("Content-Length") && got.Header("Content-Length") != "0");
        } else {
            EXPECT_EQ(got.Header("Content-Type"), "text/plain");
        }
    }
}

TEST(CurlTransportTest, AnHttpErrorStatusIsDeliveredWithItsBody) {
    HttpPeer peer;
    peer.SetReply({404, "{\"error\": 404}", ""});
    AgentRequest request = HttpRequest(peer.port(), "GET", "/missing");
    AgentResponse response;
    EXPECT_EQ(SendCurlRequest(&request, &response), 0);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "{\"error\": 404}");
    EXPECT_EQ(SendAgentRequest(&request, &response), kSendDelivered);
}

TEST(CurlTransportTest, NothingListeningFailsAfterThreeAttempts) {
    AgentRequest request = HttpRequest(ClosedPort(), "GET", "/agent");
    AgentResponse response;
    EXPECT_EQ(SendCurlRequest(&request, &response), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
}

// A peer whose i-th request gets the i-th of `replies` as raw bytes (the last one repeats).
std::unique_ptr<HttpPeer> ScriptedHttpPeer(std::vector<std::string> replies) {
    auto turn = std::make_shared<size_t>(0);
    return std::make_unique<HttpPeer>([replies, turn](const PeerRequest&) {
        PeerReply reply;
        reply.httpBytes = replies[std::min((*turn)++, replies.size() - 1)];
        return reply;
    });
}

TEST(CurlTransportTest, ARetryStartsFromAnEmptyBody) {
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\npartial";
    const std::string whole =
        "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\ncomplete";
    {
        SCOPED_TRACE("cut short once, then whole");
        auto peer = ScriptedHttpPeer({cut, whole});
        AgentRequest request = HttpRequest(peer->port(), "GET", "/agent");
        AgentResponse response;
        EXPECT_EQ(SendCurlRequest(&request, &response), 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "complete");
        EXPECT_EQ(peer->Requests().size(), 2u);
    }
    {
        SCOPED_TRACE("cut short three times");
        auto peer = ScriptedHttpPeer({cut});
        AgentRequest request = HttpRequest(peer->port(), "GET", "/agent");
        AgentResponse response;
        EXPECT_EQ(SendCurlRequest(&request, &response), CURLE_PARTIAL_FILE);
        EXPECT_EQ(response.body, "partial");  // the last attempt's piece alone
        EXPECT_EQ(peer->Requests().size(), static_cast<size_t>(kCurlAttempts));
    }
}

TEST(CurlTransportTest, OnlyEverTalksTo127001) {
    HttpPeer peer;
    peer.SetReply({200, "{}", ""});
    struct Case {
        const char* name;
        std::function<void(AgentRequest*)> shape;
    };
    const std::vector<Case> cases = {
        {"a path that turns the address into a user part",
         [](AgentRequest* r) { r->path = "@localhost:1/x"; }},
        {"no host and a URL elsewhere",
         [&](AgentRequest* r) {
             r->host.reset();
             r->path = "http://localhost:" + std::to_string(peer.port()) + "/x";
         }},
        {"no host and another scheme",
         [](AgentRequest* r) {
             r->host.reset();
             r->path = "file:///etc/hostname";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRequest request = HttpRequest(peer.port(), "GET", "/agent");
        c.shape(&request);
        AgentResponse response;
        EXPECT_EQ(SendCurlRequest(&request, &response), CURLE_URL_MALFORMAT);
        EXPECT_EQ(response.status, 0);
    }
    EXPECT_TRUE(peer.Requests().empty());

    EXPECT_TRUE(IsLoopbackHttpUrl("http://127.0.0.1:1120/agent"));
    EXPECT_FALSE(IsLoopbackHttpUrl("https://127.0.0.1:1120/agent"));
    EXPECT_FALSE(IsLoopbackHttpUrl("http://127.0.0.1:1120@example.com/agent"));
    EXPECT_FALSE(IsLoopbackHttpUrl("/agent"));
}

TEST(CurlTransportTest, RedirectsAreFollowedOnlyWithin127001) {
    HttpPeer* self = nullptr;
    HttpPeer peer([&self](const PeerRequest& request) -> PeerReply {
        if (request.path == "/start") {
            return {302, "moved", "http://127.0.0.1:" + std::to_string(self->port()) + "/end"};
        }
        if (request.path == "/away") {
            return {302, "elsewhere", "http://localhost:" + std::to_string(self->port()) + "/end"};
        }
        return {200, "arrived", ""};
    });
    self = &peer;

    AgentRequest request = HttpRequest(peer.port(), "POST", "/start");
    const std::string body = "payload";
    request.SetBody(body);
    AgentResponse response;
    EXPECT_EQ(SendCurlRequest(&request, &response), 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived");
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/end");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "payload");

    AgentRequest away = HttpRequest(peer.port(), "GET", "/away");
    AgentResponse stopped;
    EXPECT_EQ(SendCurlRequest(&away, &stopped), 0);
    EXPECT_EQ(stopped.status, 302);
    EXPECT_EQ(stopped.body, "elsewhere");
    EXPECT_EQ(peer.Requests().size(), 3u);
}

// A hung agent: it takes each request and never answers while the test runs.
PeerReply NeverAnswer(const PeerRequest&) {
    PeerReply reply;
    reply.hold = true;
    return reply;
}

std::chrono::milliseconds ElapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(CurlTransportTest, AnAgentThatNeverAnswersTimesOutOnceWithoutRetrying) {
    HttpPeer agent(NeverAnswer);
    ASSERT_NE(agent.port(), 0);
    AgentRequest request = HttpRequest(agent.port(), "POST", "/hang");
    const std::string body = "{}";
    request.SetBody(body);
    request.connectTimeoutMs = 500;
    request.idleTimeoutMs = 200;
    AgentResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendCurlRequest(&request, &response), CURLE_OPERATION_TIMEDOUT);
    // One idle time-out, noticed within libcurl's once-a-second progress call; three attempts
    // would take at least 600 ms and up to several seconds.
    EXPECT_GE(ElapsedSince(start).count(), 200);
    EXPECT_LT(ElapsedSince(start).count(), 3000);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(agent.Requests().size(), 1u);

    // Through the mode switch too: the HTTP time-out, then the (missing) pipe fails at once.
    request.transportMode = kTransportHttpFirst;
    request.firstPipeName = "/nonexistent/Agent.app.1.pipe";
    request.secondPipeName = "/nonexistent/Agent.app.pipe";
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAgentRequest(&request, &response), kSendFailed);
    EXPECT_LT(ElapsedSince(again).count(), 3000);
}

TEST(CurlTransportTest, PathsMustBeginWithASlash) {
    HttpPeer peer;
    peer.SetReply({200, "{}", ""});
    struct Case {
        const char* path;
        int expected;
    };
    const Case cases[] = {
        {"/agent", CURLE_OK},
        {"/game/x?y=1", CURLE_OK},
        {"", CURLE_URL_MALFORMAT},
        {"agent", CURLE_URL_MALFORMAT},
        {"?x=1", CURLE_URL_MALFORMAT},
        {"#frag", CURLE_URL_MALFORMAT},
        {".evil.example/x", CURLE_URL_MALFORMAT},
        {"0/agent", CURLE_URL_MALFORMAT},  // would change the port
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AgentRequest request = HttpRequest(peer.port(), "GET", c.path);
        AgentResponse response;
        EXPECT_EQ(SendCurlRequest(&request, &response), c.expected);
        delivered += c.expected == CURLE_OK ? 1 : 0;
    }
    EXPECT_EQ(peer.Requests().size(), delivered);
    EXPECT_TRUE(IsAgentPath("/"));
    EXPECT_FALSE(IsAgentPath(""));
    EXPECT_FALSE(IsAgentPath("x/"));
}

TEST(CurlTransportTest, NoProxyIsUsedWhateverTheEnvironmentSays) {
    HttpPeer peer;
    peer.SetReply({200, "direct", ""});
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    ScopedEnv httpProxy("http_proxy", deadProxy.c_str());
    ScopedEnv httpProxyUpper("HTTP_PROXY", deadProxy.c_str());
    ScopedEnv allProxy("ALL_PROXY", deadProxy.c_str());
    ScopedEnv allProxyLower("all_proxy", deadProxy.c_str());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    AgentRequest request = HttpRequest(peer.port(), "GET", "/agent");
    AgentResponse response;
    EXPECT_EQ(SendCurlRequest(&request, &response), CURLE_OK);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "direct");
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].path, "/agent");  // not a proxy's absolute form
}

// ---- named pipe -----------------------------------------------------------------------------

AgentRequest PipeRequest(const std::string& bundle, const std::string& method,
                         const std::string& path) {
    AgentRequest request;
    request.method = method;
    request.path = path;
    request.headers["Authorization"] = "tok";
    request.headers["pid"] = "77";
    request.firstPipeName = bundle + ".1120.pipe";
    request.secondPipeName = bundle + ".pipe";
    request.transportMode = kTransportPipe;
    return request;
}

TEST(PipeTransportTest, FramesTheRequestAndDecodesTheReplyByteForByte) {
    TempFolder root;
    const std::string bundle = root.File("Agent.app");
    struct Case {
        const char* name;
        std::string reply;
        int64_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a final NUL is dropped", PipePayload(200, "{\"a\": 1}"), 200, "{\"a\": 1}"},
        {"without a NUL the body is whole", PipePayload(201, "xyz", false), 201, "xyz"},
        {"a body of one NUL is empty", PipePayload(200, ""), 200, ""},
        {"only the last NUL goes", PipePayload(200, std::string("a\0", 2)), 200,
         std::string("a\0", 2)},
        {"a negative status is sign-extended", PipePayload(-2, "e", false), -2, "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePeer pipe(bundle + ".1120.pipe", c.reply);
        ASSERT_TRUE(pipe.started());
        AgentRequest request = PipeRequest(bundle, "POST", "/install");
        const std::string body = "{\"uid\":\"x\"}";
        request.SetBody(body);
        AgentResponse response;
        response.body = "stale";
        EXPECT_EQ(SendPipeRequest(&request, &response), 0);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_FALSE(request.secondPipeChosen);
        const auto messages = pipe.PipeMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], std::string("POST\0/install\0Authorization:tok\npid:77\n\0"
                                           "{\"uid\":\"x\"}\0",
                                           52));
    }
}

TEST(PipeTransportTest, ARequestWithoutBodyEndsInTwoNuls) {
    AgentRequest request = PipeRequest("/x/Agent.app", "GET", "/game");
    request.headers.clear();
    EXPECT_EQ(BuildPipeMessage(request), std::string("GET\0/game\0\0\0", 12));
}

TEST(PipeTransportTest, TheSecondNameAnswersWhenTheFirstIsMissing) {
    TempFolder root;
    const std::string bundle = root.File("Agent.app");
    PipePeer pipe(bundle + ".pipe", PipePayload(200, "second"));
    ASSERT_TRUE(pipe.started());

    AgentRequest request = PipeRequest(bundle, "GET", "/agent");
    AgentResponse response;
    EXPECT_EQ(SendPipeRequest(&request, &response), 0);
    EXPECT_EQ(response.body, "second");
    EXPECT_TRUE(request.secondPipeChosen);               // stays chosen in this descriptor
    EXPECT_EQ(SendPipeRequest(&request, &response), 0);  // tries "second" first now
    EXPECT_EQ(pipe.PipeMessages().size(), 2u);

    AgentRequest fresh = PipeRequest(bundle, "GET", "/agent");  // a fresh one starts at the first
    EXPECT_EQ(SelectPipeName(&fresh, false), bundle + ".1120.pipe");
}

TEST(PipeTransportTest, AnAgentThatNeverAnswersTimesOut) {
    TempFolder root;
    const std::string bundle = root.File("Agent.app");
    PipePeer agent(bundle + ".1120.pipe", NeverAnswer);
    ASSERT_TRUE(agent.started());
    AgentRequest request = PipeRequest(bundle, "GET", "/agent");
    request.idleTimeoutMs = 200;
    AgentResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendPipeRequest(&request, &response), -1);
    // The whole time-out, not a millisecond less, however the clock's milliseconds fall.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_LT(ElapsedSince(start).count(), 3000);

    // A path that is no agent path is never sent.
    PipePeer pipe(bundle + ".pipe", PipePayload(200, "{}"));
    ASSERT_TRUE(pipe.started());
    AgentRequest relative = PipeRequest(bundle, "GET", "agent");
    relative.secondPipeChosen = true;
    EXPECT_EQ(SendPipeRequest(&relative, &response), -1);
    EXPECT_TRUE(pipe.PipeMessages().empty());
}

TEST(SendAgentRequestTest, AStopEndsARequestToASilentAgentAtOnceOverEitherTransport) {
    // The idle time-out alone would hold the sender for a minute per transport.
    TempFolder root;
    const std::string bundle = root.File("Agent.app");
    HttpPeer http(NeverAnswer);
    ASSERT_NE(http.port(), 0);
    PipePeer pipe(bundle + ".1120.pipe", NeverAnswer);
    ASSERT_TRUE(pipe.started());
    struct Case {
        const char* name;
        int32_t mode;
        Testing::LoopbackPeer* peer;
    };
    const Case cases[] = {{"HTTP", kTransportHttp, &http}, {"the pipe", kTransportPipe, &pipe}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = c.peer->Requests().size();
        StopSignal stop;
        AgentRequest request = HttpRequest(http.port(), "GET", "/game");
        request.firstPipeName = bundle + ".1120.pipe";
        request.secondPipeName = bundle + ".pipe";
        request.transportMode = c.mode;
        request.idleTimeoutMs = 60000;
        request.stop = &stop;
        AgentResponse response;
        int result = -1;
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { result = SendAgentRequest(&request, &response); });
        ASSERT_TRUE(c.peer->WaitForRequests(before + 1));
        stop.Stop();
        sender.join();
        EXPECT_EQ(result, kSendFailed);
        EXPECT_LT(ElapsedSince(start).count(), 3000);

        // Once stopped, nothing is sent any more.
        EXPECT_EQ(SendAgentRequest(&request, &response), kSendFailed);
        EXPECT_EQ(c.peer->Requests().size(), before + 1);
    }
}

TEST(PipeTransportTest, FailedAttempts) {
    TempFolder root;
    const std::string bundle = root.File("Agent.app");
    {
        SCOPED_TRACE("no pipe at all");
        AgentRequest request = PipeRequest(bundle, "GET", "/agent");
        AgentResponse response;
        EXPECT_EQ(SendPipeRequest(&request, &response), -1);
        EXPECT_EQ(response.status, 0);
    }
    {
        SCOPED_TRACE("a reply shorter than four bytes");
        PipePeer first(bundle + ".1120.pipe", std::string("\x01\x02", 2));
        PipePeer second(bundle + ".pipe", std::string("\x03", 1));
        ASSERT_TRUE(first.started() && second.started());
        AgentRequest request = PipeRequest(bundle, "GET", "/agent");
        AgentResponse response;
        EXPECT_EQ(SendPipeRequest(&request, &response), -1);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(first.PipeMessages().size(), 1u);
        EXPECT_EQ(second.PipeMessages().size(), 1u);
    }
}

TEST(ClientDispatcherTest, DecodesPiecesAndStopsOnTheLast) {
    AgentResponse response;
    Transport::ClientDispatcher dispatcher(&response, "/p");
    dispatcher.Queue("one");
    dispatcher.Queue("two");
    std::string message;
    dispatcher.GetMessage(message);
    EXPECT_EQ(message, "one");
    dispatcher.GetMessage(message);
    EXPECT_EQ(message, "two");
    dispatcher.GetMessage(message);
    EXPECT_EQ(message, "");
    EXPECT_EQ(dispatcher.GetPipeName(), "/p");

    const std::string reply = PipePayload(0x01020304, "body");
    dispatcher.OnData(reinterpret_cast<const uint8_t*>(reply.data()), 3, false);
    EXPECT_TRUE(dispatcher.IsRunning());
    dispatcher.OnData(reinterpret_cast<const uint8_t*>(reply.data()) + 3,
                      static_cast<uint32_t>(reply.size() - 3), true);
    EXPECT_FALSE(dispatcher.IsRunning());
    EXPECT_FALSE(dispatcher.malformed());
    EXPECT_EQ(response.status, 0x01020304);
    EXPECT_EQ(response.body, "body");
}

// ---- transport modes ------------------------------------------------------------------------

TEST(SendAgentRequestTest, ModesChooseAndFallBackAsConfigured) {
    struct Case {
        const char* name;
        int32_t mode;
        bool httpUp;
        bool pipeUp;
        int result;
        size_t httpSeen;
        size_t pipeSeen;
    };
    const std::vector<Case> cases = {
        {"0 HTTP only, up", 0, true, true, kSendDelivered, 1, 0},
        {"0 HTTP only, down", 0, false, true, kSendFailed, 0, 0},
        {"1 pipe only, up", 1, true, true, kSendDelivered, 0, 1},
        {"1 pipe only, down", 1, true, false, kSendFailed, 0, 0},
        {"2 HTTP first", 2, true, true, kSendDelivered, 1, 0},
        {"2 falls back to the pipe", 2, false, true, kSendDelivered, 0, 1},
        {"2 both down", 2, false, false, kSendFailed, 0, 0},
        {"3 pipe first", 3, true, true, kSendDelivered, 0, 1},
        {"3 falls back to HTTP", 3, true, false, kSendDelivered, 1, 0},
        {"3 both down", 3, false, false, kSendFailed, 0, 0},
        {"an unknown mode sends nothing", 4, true, true, kSendUnknownMode, 0, 0},
        {"a negative mode sends nothing", -1, true, true, kSendUnknownMode, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string bundle = root.File("Agent.app");
        std::unique_ptr<HttpPeer> http;
        int port = ClosedPort();
        if (c.httpUp) {
            http = std::make_unique<HttpPeer>();
            http->SetReply({200, "via http", ""});
            port = http->port();
        }
        std::unique_ptr<PipePeer> pipe;
        if (c.pipeUp) {
            pipe = std::make_unique<PipePeer>(bundle + "." + std::to_string(port) + ".pipe",
                                              PipePayload(200, "via pipe"));
            ASSERT_TRUE(pipe->started());
        }
        AgentRequest request = HttpRequest(port, "GET", "/agent");
        request.firstPipeName = bundle + "." + std::to_string(port) + ".pipe";
        request.secondPipeName = bundle + ".pipe";
        request.transportMode = c.mode;
        AgentResponse response;
        EXPECT_EQ(SendAgentRequest(&request, &response), c.result);
        EXPECT_EQ(http ? http->Requests().size() : 0u, c.httpSeen);
        EXPECT_EQ(pipe ? pipe->PipeMessages().size() : 0u, c.pipeSeen);
        if (c.result == kSendDelivered) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, c.httpSeen ? "via http" : "via pipe");
        }
    }
}

// ---- request keys ---------------------------------------------------------------------------

TEST(RequestKeyTest, IsTheUpperCaseHashOfUidBlankName) {
    RequestKey key;
    const RequestKey& made = GetRequestKey(&key, "corvalen_update_agent", "Update");
    EXPECT_EQ(made.text, "corvalen_update_agent Update");
    EXPECT_EQ(static_cast<uint64_t>(made.hash),
              Corvalen::Hash::FNV1a64String("CORVALEN_UPDATE_AGENT UPDATE"));
    EXPECT_FALSE(made.flag);
    // Kept once made.
    EXPECT_EQ(GetRequestKey(&key, "other", "Name").text, "corvalen_update_agent Update");

    EXPECT_EQ(HashRequestName("game data abc"), HashRequestName("GAME DATA ABC"));
    RequestKey a = MakeRequestKey("x");
    RequestKey b = MakeRequestKey("X");
    EXPECT_TRUE(a == b);  // compared by hash alone
    EXPECT_EQ(MakeRequestKey(std::string(2000, 'a')).text.size(), kMaxRequestKeyText);
}

}  // namespace
}  // namespace Agent
