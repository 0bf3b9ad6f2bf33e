/*
 * Slows Open and Read to the pace of a configured medium by sleeping after the lower layers have
 * answered. ThrottledPass times the request and hands bytes and elapsed time to RunThrottle, which
 * sleeps the latency and then settles a running debt in nanoseconds. Settings, debt and the test
 * seams are process-wide atomics, so all throttle layers draw on the same debt.
 */
#include "core/file/throttle_layer.h"

#include <unistd.h>

#include <atomic>

namespace Corvalen::File {
namespace {

constexpr int32_t kStartLatency = 0;
constexpr int64_t kStartRate = 56888;
// Negative debt is credit, so this is a lower bound.
constexpr int64_t kMaxCredit = -1000000000;    // one second
constexpr int64_t kSleepThreshold = 10000001;  // a debt below this is kept, not slept
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
// In microseconds this is 4,000,000,000, which still fits the uint32_t a sleep takes.
constexpr int64_t kSleepPieceMilliseconds = 4000000;

std::atomic<int32_t> g_latency{kStartLatency};
std::atomic<int64_t> g_rate{kStartRate};
std::atomic<int64_t> g_debt{0};
std::atomic<ThrottleClock> g_clock{nullptr};
std::atomic<ThrottleSleep> g_sleep{nullptr};

Time::Timestamp Now() {
    ThrottleClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Time::GetTime();
}

void SleepMicroseconds(uint32_t microseconds) {
    ThrottleSleep sleep = g_sleep.load(std::memory_order_acquire);
    if (sleep != nullptr) {
        sleep(microseconds);
    } else {
        usleep(microseconds);
    }
}

void SleepMilliseconds(int64_t milliseconds) {
    // 10,000,000 ms is slept as 4,000,000, 4,000,000 and 2,000,000.
    while (milliseconds > kSleepPieceMilliseconds) {
        SleepMicroseconds(static_cast<uint32_t>(kSleepPieceMilliseconds * 1000));
        milliseconds -= kSleepPieceMilliseconds;
    }
    if (milliseconds > 0)
        SleepMicroseconds(static_cast<uint32_t>(milliseconds * 1000));
}

// Transfer time of `bytes` at `rate`, computed in single precision as the medium model has it.
int64_t ExpectedNanoseconds(int64_t bytes, int64_t rate) {
    if (rate <= 0 || bytes <= 0)
        return 0;
    const float expected = static_cast<float>(bytes) / static_cast<float>(rate) * 1.0e9f;
    // Converting a float outside int64_t's range is undefined, so the cap comes before the cast:
    // 10,000,000,000 bytes at rate 1 would be 1e19 ns.
    if (!(expected < 9.0e18f))
        return INT64_MAX / 4;  // far beyond any sleep worth having; keeps the sums finite
    return static_cast<int64_t>(expected);
}

bool Pass(LayerRef* link, FileRequest* request) {
    return DispatchBelow(link, request);
}

bool ThrottledPass(LayerRef* link, FileRequest* request) {
    const Time::Timestamp start = Now();
    const bool answer = DispatchBelow(link, request);
    // Taken before RunThrottle, so the throttle's own sleep never counts as transfer time.
    const Time::Timestamp end = Now();
    const int64_t bytes = request->op == FILE_OP_READ ? request->count : 0;
    RunThrottle(bytes, end - start);
    return answer;
}

bool Refuse(LayerRef*, FileRequest*) {
    return false;
}

constexpr FileSystemOps MakeThrottleTable() {
    FileSystemOps ops{};
    // Every slot passes through by default; the assignments after the loop must follow it or they
    // would be overwritten.
    for (auto& slot : ops.slots)
        slot = &Pass;
    ops.slots[SlotOfOp(FILE_OP_OPEN)] = &ThrottledPass;
    ops.slots[SlotOfOp(FILE_OP_READ)] = &ThrottledPass;
    ops.slots[SlotOfOp(FILE_OP_SEEK)] = nullptr;
    ops.slots[SlotOfOp(FILE_OP_SET_SPARSE)] = nullptr;
    ops.slots[SlotOfOp(FILE_OP_SHUTDOWN)] = &Refuse;
    return ops;
}

}  // namespace

ThrottleSettings GetThrottleSettings() {
    return ThrottleSettings{g_latency.load(std::memory_order_relaxed),
                            g_rate.load(std::memory_order_relaxed),
                            g_debt.load(std::memory_order_relaxed)};
}

void SetThrottleLatency(int32_t milliseconds) {
    g_latency.store(milliseconds, std::memory_order_relaxed);
}

void SetThrottleRate(int64_t bytesPerSecond) {
    // Debt is stored as time, so what is already owed is not rescaled to the new rate.
    g_rate.store(bytesPerSecond, std::memory_order_relaxed);
}

void ResetThrottle() {
    g_latency.store(kStartLatency, std::memory_order_relaxed);
    g_rate.store(kStartRate, std::memory_order_relaxed);
    g_debt.store(0, std::memory_order_relaxed);
}

void RunThrottle(int64_t bytes, int64_t elapsedNanoseconds) {
    const int32_t latency = g_latency.load(std::memory_order_relaxed);
    if (latency > 0)
        SleepMilliseconds(latency);
    const int64_t expected = ExpectedNanoseconds(bytes, g_rate.load(std::memory_order_relaxed));
    if (elapsedNanoseconds < 0)
        elapsedNanoseconds = 0;  // a wall clock stepped back during the request
    // At 56,888 bytes per second, 500 instant bytes owe about 8.79 ms and are kept; 100 more raise
    // the debt to about 10.55 ms, so 10 ms is slept and 0.55 ms stays.
    int64_t debt = g_debt.load(std::memory_order_relaxed) + expected - elapsedNanoseconds;
    if (debt < kMaxCredit)
        debt = kMaxCredit;
    if (debt < kSleepThreshold) {
        g_debt.store(debt, std::memory_order_relaxed);
        return;
    }
    // Stored before sleeping, so other threads do not see, and sleep off, the same debt meanwhile.
    g_debt.store(debt % kNanosecondsPerMillisecond, std::memory_order_relaxed);
    SleepMilliseconds(debt / kNanosecondsPerMillisecond);
}

void SetThrottleSeamsForTesting(ThrottleClock clock, ThrottleSleep sleep) {
    // Release pairs with the acquire loads in Now and SleepMicroseconds.
    g_clock.store(clock, std::memory_order_release);
    g_sleep.store(sleep, std::memory_order_release);
}

}  // namespace Corvalen::File

constinit const Corvalen::File::FileSystemOps FileStack_Throttle =
    Corvalen::File::MakeThrottleTable();
