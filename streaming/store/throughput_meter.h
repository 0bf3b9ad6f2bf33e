// The throughput meter: how fast fetched data is arriving for storage, from a ring of samples of
// the written total, and the counters its user adds to. The process-wide meter samples every
// byte the storages fetch for writing (AddWrittenBytes); a rate callback, when installed, hears
// of each sample and each counter change while the meter is enabled, except during the first
// 5000 ms after its start while the hold-back flag is on.
//
// Rate: over the usable samples of the ring (the newest slot, which may still be filling, is
// left out), bytes / ms as an integer, times 1000: always a multiple of 1000 bytes per second.
//
// Threads: any thread; each meter has a lock of its own, and the callback runs with it released.
#pragma once

#include <cstdint>
#include <mutex>

namespace Corvalen::Storage {

inline constexpr int32_t kThroughputSamples = 51;
inline constexpr uint32_t kSampleSpacingMs = 100;
inline constexpr uint32_t kHoldBackMs = 5000;

using ThroughputCallback = void (*)(uint64_t counterA, uint64_t counterB, uint64_t written,
                                    uint32_t rate);

class ThroughputMeter {
public:
    ThroughputMeter();

    // Everything zero but the callback, disabled, started now.
    void Reset();
    void MarkStart() { MarkStartAt(Now()); }
    void MarkStartAt(uint32_t nowMs);
    void SetEnabled(bool enabled);
    void SetCallback(ThroughputCallback callback);

    // Adds to the written total and samples it (at most one sample per 100 ms), then reports.
    void AddWritten(uint64_t count) { AddWrittenAt(count, Now()); }
    void AddWrittenAt(uint64_t count, uint32_t nowMs);
    // Stores a sample of the written total in the next ring slot.
    void AddSample(uint32_t nowMs);
    void AddCounterA(uint64_t count) { AddCounterAt(&counterA_, count, Now()); }
    void AddCounterB(uint64_t count) { AddCounterAt(&counterB_, count, Now()); }
    void AddCounterAAt(uint64_t count, uint32_t nowMs) { AddCounterAt(&counterA_, count, nowMs); }

    uint32_t Rate();
    uint64_t written();

    // The hold-back flag, shared by every meter (on by default).
    static void SetHoldBack(bool holdBack);

private:
    struct Sample {
        uint64_t written = 0;
        uint32_t timeMs = 0;
    };

    static uint32_t Now();
    uint32_t RateLocked() const;
    void AddCounterAt(uint64_t* counter, uint64_t count, uint32_t nowMs);
    // A report to make once the lock is released; no callback: none is due.
    struct Pending {
        ThroughputCallback callback = nullptr;
        uint64_t a = 0, b = 0, written = 0;
        uint32_t rate = 0;
        void Send() const {
            if (callback != nullptr)
                callback(a, b, written, rate);
        }
    };
    // Whether a report is due now; called with the lock held.
    bool ReportDue(uint32_t nowMs) const;
    // The report due now, taken with the lock held.
    Pending TakeReport(uint32_t nowMs) const;

    std::mutex mutex_;
    uint64_t counterA_ = 0;
    uint64_t counterB_ = 0;
    uint64_t written_ = 0;
    uint32_t startMs_ = 0;
    Sample ring_[kThroughputSamples];
    int32_t newest_ = 0;
    ThroughputCallback callback_ = nullptr;
    bool enabled_ = false;
};

// The process-wide meter; AddWrittenBytes (file_storage.h) feeds it.
ThroughputMeter& GetThroughputMeter();

}  // namespace Corvalen::Storage
