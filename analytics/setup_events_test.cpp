#include "analytics/setup_events.h"

#include <gtest/gtest.h>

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
        SetCallRecorderForTesting([this](const RecordedCall& call) {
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
        AnalyticsManager manager;
        SetSessionUuid("");
        StartAnalyticsSession(true, "enUS", "us", "12345", false, false, "osp");
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportErrorString(kErrorInvisible, "Failed to create Ostravel directory", "");
        ReportBootstrapperError(kErrorInvisible, 12, "ctx");
        ReportInstallReport("agent-install", "/setup/agent/", 3, -1);
    }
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
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Main");
    EXPECT_EQ(entries[0].level, ostv::log::LEVEL_ERROR);
    EXPECT_EQ(entries[0].message,
              "Reporting error string: Failed to create Ostravel directory additionalInfo: ");
}

}  // namespace
}  // namespace qva::analytics
