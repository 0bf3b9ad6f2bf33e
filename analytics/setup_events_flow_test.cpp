// The setup-flow events end to end: the manager, the sinks and the "Analytics" thread against
// the analytics recorder on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/Protocol/bootstrappererror.pb.h"
#include "analytics/Protocol/bootstrappersession.pb.h"
#include "analytics/Protocol/installreport.pb.h"
#include "analytics/analytics_manager.h"
#include "analytics/analytics_test_support.h"
#include "analytics/http/proxy_test_support.h"
#include "analytics/setup_events.h"
#include "analytics/sink_mp.h"
#include "platform/plist/plist.h"
#include "testing/temp_folder.h"
#include "tools/analytics_recorder/analytics_recorder.h"
#include "tools/geoip_stub/test_ports.h"

namespace qva::analytics {
namespace {

using AnalyticsRecorder::Request;

// An upper bound for waits on the recorder's own thread, not an expected duration: a wait ends as
// soon as its condition holds, so the large value costs time just when a test fails.
constexpr auto kWait = std::chrono::seconds(30);

// protoc's own reading of a message, without its type: one "number: value" line per field;
// the timestamp (field 2) is written as T.
std::string DecodeRaw(const std::string& body) {
    ostv::testing::TempFolder folder("ostv-decode");
    const std::string path = folder.path() + "/body.bin";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(body.data(), 1, body.size(), file);
        std::fclose(file);
    }
    const std::string command = std::string(PROTOC_EXECUTABLE) + " --decode_raw < '" + path + "'";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, got);
        pclose(pipe);
    }
    // The timestamp differs on each run, so its digits become T. "$01" names the first group with
    // two digits, so the 2 behind it stays literal text; "$12" would be read as a group number.
    // The group keeps the line break before the field, so "12: 5" or a nested, indented field is
    // not touched.
    return std::regex_replace(text, std::regex("(^|\n)2: [0-9]+\n"), "$012: T\n");
}

// Runs the real manager against a recorder in the same process. A test starts a manager, reports
// events, and calls Drain before it looks at the requests, since sending happens on another
// thread.
class SetupEventsFlowTest : public testing::AnalyticsTest {
protected:
    void SetUp() override {
        AnalyticsTest::SetUp();
        std::string error;
        ASSERT_TRUE(recorder_.Start({}, 0, &error)) << error;
        host_.preferences = prefs_.path() + "/com.ostravel.Ostravel.plist";
    }
    void TearDown() override {
        // The manager ends while the recorder and the base fixture's host are still up, because
        // ending it may still send what is queued.
        manager_.reset();
        AnalyticsTest::TearDown();
    }

    // Both endpoints point to one recorder, so a single list shows the order of requests across
    // the two sinks, and the path tells which sink sent each.
    AnalyticsConfig Config() const {
        AnalyticsConfig config;
        config.biSubmitUrl = recorder_.Url("/submit/OSTV_APP");
        config.mpCollectUrl = recorder_.Url("/collect");
        return config;
    }
    void StartManager(const AnalyticsConfig& config) {
        // The new manager is built before the old pointer is released, so a test that needs a
        // second manager calls Drain first; otherwise two would exist for a moment.
        manager_ = std::make_unique<AnalyticsManager>(config);
    }
    // Ends the manager: every request posted so far has been made when it returns.
    std::vector<Request> Drain() {
        manager_.reset();
        return recorder_.Requests();
    }
    // Copies the matching requests in arrival order, so an index into the result still says which
    // event came first on that endpoint.
    static std::vector<Request> OnPath(const std::vector<Request>& requests,
                                       const std::string& path) {
        std::vector<Request> found;
        for (const Request& request : requests) {
            if (request.path == path)
                found.push_back(request);
        }
        return found;
    }
    static std::string TypeOf(const Request& request) {
        return request.Header("irrh-x-proto-message-type");
    }
    // Call this before StartManager, so that the new manager's options show the preference. A
    // failed ASSERT here leaves just this helper, not the calling test.
    void WritePreference(bool enabled) {
        Platform::Plist::Document document = Platform::Plist::Document::NewDictionary();
        document.SetBoolean("AnalyticsEnabled", enabled);
        ASSERT_TRUE(Platform::Plist::WriteFile(host_.preferences.c_str(), document));
    }

    // Members are destroyed in reverse order, so the manager goes before the recorder it sends to,
    // and the proxy settings are held until the end.
    testing::ProxyEnvironment noProxy_{{}};
    ostv::testing::TempFolder prefs_{"ostv-analytics-prefs"};
    AnalyticsRecorder::Server recorder_;
    std::unique_ptr<AnalyticsManager> manager_;
};

TEST_F(SetupEventsFlowTest, EventsFromTwoThreadsArriveInOrderWithTheirHeadersAndBodies) {
    StartManager(Config());
    // Hit numbers count on through the process, so the test reads the next one instead of assuming
    // a start value. Reading it does not use it up: the first hit below is expected to carry z
    // itself, the fifth z + 4.
    const int32_t z = SinkMP::NextHitNumberForTesting();
    // The engine's thread and the main thread take turns, as the engine and the window do.
    std::thread engine([] {
        SetSessionUuid("CLIENT-ID");
        StartAnalyticsSession(true, "enUS", "us", "12345", false, true, "osp");
    });
    // Each thread is joined before the next event is reported. That makes the order of the posts
    // certain, so the test can compare the whole list by position.
    engine.join();
    ReportPageView("/install/language-selection/");
    std::thread engineAgain([] {
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportErrorString(kErrorImpression, "Failed to extract", "ctx");
        ReportInstallReport("install-agent", "install/agent", 3, -1);
    });
    engineAgain.join();
    ReportSessionStop();
    const std::vector<Request> requests = Drain();

    // The hits carry the uuid given to SetSessionUuid as cid, while the messages below carry the
    // user's stored USER-UUID; the two ids differ here so that a mix-up would show.
    const std::string head = "v=1&tid=UA-31415926-5&cid=CLIENT-ID&z=";
    const std::string app = "&an=%2FAPP%2Fbootstrapper&av=1.0.0.2955&ul=enUS";
    const auto hit = [&](int n, const std::string& rest) {
        return head + std::to_string(z + n) + app + rest;
    };
    struct Expected {
        const char* type;  // the BI message; null for a measurement-protocol hit
        std::string body;  // decoded BI message, or the hit's exact body
    };
    // Ten requests from five reporting calls: three from the session start, one from the page
    // view, and two each from the error, the install report and the stop. The error names
    // "setup-start" because that was the last step when it was reported. The install report has no
    // field 5, since its beta agent version is -1. The page "install/agent" gains its outer
    // slashes, while "/install/language-selection/" keeps the ones it has.
    const Expected expected[] = {
        {"OSTV.BI.SessionGenerate", "1: 12345\n2: T\n3: \"USER-UUID\"\n"},
        {nullptr, hit(0, "&t=pageview&dh=us.ostravel.com&dp=%2Fsetup-start%2F")},
        {"OSTV.BI.BootstrapperSession",
         "1: 12345\n2: T\n3: \"setup-start\"\n4: \"USER-UUID\"\n5: \"osp\"\n6: \"enUS\"\n"
         "7: 2955\n8: 0\n"},
        {nullptr, hit(1, "&t=pageview&dh=us.ostravel.com&dp=%2Finstall%2Flanguage-selection%2F")},
        {"OSTV.BI.BootstrapperError",
         "1: 12345\n2: T\n3: \"setup-start\"\n4: \"bootstrapper error-impression\"\n"
         "5: \"Failed to extract\"\n6: \"ctx\"\n7: 2955\n8: \"STATE_CHECK_ENVIRONMENT\"\n"},
        {nullptr, hit(2, "&t=event&ec=App_Error&ea=error-impression&el=Failed%20to%20extract")},
        {"OSTV.BI.BootstrapperInstallReport", "1: 12345\n2: T\n3: \"install-agent\"\n4: 3\n6: 1\n"},
        {nullptr, hit(3, "&t=pageview&dh=us.ostravel.com&dp=%2Finstall%2Fagent%2F")},
        {nullptr, hit(4, "&t=pageview&dh=us.ostravel.com&dp=%2Fsetup-stop%2F")},
        {"OSTV.BI.BootstrapperSession",
         "1: 12345\n2: T\n3: \"setup-stop\"\n4: \"USER-UUID\"\n5: \"osp\"\n6: \"enUS\"\n"
         "7: 2955\n8: 0\n"},
    };
    // Fatal, because the loop uses the request index for the expected table too and would read
    // past its end if more requests came.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const Request& got = requests[i];
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.Header("User-Agent"), "Bootstrapper/1.0.0.2955");
        EXPECT_EQ(got.Header("Content-Type"), "text/plain");
        // The value check alone would not reveal a second header of the same name, so the count is
        // checked as well.
        EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
        if (expected[i].type != nullptr) {
            EXPECT_EQ(got.path, "/submit/OSTV_APP");
            EXPECT_EQ(got.Header("ir-exchange"), "BIAPI");
            EXPECT_EQ(TypeOf(got), expected[i].type);
            EXPECT_EQ(DecodeRaw(got.body), expected[i].body);
        } else {
            EXPECT_EQ(got.path, "/collect");
            EXPECT_EQ(got.HeaderCount("ir-exchange"), 0u);
            EXPECT_EQ(got.body, expected[i].body);
        }
    }
}

TEST_F(SetupEventsFlowTest, ErrorsCarryTheLastStepAndTheStateAndOnlyImpressionsGoToBothSinks) {
    StartManager(Config());
    SetSessionUuid("CLIENT-ID");
    // Reported before any session step, so its step must be the initial "Unknown" and its state
    // empty.
    ReportError(kErrorInvisible, "before the session", "c");
    ReportError(kErrorClickThrough, "", "an empty text sends nothing");
    // 3 is one past kErrorInvisible, the largest valid type. This call and the one before it must
    // leave no request, or the positions used below would shift.
    ReportError(3, "outside the table", "sends nothing");
    StartAnalyticsSession(false, "deDE", "eu", "not a number", true, false, "osp");
    SetBootstrapperState("STATE_EXTRACT_AGENT");
    ReportSelfPatch("http://patch.example/mfil", 3001);
    ReportError(kErrorClickThrough, "after the self-patch", "");
    // The numeric codes reach the message as text with a prefix for their source: 12 becomes
    // "BTS12" and 2300 becomes "AGT2300".
    ReportBootstrapperError(kErrorInvisible, 12, "engine");
    ReportAgentError(kErrorInvisible, 2300, "agent");
    const std::vector<Request> requests = Drain();

    EXPECT_TRUE(OnPath(requests, "/collect").empty());  // no impression, no setup pageview
    const std::vector<Request> bi = OnPath(requests, "/submit/OSTV_APP");
    ASSERT_EQ(bi.size(), 6u);
    struct Expected {
        const char* step;
        const char* type;
        const char* message;
        const char* state;
    };
    const Expected errors[] = {
        {"Unknown", "bootstrapper error-invisible", "before the session", ""},
        {"selfupdate", "bootstrapper error-click-through", "after the self-patch",
         "STATE_EXTRACT_AGENT"},
        {"selfupdate", "bootstrapper error-invisible", "BTS12", "STATE_EXTRACT_AGENT"},
        {"selfupdate", "bootstrapper error-invisible", "AGT2300", "STATE_EXTRACT_AGENT"},
    };
    // Positions of the four errors among the six messages. Position 1 is the session report and
    // position 2 the self-patch report, both checked after the loop.
    const size_t errorAt[] = {0, 3, 4, 5};
    for (size_t i = 0; i < std::size(errors); ++i) {
        SCOPED_TRACE(errors[i].message);
        const Request& got = bi[errorAt[i]];
        // The type is checked before parsing, because protobuf can accept the bytes of a different
        // message and keep what it does not know as unknown fields.
        ASSERT_EQ(TypeOf(got), "OSTV.BI.BootstrapperError");
        OSTV::BI::BootstrapperError message;
        ASSERT_TRUE(message.ParseFromString(got.body));
        EXPECT_EQ(message.step(), errors[i].step);
        EXPECT_EQ(message.error_type(), errors[i].type);
        EXPECT_EQ(message.error_message(), errors[i].message);
        EXPECT_EQ(message.bootstrapper_state(), errors[i].state);
        EXPECT_EQ(message.bootstrapper_version(), 2955);
    }
    // The session started without session-generate: one session report, the launcher's step,
    // the session id of a text that is no number, and the in-game-room flag.
    ASSERT_EQ(TypeOf(bi[1]), "OSTV.BI.BootstrapperSession");
    OSTV::BI::BootstrapperSession session;
    ASSERT_TRUE(session.ParseFromString(bi[1].body));
    EXPECT_EQ(session.step(), "launcher-start");
    EXPECT_EQ(session.session_id(), 0u);
    EXPECT_TRUE(session.is_igr_mode());
    EXPECT_EQ(session.game_locale(), "deDE");
    EXPECT_EQ(TypeOf(bi[2]), "OSTV.BI.BootstrapperSelfPatch");
    EXPECT_EQ(DecodeRaw(bi[2].body),
              "1: 0\n2: T\n3: \"http://patch.example/mfil\"\n4: 2955\n5: 3001\n");
}

TEST_F(SetupEventsFlowTest, WithAnalyticsSwitchedOffNothingIsSentFromAnyEvent) {
    WritePreference(false);
    StartManager(Config());
    // Shows that the preference was taken up, so the empty result below comes from the switch and
    // not from a missing manager.
    EXPECT_FALSE(manager_->options().enabled);
    SetSessionUuid("CLIENT-ID");
    std::thread engine([] {
        StartAnalyticsSession(true, "enUS", "us", "1", false, true, "osp");
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportErrorString(kErrorImpression, "QXROSVBTS0000000C", "");
        ReportSelfPatch("http://patch.example/mfil", 2);
    });
    engine.join();
    ReportPageView("/install/language-selection/");
    ReportInstallReport("install-ostv", "install/ostv", -1, -1);
    ReportSessionStop();
    // Drain ends the manager first, so an empty list means that nothing was sent, not that
    // requests are still waiting.
    EXPECT_TRUE(Drain().empty());
    // The events were built all the same: the log shows the error string.
    EXPECT_FALSE(Messages("Main").empty());
}

TEST_F(SetupEventsFlowTest, ARefusedEndpointLosesNothingThatIsKept) {
    // Gives an address where connections fail at once, so the lost messages cost the test no
    // timeout.
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    AnalyticsConfig config = Config();
    config.biSubmitUrl = refused.Url("/submit/OSTV_APP");
    StartManager(config);
    SetSessionUuid("CLIENT-ID");
    StartAnalyticsSession(true, "enUS", "us", "77", false, true, "osp");
    ReportInstallReport("install-landing", "install/landing", 5, 6);
    // Two hits remain: the page view of the session start and that of the install report. The
    // three messages between and around them went to the refused port.
    const std::vector<Request> hits = Drain();
    // The other endpoint got every hit, in order.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NE(hits[0].body.find("&dp=%2Fsetup-start%2F"), std::string::npos) << hits[0].body;
    EXPECT_NE(hits[1].body.find("&dp=%2Finstall%2Flanding%2F"), std::string::npos);

    // The session and its last step outlive the failed sends.
    StartManager(Config());
    ReportError(kErrorInvisible, "later", "");
    const std::vector<Request> later = OnPath(Drain(), "/submit/OSTV_APP");
    ASSERT_EQ(later.size(), 1u);
    OSTV::BI::BootstrapperError error;
    ASSERT_TRUE(error.ParseFromString(later[0].body));
    EXPECT_EQ(error.session_id(), 77u);
    EXPECT_EQ(error.step(), "install-landing");
}

TEST_F(SetupEventsFlowTest, AStalledEndpointDoesNotHoldTheEndOfTheRun) {
    AnalyticsRecorder::Options stall;
    stall.stallMs = AnalyticsRecorder::kStallUntilStop;  // accepts, never answers
    ASSERT_TRUE(recorder_.SetOptions(stall));
    AnalyticsConfig config = Config();
    // Short limits keep the test quick: without them, ending the manager could wait on answers
    // that never come.
    config.limits.requestTimeout = std::chrono::milliseconds(300);
    config.limits.drainTimeout = std::chrono::milliseconds(300);
    StartManager(config);
    SetSessionUuid("CLIENT-ID");
    for (int i = 0; i < 10; ++i)
        StartAnalyticsSession(true, "enUS", "us", "1", false, true, "osp");
    // Makes sure that one request has reached the recorder before the drain begins, so the lower
    // bound below does not depend on timing.
    ASSERT_TRUE(recorder_.WaitForRequests(1, kWait));
    const size_t reached = Drain().size();  // returns although nothing is answered
    EXPECT_GE(reached, 1u);
    EXPECT_LT(reached, 40u);  // 10 sessions of 4 requests: the rest was dropped at the bound
}

TEST_F(SetupEventsFlowTest, TheSettingsGameMapAndTheUsersUuidShapeTheSession) {
    // The game map is set together with a true setup flag, to show that "conversion-" wins over
    // "setup-".
    host_.gameMap = true;
    StartManager(Config());
    SetSessionUuid("");
    EXPECT_EQ(GetSessionInfo().uuid, "USER-UUID");
    StartAnalyticsSession(false, "enUS", "us", "5", false, true, "osp");
    EXPECT_EQ(MakeStepName("stop"), "conversion-stop");
    // The prefix is worked out anew on each call, so changing the setting alters the name at once,
    // without a new session. Requests built earlier keep "conversion-start".
    host_.gameMap = false;
    EXPECT_EQ(MakeStepName("stop"), "setup-stop");
    const std::vector<Request> requests = Drain();
    ASSERT_EQ(requests.size(), 2u);
    // The closing "&" ends the match at the value's end, so a longer id that merely starts with
    // USER-UUID would not pass. Request 0 is the page view, which comes before the session report.
    EXPECT_NE(requests[0].body.find("&cid=USER-UUID&"), std::string::npos);
    EXPECT_NE(requests[0].body.find("&dp=%2Fconversion-start%2F"), std::string::npos);
}

}  // namespace
}  // namespace qva::analytics
