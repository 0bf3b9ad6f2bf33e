#include "core/file/throttle_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/file_test_support.h"
#include "core/file/null_layer.h"

namespace Corvalen::File {
namespace {

using Testing::GetRecorder;
using Testing::Pattern;
using Testing::TempDir;
using Testing::WriteFile;

// The throttle's clock and sleep, driven by the test: the clock stands still unless a test
// advances it, and sleeps are only recorded.
Time::Timestamp g_now = 0;
std::vector<uint32_t> g_sleeps;

Time::Timestamp FakeClock() {
    return g_now;
}
void FakeSleep(uint32_t microseconds) {
    g_sleeps.push_back(microseconds);
}

// Advances the fake clock by this much on every reading: each request then seems to take it.
int64_t g_tick = 0;
Time::Timestamp TickingClock() {
    g_now += g_tick;
    return g_now;
}

class ThrottleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ResetThrottle();
        g_now = 0;
        g_tick = 0;
        g_sleeps.clear();
        SetThrottleSeamsForTesting(&FakeClock, &FakeSleep);
    }
    void TearDown() override {
        while (PopLayer(GetGlobalStack(), &FileStack_Throttle)) {
        }
        SetThrottleSeamsForTesting(nullptr, nullptr);
        ResetThrottle();
    }
    // Opens a file of `size` bytes with the throttle on top of the process-wide stack.
    StreamRecord* OpenThrottled(size_t size) {
        WriteFile(dir_ / "data", Pattern(size));
        PushLayer(GetGlobalStack(), &FileStack_Throttle);
        StreamRecord* stream = nullptr;
        EXPECT_TRUE(Open((dir_ / "data").c_str(), FILE_MODE_OPEN_READ, &stream));
        return stream;
    }
    int32_t ReadBytes(StreamRecord* stream, int32_t count) {
        std::vector<char> buffer(static_cast<size_t>(count));
        int32_t got = count;
        EXPECT_TRUE(Read(stream, buffer.data(), &got));
        return got;
    }

    TempDir dir_;
};

TEST_F(ThrottleTest, StartValues) {
    const ThrottleSettings settings = GetThrottleSettings();
    EXPECT_EQ(settings.latency, 0);
    EXPECT_EQ(settings.rate, 56888);
    EXPECT_EQ(settings.debt, 0);
}

TEST_F(ThrottleTest, ReadsSleepOffTheirDebtAtTheRate) {
    StreamRecord* stream = OpenThrottled(60000);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(g_sleeps.empty());  // the open owes nothing at latency 0

    // One second's worth of bytes in no time: one second of sleep.
    EXPECT_EQ(ReadBytes(stream, 56888), 56888);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1000000});
    EXPECT_EQ(GetThrottleSettings().debt, 0);

    // 500 bytes owe about 8.8 ms: kept, not slept.
    g_sleeps.clear();
    EXPECT_EQ(ReadBytes(stream, 500), 500);
    EXPECT_TRUE(g_sleeps.empty());
    const int64_t kept = GetThrottleSettings().debt;
    EXPECT_NEAR(static_cast<double>(kept), 500.0 / 56888.0 * 1e9, 1000.0);

    // 100 more take the debt past 10 ms: 10 ms slept, the part below a millisecond kept.
    EXPECT_EQ(ReadBytes(stream, 100), 100);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{10000});
    const int64_t rest = GetThrottleSettings().debt;
    EXPECT_GE(rest, 0);
    EXPECT_LT(rest, 1000000);
    EXPECT_NEAR(static_cast<double>(rest), 600.0 / 56888.0 * 1e9 - 10e6, 2000.0);

    // ReadAt passes through without throttling.
    g_sleeps.clear();
    std::vector<char> buffer(56888);
    int32_t count = 56888;
    EXPECT_TRUE(ReadAt(stream, buffer.data(), 0, &count, 0));
    EXPECT_TRUE(g_sleeps.empty());
    Close(stream);
}

TEST_F(ThrottleTest, SlowRequestsEarnAtMostOneSecondOfCredit) {
    StreamRecord* stream = OpenThrottled(200000);
    ASSERT_NE(stream, nullptr);
    SetThrottleSeamsForTesting(&TickingClock, &FakeSleep);
    g_tick = 5000000000;  // every request seems to take five seconds
    EXPECT_EQ(ReadBytes(stream, 1000), 1000);
    EXPECT_EQ(GetThrottleSettings().debt, -1000000000);
    g_tick = 0;
    // The second's credit pays for one second of bytes, not for more.
    EXPECT_EQ(ReadBytes(stream, 56888), 56888);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(ReadBytes(stream, 56888), 56888);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1000000});
    Close(stream);
}

TEST_F(ThrottleTest, LatencyIsSleptAfterEachOpenAndRead) {
    SetThrottleLatency(7);
    SetThrottleRate(0);  // no rate limit: only the latency
    StreamRecord* stream = OpenThrottled(100);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{7000});
    EXPECT_EQ(ReadBytes(stream, 50), 50);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{7000, 7000}));
    int64_t position = 0;
    EXPECT_TRUE(Tell(stream, &position));  // other requests are not delayed
    EXPECT_EQ(g_sleeps.size(), 2u);
    EXPECT_EQ(position, 50);
    Close(stream);
}

TEST_F(ThrottleTest, LongSleepsAreMadeInPiecesOfFourThousandSeconds) {
    SetThrottleRate(1);
    RunThrottle(10000, 0);  // 10,000 seconds owed
    ASSERT_EQ(g_sleeps.size(), 3u);
    EXPECT_EQ(g_sleeps[0], 4000000000u);
    EXPECT_EQ(g_sleeps[1], 4000000000u);
    const int64_t expected = static_cast<int64_t>(10000.0f / 1.0f * 1.0e9f);
    EXPECT_EQ(int64_t{g_sleeps[2]}, (expected / 1000000 - 8000000) * 1000);
    EXPECT_EQ(GetThrottleSettings().debt, expected % 1000000);
}

TEST_F(ThrottleTest, SlotsPassOnExceptShutdown) {
    LayerRef stack;
    PushLayer(&stack, &FileStack_Null);
    PushLayer(&stack, &Testing::FileStack_Recording);
    PushLayer(&stack, &FileStack_Throttle);
    GetRecorder().Reset();
    for (uint64_t op = 0; op < FILE_OP_SHUTDOWN; op += 8) {
        FileRequest request{};
        request.op = op;
        request.info = &request.infoBuffer;
        Dispatch(&stack, &request);
    }
    std::vector<uint64_t> expected;
    for (uint64_t op = 0; op < FILE_OP_SHUTDOWN; op += 8)
        expected.push_back(op);  // every op reaches the layer below, Seek and SetSparse too
    FileRequest shutdown{};
    shutdown.op = FILE_OP_SHUTDOWN;
    EXPECT_FALSE(Dispatch(&stack, &shutdown));  // and Shutdown is not passed on
    EXPECT_EQ(GetRecorder().Ops(), expected);
    EXPECT_EQ(FileStack_Throttle.slots[SlotOfOp(FILE_OP_SEEK)], nullptr);
    EXPECT_EQ(FileStack_Throttle.slots[SlotOfOp(FILE_OP_SET_SPARSE)], nullptr);
    GetRecorder().Reset();
}

}  // namespace
}  // namespace Corvalen::File
