/*
 * Checks the event functions from the caller's side, without looking at the requests they send.
 * The fixture turns each recorded call into a line of text and captures the log, so one test can
 * compare a whole run of engine calls, in order, with what was logged. The plain tests after it
 * cover reading a session id, the session's text form and the field makers. They share the
 * process-wide session record, so a test that changes it puts it back.
 */
#include "analytics/setup_events.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "analytics/analytics_manager.h"
#include "analytics/call_recorder.h"
#include "bootstrapper/log/log_test_support.h"

namespace qva::analytics {
namespace {

class SetupEventsTest : public ostv::log::testing::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // owned by the logger
        // The callback holds this fixture's address, so TearDown must remove it before calls_ is
        // destroyed; a later event would otherwise write to a dead object.
        SetCallRecorderForTesting([this](const RecordedCall& call) {
            // Arguments are joined with "|" in front of each, so an empty one still shows:
            // SetSessionUuid with an empty text gives "SetSessionUuid|".
            std::string text = call.function;
            for (const std::string& argument : call.arguments)
                text += "|" + argument;
            calls_.push_back(text);
        });
    }
    void TearDown() override {
        SetCallRecorderForTesting(nullptr);
        LoggerTest::TearDown();
    }

    ostv::log::testing::CaptureSink* capture_ = nullptr;  // not owned
    std::vector<std::string> calls_;
};

TEST_F(SetupEventsTest, EngineCallsAreRecordedInOrderAndOnlyTheErrorStringIsLogged) {
    {
        // The inner block ends the manager before the comparison, so that its destructor's own
        // record is part of the list.
        AnalyticsManager manager;
        SetSessionUuid("");
        StartAnalyticsSession(true, "enUS", "us", "12345", false, false, "osp");
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportErrorString(kErrorInvisible, "Failed to create Ostravel directory", "");
        ReportBootstrapperError(kErrorInvisible, 12, "ctx");
        ReportInstallReport("agent-install", "/setup/agent/", 3, -1);
    }
    // ReportErrorString appears once, with no entry for the ReportError it leads to: the list
    // holds what the engine called, not the steps inside. Flags are written as 1 or 0.
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "AnalyticsManager",
                          "SetSessionUuid|",
                          "StartAnalyticsSession|1|enUS|us|12345|0|0|osp",
                          "SetBootstrapperState|STATE_CHECK_ENVIRONMENT",
                          "ReportErrorString|2|Failed to create Ostravel directory|",
                          "ReportBootstrapperError|2|12|ctx",
                          "ReportInstallReport|agent-install|/setup/agent/|3|-1",
                          "~AnalyticsManager",
                      }));

    const std::vector<ostv::log::Entry> entries = capture_->Entries();
    // Two errors were reported, but ReportBootstrapperError logs nothing, so one entry remains.
    // Its message ends in a blank because the additional text is empty.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Main");
    EXPECT_EQ(entries[0].level, ostv::log::LEVEL_ERROR);
    EXPECT_EQ(entries[0].message,
              "Reporting error string: Failed to create Ostravel directory additionalInfo: ");
}

}  // namespace
}  // namespace qva::analytics

namespace qva::analytics {
namespace {

TEST(SetSessionId, ReadsADecimalNumberLeniently) {
    struct Case {
        const char* text;
        uint64_t id;
    };
    // Reading stops at the first character that is no digit, so "12x" gives 12. A minus sign is no
    // digit, so "-5" gives 0 and does not wrap round. The largest 64-bit value is read exactly,
    // and a longer number stays at that value.
    const Case cases[] = {
        {"12345", 12345u},
        {"  42", 42u},
        {"12x", 12u},
        {"abc", 0u},
        {"", 0u},
        {"-5", 0u},
        {"18446744073709551615", 18446744073709551615u},
        {"99999999999999999999999", 18446744073709551615u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetSessionId(c.text, true);
        EXPECT_EQ(GetSessionInfo().session_id, c.id);
        EXPECT_TRUE(GetSessionInfo().igr_mode);
    }
    // The record outlives this test, so it is put back for the tests that follow.
    ResetSessionForTesting();
    EXPECT_EQ(GetSessionInfo().session_id, kNoSessionId);
}

TEST(SessionInfo, HasATextFormAndTheFieldMakers) {
    SessionInfo info;
    info.session_id = 9;
    info.rngseed = GetRngSeed();
    info.version = "1.0.0.2955";
    info.locale = "enUS";
    info.region = "us";
    info.igr_mode = true;
    std::ostringstream text;
    text << info;
    EXPECT_EQ(text.str(),
              "{session_id:9, ostv_account_id:0, rngseed:" + std::to_string(0x04653CC8DF498BD9ull) +
                  ", version:1.0.0.2955, locale:enUS, region:us, igr_mode:1, "
                  "screen_width:0, screen_height:0}");
    const CustomVariablesField variables = MakeCustomVariables();
    EXPECT_EQ(variables.name, "custom_variables");
    ASSERT_EQ(variables.value.size(), 1u);
    EXPECT_EQ(variables.value[0].index, 3);
    EXPECT_EQ(variables.value[0].name, "BootstrapperVersion");
    EXPECT_EQ(variables.value[0].scope, 2);
    EXPECT_EQ(variables.value[0].value, "1.0.0.2955");
    const TimestampField now = MakeTimestampField();
    EXPECT_EQ(now.name, "timestamp");
    // The count is in microseconds, so the bound is 1,600,000,000 seconds after 1970, in September
    // 2020. A clock value given in seconds or milliseconds would fall far below it.
    EXPECT_GT(now.value.time_since_epoch().count(), 1600000000000000);
}

}  // namespace
}  // namespace qva::analytics
