// Jobs for this folder's tests: each adds its base value to the values of its inputs, or fails
// on request, and can hold its thread until released.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/job/job.h"
#include "core/job/pool_test_support.h"

namespace Corvalen::TestSupport {

class ValueData : public Jobs::JobData {
public:
    explicit ValueData(int32_t v) : value(v) { live.fetch_add(1); }
    ~ValueData() override { live.fetch_sub(1); }
    const int32_t value;
    static inline std::atomic<int32_t> live{0};  // instances alive, for leak checks
};

class TestJob : public Jobs::Job {
public:
    explicit TestJob(int32_t inputs, int32_t type = 0) : Job(inputs), type_(type) {}

    bool Execute() override {
        executions.fetch_add(1);
        if (meter != nullptr)
            meter->Enter();
        if (started != nullptr)
            started->Signal();
        if (release != nullptr)
            release->WaitFor();
        if (meter != nullptr)
            meter->Leave();
        if (fail)
            return false;
        int32_t sum = base;
        for (int32_t i = 0; i < GetInputCount(); ++i) {
            if (auto* data = dynamic_cast<ValueData*>(GetInput(i)))
                sum += data->value;
        }
        SetOutput(new ValueData(sum));
        finished.store(true);
        return true;
    }
    int32_t GetJobType() const override { return type_; }

    int32_t OutputValue() const {
        auto* data = dynamic_cast<ValueData*>(GetOutput());
        return data != nullptr ? data->value : -1;
    }

    std::atomic<int32_t> executions{0};
    std::atomic<bool> finished{false};  // set as Execute's last step on success
    bool fail = false;
    int32_t base = 1;
    ScopedEvent* started = nullptr;  // not owned; signalled when Execute begins
    ScopedEvent* release = nullptr;  // not owned; Execute waits for it (bounded)
    ConcurrencyMeter* meter = nullptr;

private:
    int32_t type_;
};

}  // namespace Corvalen::TestSupport
