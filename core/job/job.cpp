/*
 * Holds a job's inputs, runs it and passes the result on. Run records success or failure, and
 * DeliverOutput acts on that record, so Run must come first: a job starts out marked as succeeded.
 * A failure travels down the chain because each consumer is cancelled in turn.
 */
#include "core/job/job.h"

#include <algorithm>

namespace Corvalen::Jobs {

Job::Job(int32_t inputCount) : inputCount_(std::clamp(inputCount, 0, kMaxJobInputs)) {}

Job::~Job() = default;

bool Job::IsReady() const {
    // A job with no inputs is ready at once.
    for (int32_t i = 0; i < inputCount_; ++i) {
        if (!inputs_[i])
            return false;
    }
    return true;
}

bool Job::HasInput(int32_t index) const {
    if (index < 0 || index >= kMaxJobInputs)
        return false;
    return static_cast<bool>(inputs_[index]);
}

JobData* Job::GetInput(int32_t index) const {
    if (index < 0 || index >= kMaxJobInputs)
        return nullptr;
    return inputs_[index].Get();
}

void Job::SetInput(int32_t index, JobData* data) {
    if (index < 0 || index >= kMaxJobInputs)
        return;
    inputs_[index] = RefPtr<JobData>(data);
}

void Job::SetConsumer(Job* consumer, int32_t slot) {
    consumer_ = RefPtr<Job>(consumer);
    consumerSlot_ = slot;
}

bool Job::Run() {
    if (cancelled_ != 0) {
        succeeded_ = 0;
        return false;
    }
    succeeded_ = Execute() ? 1 : 0;
    return succeeded_ != 0;
}

RefPtr<Job> Job::DeliverOutput() {
    if (!consumer_ || consumerSlot_ < 0 || consumerSlot_ >= kMaxJobInputs)
        return RefPtr<Job>();
    Job* consumer = consumer_.Get();
    if (succeeded_ != 0 && output_) {
        consumer->inputs_[consumerSlot_] = std::move(output_);  // leaves output_ null
    } else {
        // The empty data fills the slot so that the consumer can still become ready; otherwise it
        // would never be scheduled and could not pass the failure on.
        consumer->inputs_[consumerSlot_] = RefPtr<JobData>(new JobData());
        consumer->cancelled_ = 1;
    }
    return consumer_;
}

}  // namespace Corvalen::Jobs
