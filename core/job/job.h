// A unit of work of the dataflow job system, and the data that flows between jobs.
//
// A Job has up to four input slots and one output, each a reference-counted JobData, and at
// most one consumer: the job that receives its output in one of its input slots. Concrete
// jobs derive from Job and implement Execute (the work; reads inputs, sets the output) and
// GetJobType (chooses the worker pool, see job_controller.h).
//
// A job whose upstream job failed or was cancelled is cancelled: Run does not execute it and
// reports failure, so its own consumer is cancelled in turn.
//
// Ownership: a job holds one reference to each input, to its output and to its consumer;
// its destructor drops them. Jobs and data live on the heap (they delete themselves when the
// last reference goes).
//
// Threads: a job is set up on one thread, then handed to the controller, whose mutex
// serialises all bookkeeping; Execute runs on one pool thread (or inline on the controller's
// thread) and must touch nothing but the job's own inputs and output. Handing the job between
// threads goes through the pools' locked queues, which orders those accesses.
#pragma once

#include <cstdint>

#include "core/job/ref_ptr.h"
#include "core/lock/ref_counted.h"

namespace Corvalen::Jobs {

inline constexpr int32_t kMaxJobInputs = 4;

// The data a job consumes or produces. Adds nothing; concrete jobs derive their data from it.
class JobData : public Lock::RefCounted {
public:
    JobData() = default;
    ~JobData() override = default;
};

class Job : public Lock::RefCounted {
public:
    // `inputCount` is cut to 0..kMaxJobInputs.
    explicit Job(int32_t inputCount);
    ~Job() override;

    // The work. Returns success; sets the output on success.
    virtual bool Execute() = 0;
    // Chooses the pool the job runs on.
    virtual int32_t GetJobType() const = 0;
    // True when each of the first GetInputCount() inputs is set.
    virtual bool IsReady() const;

    int32_t GetInputCount() const { return inputCount_; }
    // False for an index out of range.
    bool HasInput(int32_t index) const;
    // The input (borrowed), or null when it is not set or the index is out of range.
    JobData* GetInput(int32_t index) const;
    // Takes a reference to `data` (null clears the slot) and drops the previous one. An index
    // out of range is ignored.
    void SetInput(int32_t index, JobData* data);
    // The output (borrowed), or null.
    JobData* GetOutput() const { return output_.Get(); }
    // Takes a reference to `data` and drops the previous output.
    void SetOutput(JobData* data) { output_ = RefPtr<JobData>(data); }
    // The job that receives the output in input `slot`; null for none.
    void SetConsumer(Job* consumer, int32_t slot);
    Job* GetConsumer() const { return consumer_.Get(); }
    int32_t GetConsumerSlot() const { return consumerSlot_; }

    // Run on the thread that hands the job to its pool instead of on a pool thread.
    void SetRunInline(bool runInline) { runInline_ = runInline ? 1 : 0; }
    bool IsRunInline() const { return runInline_ != 0; }

    // Cancelled: records failure without executing and returns false. Otherwise records and
    // returns the result of Execute.
    bool Run();
    bool Failed() const { return succeeded_ == 0; }
    bool IsCancelled() const { return cancelled_ != 0; }

    // Hands the result to the consumer: on success with an output, the output moves into the
    // consumer's slot; otherwise the slot receives a new empty JobData and the consumer is
    // cancelled. Returns the consumer, or null when there is none or the slot is outside
    // 0..kMaxJobInputs-1.
    RefPtr<Job> DeliverOutput();

private:
    int32_t inputCount_;
    RefPtr<JobData> inputs_[kMaxJobInputs];  // null = not yet supplied
    RefPtr<JobData> output_;
    RefPtr<Job> consumer_;
    int32_t consumerSlot_ = 0;
    uint8_t runInline_ = 0;
    uint8_t succeeded_ = 1;
    uint8_t cancelled_ = 0;
};

}  // namespace Corvalen::Jobs
