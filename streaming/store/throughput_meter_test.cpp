/*
 * Drives a meter with explicit times, so the results do not depend on the real clock, and checks
 * the rate, the ring's wrap and when the callback fires. The fixture resets the meter and the
 * recorded reports before each test, and StartAt gives the ring its first sample.
 */
#include "streaming/store/throughput_meter.h"

#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::Storage {
namespace {

struct Report {
    uint64_t a, b, written;
    uint32_t rate;
};
// Global because the callback is a plain function pointer and carries no context of its own.
std::vector<Report> g_reports;

void Record(uint64_t a, uint64_t b, uint64_t written, uint32_t rate) {
    g_reports.push_back(Report{a, b, written, rate});
}

class ThroughputMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports.clear();
        meter_.Reset();
    }
    // The flag is shared by all meters, so a test that clears it would otherwise affect the next
    // one.
    void TearDown() override { ThroughputMeter::SetHoldBack(true); }
    // Started at `t` with its first sample, as the streaming front starts the process-wide one.
    void StartAt(uint32_t t) {
        meter_.MarkStartAt(t);
        // Sampled before the meter is enabled, so starting makes no report; `t` must exceed 100 or
        // the empty ring's spacing check drops the sample.
        meter_.AddWrittenAt(0, t);
        meter_.SetEnabled(true);
    }

    ThroughputMeter meter_;
};

TEST_F(ThroughputMeterTest, RateComesFromTheUsableSamples) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint32_t>> additions;  // bytes at time
        uint32_t rate;
    };
    const uint32_t t = 50000;
    // In the second case the totals 0 at t and 2000 at t + 2000 are compared, 2000 / 2000 = 1, so
    // 1000. In the fourth, 900 / 1000 truncates to 0.
    const std::vector<Case> cases = {
        {"one sample after the start sample", {{4000000, t + 1500}}, 2666000},
        {"the newest sample is left out",
         {{1000, t + 1000}, {1000, t + 2000}, {99999, t + 2500}},
         1000},
        {"samples closer than 100 ms are not stored", {{500, t + 50}, {500, t + 100}}, 0},
        {"below 1000 bytes per second is 0", {{900, t + 1000}, {100, t + 2000}}, 0},
        {"nothing written", {{0, t + 1000}, {0, t + 2000}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meter_.Reset();
        StartAt(t);
        for (const auto& [bytes, at] : c.additions)
            meter_.AddWrittenAt(bytes, at);
        EXPECT_EQ(meter_.Rate(), c.rate);
    }
}

TEST_F(ThroughputMeterTest, TheRingWrapsAfterFiftyOneSamples) {
    StartAt(1000);
    // With the start sample 61 are stored, leaving k = 10 to 60. The newest is skipped, so the
    // rate is (590000 - 100000) / 49000 = 10, times 1000.
    for (uint32_t k = 1; k <= 60; ++k)
        meter_.AddWrittenAt(10000, 1000 + k * 1000);
    // The oldest samples were overwritten: the rate is that of the last ones, 10000 per second.
    EXPECT_EQ(meter_.Rate(), 10000u);
    EXPECT_EQ(meter_.written(), 600000u);
}

TEST_F(ThroughputMeterTest, ReportsOnlyWhileEnabledAndNotHeldBack) {
    meter_.SetCallback(&Record);
    StartAt(10000);
    meter_.AddCounterAAt(5, 10000 + 4999);  // held back
    meter_.AddWrittenAt(7000, 10000 + 2000);
    EXPECT_TRUE(g_reports.empty());
    meter_.AddCounterAAt(5, 10000 + 5000);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].a, 10u);
    EXPECT_EQ(g_reports[0].written, 7000u);
    // Counter changes store no sample, so the rate is 7000 bytes over the 2000 ms since the start:
    // 3, times 1000.
    EXPECT_EQ(g_reports[0].rate, 3000u);

    ThroughputMeter::SetHoldBack(false);
    meter_.Reset();
    meter_.SetCallback(&Record);
    g_reports.clear();
    StartAt(20000);
    meter_.AddCounterAAt(1, 20001);
    EXPECT_EQ(g_reports.size(), 1u);
    meter_.SetEnabled(false);
    meter_.AddCounterAAt(1, 20002);
    meter_.AddWrittenAt(1, 30000);
    EXPECT_EQ(g_reports.size(), 1u);
}

}  // namespace
}  // namespace Corvalen::Storage
