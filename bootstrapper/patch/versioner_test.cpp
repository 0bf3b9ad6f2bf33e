#include "bootstrapper/patch/versioner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/call_recorder.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log_test_support.h"
#include "testing/scoped_env.h"
#include "tools/geoip_stub/test_ports.h"
#include "tools/patch_stub/patch_stub.h"

namespace Bootstrapper {
namespace {

using namespace std::chrono_literals;

// Compared character by character with the posted body, which carries a CRLF after it, and with
// the logged request, which does not.
constexpr char kAgentRequest[] =
    "<version program=\"RWMB\"><record program=\"Pvok\" component=\"cdn\" version=\"1\" />"
    "<record program=\"Pvok\" component=\"Mac\" version=\"1\" /></version>";

// Short enough to keep a stalled query quick, long enough for a loaded machine's loopback.
constexpr VersionQueryLimits kQuickLimits{.timeoutMs = 300, .attempts = 3, .firstPauseMs = 0};

// Runs the stand-in, captures the log and the analytics calls.
class VersionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        sink_ = new ostv::log::testing::CaptureSink;
        ostv::log::AddSink(sink_);
        // The recorder holds `this`, so TearDown has to remove it before the fixture is destroyed.
        // Calls other than ReportErrorString are dropped: an empty Errors() means that no error
        // string was reported, not that the analytics were never called.
        qva::analytics::SetCallRecorderForTesting([this](const qva::analytics::RecordedCall& call) {
            std::lock_guard<std::mutex> hold(callsMutex_);
            if (call.function == "ReportErrorString")
                errors_.push_back(call.arguments);
        });
    }
    void TearDown() override {
        qva::analytics::SetCallRecorderForTesting(nullptr);
        stub_.Stop();
        ostv::log::testing::ResetLogging();
    }

    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the test
    // that called it runs on.
    void Start(const PatchStub::Options& options) {
        std::string error;
        ASSERT_TRUE(stub_.Start(options, 0, &error)) << error;
    }
    // The code GetAgentVersionInfo throws; 0 when it returns.
    int32_t Query(Versioner& versioner, std::string& mfil, int32_t& build) {
        // Only BootstrapperException is turned into a code; another exception type passes through
        // and fails the test. A query stopped by its pause also ends in 0, so WasStopped is needed
        // to tell it from a success.
        try {
            versioner.GetAgentVersionInfo(mfil, build);
            return 0;
        } catch (const BootstrapperException& exception) {
            return exception.code;
        }
    }
    // Keeps the order of logging and matches the level exactly, so tests can index the result;
    // lines from sources other than "Main" do not disturb the counts.
    std::vector<std::string> Messages(int level) const {
        std::vector<std::string> messages;
        for (const auto& entry : sink_->Entries()) {
            if (entry.source == "Main" && entry.level == level)
                messages.push_back(entry.message);
        }
        return messages;
    }
    // Hands out a copy made under the lock, so the caller can go through it while the recorder
    // stays free to add more.
    std::vector<std::vector<std::string>> Errors() {
        std::lock_guard<std::mutex> hold(callsMutex_);
        return errors_;
    }

    PatchStub::Server stub_;
    ostv::log::testing::CaptureSink* sink_ = nullptr;
    std::mutex callsMutex_;
    // One element per reported error string, holding that call's arguments: index 1 is the string
    // itself, index 2 the address. Guarded by callsMutex_.
    std::vector<std::vector<std::string>> errors_;
};

TEST_F(VersionerTest, GoodReplyGivesManifestBuildAndCdn) {
    PatchStub::Options options;
    options.agentBuild = "3456";
    options.manifestUrl = "http://127.0.0.1:9/agent.mfil";
    options.cdn = "http://cdn.local/;x";
    Start(options);
    Versioner versioner(stub_.Url());
    std::string mfil;
    int32_t build = 0;
    EXPECT_EQ(Query(versioner, mfil, build), 0);
    EXPECT_EQ(mfil, "http://127.0.0.1:9/agent.mfil");
    EXPECT_EQ(build, 3456);
    EXPECT_EQ(versioner.GetCdnText(), "http://cdn.local/");
    EXPECT_EQ(versioner.GetStatus(), 0);
    EXPECT_FALSE(versioner.IsError());

    const std::vector<PatchStub::Request> requests = stub_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].contentType, "text/html");
    EXPECT_EQ(requests[0].body, std::string(kAgentRequest) + "\r\n");
    EXPECT_TRUE(Errors().empty());

    const std::vector<std::string> debug = Messages(ostv::log::LEVEL_DEBUG);
    // One attempt gives three lines in a fixed order: the outcome, the request, the reply.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0],
              "Post to patch service succeeded after 1 attempts. url=" + stub_.Url() + " status=0");
    EXPECT_EQ(debug[1], std::string("Version query post data: ") + kAgentRequest);
    EXPECT_EQ(debug[2].find('\n'), std::string::npos);
    EXPECT_NE(debug[2].find("Version query response: <?xml"), std::string::npos);
}

// In well-formed XML the "&" of an address is written as an entity, and expat may deliver the text
// around an entity in several pieces. With two of them in the address, a handler that kept just
// the last piece would lose its start. The build "12 (retail)" also shows that reading stops after
// the leading digits.
TEST_F(VersionerTest, TextSplitAtAnEntityArrivesWhole) {
    PatchStub::Options options;
    options.agentBuild = "12 (retail)";
    options.manifestUrl = "http://127.0.0.1:9/agent.mfil?os=mac&build=12&sig=a%20b";
    Start(options);
    Versioner versioner(stub_.Url());
    std::string mfil;
    int32_t build = 0;
    ASSERT_EQ(Query(versioner, mfil, build), 0);
    EXPECT_EQ(mfil, "http://127.0.0.1:9/agent.mfil?os=mac&build=12&sig=a%20b");
    EXPECT_EQ(build, 12);
}

TEST_F(VersionerTest, AnswersSplitIntoValues) {
    PatchStub::Options options;
    options.body =
        "<version><record program=\"Pvok\" component=\"Mac\">  a; b ;c;</record>"
        "<record program=\"Pvok\" component=\"cdn\"></record></version>";
    Start(options);
    Versioner versioner(stub_.Url());
    ASSERT_TRUE(versioner.QueryAgentVersion());
    std::vector<std::string> values;
    ASSERT_TRUE(versioner.GetStrings("Pvok", "Mac", "1", values));
    // From "  a; b ;c;": the spaces at the start and after a ";" go, the one behind "b" stays, and
    // the empty text after the last ";" counts as a fourth value.
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b ", "c", ""}));
    ASSERT_TRUE(versioner.GetStrings("Pvok", "cdn", "1", values));
    // An answered record without text has one empty value, which differs from a record that was
    // not answered, as "Win" below.
    EXPECT_EQ(values, std::vector<std::string>{""});
    EXPECT_FALSE(versioner.GetStrings("Pvok", "Win", "1", values));

    // A reply without the agent's values leaves the outputs as they were, and says so.
    std::string mfil = "before";
    int32_t build = 7;
    EXPECT_EQ(Query(versioner, mfil, build), 0);
    EXPECT_EQ(mfil, "before");
    EXPECT_EQ(build, 7);
    const std::vector<std::string> warnings = Messages(ostv::log::LEVEL_WARNING);
    // Values 4 and 5 are both missing, hence two warnings. The manifest is asked for first, so the
    // first one names index 5, against 3 as the last index of the four values.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Versioner called GetString with index out of range: 5 > 3");
}

TEST_F(VersionerTest, FailuresGiveTheirEngineCodes) {
    struct Case {
        const char* name;
        PatchStub::Options options;
        int32_t code;
        int32_t status;
        const char* reported;
        size_t requests;  // of kQuickLimits.attempts = 3
    };
    // The first three fail by HTTP status, the others arrive with 200 but hold nothing that
    // parses. Those keep download status 0, so the failed query itself must lead to the
    // unreachable code, not the status.
    PatchStub::Options refuse, missing, badRequest, malformed, empty, notXml;
    refuse.status = 403;
    missing.status = 404;
    badRequest.status = 400;
    malformed.malformed = true;
    empty.body = "";
    notXml.body = "agent=3456";
    const Case cases[] = {
        {"refused", refuse, kPatchServiceRefusedCode, 6, "http_patch_status_403", 3},
        {"not found", missing, kPatchServiceRefusedCode, 3, "http_patch_status_404", 3},
        {"bad request", badRequest, kPatchServiceRefusedCode, 10, "http_patch_status_400", 3},
        {"malformed XML", malformed, kPatchServiceUnreachableCode, 0, "http_patch_status_200", 3},
        {"an empty reply", empty, kPatchServiceUnreachableCode, 0, "http_patch_status_200", 3},
        {"no XML", notXml, kPatchServiceUnreachableCode, 0, "http_patch_status_200", 3},
    };
    std::string error;
    ASSERT_TRUE(stub_.Start({}, 0, &error)) << error;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(stub_.SetOptions(test.options));
        const size_t before = stub_.RequestCount();
        const size_t reportsBefore = Errors().size();
        Versioner versioner(stub_.Url(), kQuickLimits);
        std::string mfil;
        int32_t build = 0;
        EXPECT_EQ(Query(versioner, mfil, build), test.code);
        EXPECT_EQ(versioner.GetStatus(), test.status);
        EXPECT_EQ(stub_.RequestCount() - before, test.requests);
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), reportsBefore + 1);
        EXPECT_EQ(errors.back(), (std::vector<std::string>{"2", test.reported, stub_.Url()}));
    }
}

TEST_F(VersionerTest, TenAttemptsByDefaultWithGrowingBoundedPausesBetween) {
    PatchStub::Options malformed;
    malformed.malformed = true;
    Start(malformed);
    std::vector<uint32_t> pauses;
    std::vector<size_t> requestsBefore;  // requests made when each pause began
    // Answers true without sleeping, so the default limits are tried in full while the test spends
    // none of the pauses.
    Versioner versioner(stub_.Url(), {}, [&](uint32_t ms) {
        pauses.push_back(ms);
        requestsBefore.push_back(stub_.RequestCount());
        return true;
    });
    std::string mfil;
    int32_t build = 0;
    EXPECT_EQ(Query(versioner, mfil, build), kPatchServiceUnreachableCode);
    EXPECT_EQ(stub_.RequestCount(), 10u);
    // Doubling gives 500, 1000, 2000 and 4000; the next would be 8000 and is held at 5000 from
    // there on.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{500, 1000, 2000, 4000, 5000, 5000, 5000, 5000, 5000}));
    EXPECT_EQ(requestsBefore, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}))
        << "one pause between two attempts, none after the last";
    const std::vector<std::string> debug = Messages(ostv::log::LEVEL_DEBUG);
    // Nine lines announce another try and one the final failure; the request and the reply make up
    // the twelve.
    ASSERT_EQ(debug.size(), 12u);
    EXPECT_EQ(debug[0],
              "Post to patch service failed (attempt 1, status 0). Trying again in 500 ms.");
    EXPECT_EQ(debug[9],
              "Post to patch service failed after 10 attempts. url=" + stub_.Url() + " status=0");
}

TEST_F(VersionerTest, AQuitDuringAPauseStopsTheQueryWithoutAnError) {
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    // The first call raises it to 1 and answers true, the second to 2 and answers false, so the
    // query ends after two of its ten attempts.
    int pauses = 0;
    // The second pause is where the user quits.
    Versioner versioner(refused.Url("/patch"), {}, [&](uint32_t) { return ++pauses < 2; });
    std::string mfil = "kept";
    int32_t build = 7;
    EXPECT_EQ(Query(versioner, mfil, build), 0) << "a stopped query raises nothing";
    EXPECT_TRUE(versioner.WasStopped());
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(mfil, "kept");
    EXPECT_EQ(build, 7);
    EXPECT_TRUE(Errors().empty()) << "nothing failed that the analytics should hear of";
    const std::vector<std::string> debug = Messages(ostv::log::LEVEL_DEBUG);
    ASSERT_FALSE(debug.empty());
    // Searching backwards from position 0 can match only at the start, which makes this a test of
    // the prefix; the rest of the line is left open.
    EXPECT_EQ(debug.back().rfind("Post to patch service stopped after 2 attempts: the run is "
                                 "ending.",
                                 0),
              0u)
        << debug.back();
}

TEST(VersionQueryLimitsTest, TheVariableReplacesTheFirstPause) {
    const struct {
        const char* name;
        const char* value;  // null: unset
        uint32_t first;
        uint32_t max;
    } cases[] = {
        {"unset", nullptr, 500, 5000},       {"no pauses", "0", 0, 5000},
        {"shorter", "20", 20, 5000},         {"longer than the bound", "60000", 60000, 60000},
        {"not a number", "soon", 500, 5000}, {"empty", "", 500, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ostv::testing::ScopedEnv variable(kRetryPauseVariable, c.value);
        VersionQueryLimits limits;
        ApplyRetryPauseVariable(limits);
        EXPECT_EQ(limits.firstPauseMs, c.first);
        EXPECT_EQ(limits.maxPauseMs, c.max);
        // With 60000 this holds only because the bound was raised too: a bound left at 5000 would
        // cut the first pause to 5000.
        EXPECT_EQ(RetryPauseMs(limits, 1), c.first);
    }
}

TEST_F(VersionerTest, StalledServiceEndsWithinTheTimeOut) {
    PatchStub::Options stall;
    stall.stallMs = 600000;
    Start(stall);
    Versioner versioner(stub_.Url(), kQuickLimits);
    std::string mfil;
    int32_t build = 0;
    const auto started = std::chrono::steady_clock::now();
    // Three attempts of 300 ms without pauses take about 0.9 s; the 60 s allowed below leave room
    // for a slow machine.
    EXPECT_EQ(Query(versioner, mfil, build), kPatchServiceUnreachableCode);
    // Three idle time-outs end it, not the stand-in's ten-minute stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(versioner.GetStatus(), Corvalen::URL::DOWNLOAD_NO_CONNECTION);
    EXPECT_TRUE(versioner.IsConnectionError());
    EXPECT_EQ(stub_.RequestCount(), 3u);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // No HTTP status ever came, so the string carries the download result 8 instead.
    EXPECT_EQ(errors[0][1], "http_patch_error_8");
}

// An empty address must end in the same code as a refused connection, not in a crash or a success.
TEST_F(VersionerTest, NoServiceOrNoAddressIsUnreachable) {
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    for (const std::string& url : {refused.Url("/patch"), std::string()}) {
        SCOPED_TRACE(url);
        Versioner versioner(url, kQuickLimits);
        std::string mfil;
        int32_t build = 0;
        EXPECT_EQ(Query(versioner, mfil, build), kPatchServiceUnreachableCode);
    }
}

}  // namespace
}  // namespace Bootstrapper
