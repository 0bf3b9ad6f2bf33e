// FileStack_Throttle: a layer that emulates a slow medium. It passes every request on to the
// stack below it and, after each Open and Read, sleeps for a fixed latency and for as long as
// the bytes read would take at the set rate. It is never pushed by the system itself: push it
// like any layer (PushLayer(GetGlobalStack(), &FileStack_Throttle)) when wanted.
//
// The rate is kept as a debt of transfer time: a read adds the time its bytes should take at
// the rate and subtracts the time it really took; only a debt of more than 10 ms is slept off
// (in whole milliseconds, the rest kept), and a read that took longer than its share earns at
// most one second of credit. Seek and SetSparse are left empty (the layers below serve them);
// Shutdown answers false and is not passed on.
//
// Threads: the settings and the debt are process-wide and shared by every throttle layer and
// thread (atomics, updated without a lock: concurrent reads may lose a debt update, which only
// changes how long a sleep lasts). The throttle never fails a request.
#pragma once

#include <cstdint>

#include "core/file/layer_stack.h"
#include "core/time/time.h"

extern const Corvalen::File::FileSystemOps FileStack_Throttle;

namespace Corvalen::File {

struct ThrottleSettings {
    int32_t latency;  // milliseconds slept after each Open and Read; 0 at start
    int64_t rate;     // bytes per second; 56,888 at start; 0 or below: no rate limit
    int64_t debt;     // nanoseconds of transfer time owed; 0 at start
};

ThrottleSettings GetThrottleSettings();
void SetThrottleLatency(int32_t milliseconds);
void SetThrottleRate(int64_t bytesPerSecond);
// Back to the start values (debt 0 too).
void ResetThrottle();

// Runs the throttle once for `bytes` transferred in `elapsedNanoseconds`: the latency, then the
// debt. Called by the layer after each Open (0 bytes) and Read (the bytes read).
void RunThrottle(int64_t bytes, int64_t elapsedNanoseconds);

// Test seam: the clock the layer measures requests with (default Time::GetTime) and the sleep
// it calls (default usleep; given microseconds, at most 4,000,000,000 a call). Null restores the
// default. Set while no throttled request runs.
using ThrottleClock = Time::Timestamp (*)();
using ThrottleSleep = void (*)(uint32_t microseconds);
void SetThrottleSeamsForTesting(ThrottleClock clock, ThrottleSleep sleep);

}  // namespace Corvalen::File
