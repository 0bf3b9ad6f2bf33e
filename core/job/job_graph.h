// Wiring jobs into a graph and submitting it to a controller.
//
// A graph lists jobs (by index) and connections {source, consumer, slot}: the source's output
// goes into the consumer's input slot. Each job feeds at most one consumer and each slot is fed
// by at most one connection; Connect refuses anything else. A valid graph has no cycle and
// every input of every job fed by exactly one of: data set beforehand, or one connection.
//
// Submitting schedules the sources of connections that are ready; every other job runs when
// its upstream jobs deliver to it. A job that is the source of no connection therefore runs
// only when something delivers to it: a graph without connections runs nothing.
//
// Ownership: the graph holds one reference to each job it lists and drops them when
// destroyed; submitted jobs are kept alive by the controller as long as it needs them.
//
// Threads: a graph belongs to one thread at a time. Submission takes the controller's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/job/job.h"
#include "core/job/ref_ptr.h"

namespace Corvalen::Jobs {

class JobController;

struct JobConnection {
    int32_t source;    // index of the producing job
    int32_t consumer;  // index of the consuming job
    int32_t slot;      // the consumer's input slot
};

struct JobGraph {
    std::vector<RefPtr<Job>> jobs;
    std::vector<JobConnection> connections;

    // Connect's index of `connections`, so that each call checks in constant time: per job the
    // connection out of it, per job and input slot (kMaxJobInputs a job) the connection into
    // it; -1 for none. It covers the first `indexed` connections and is made again from all of
    // them when their count is not that (connections appended or removed past Connect). An
    // entry changed in place is seen when it is the one the index names; nothing else reads it.
    std::vector<int32_t> connectionOutOf;
    std::vector<int32_t> connectionInto;
    std::size_t indexed = 0;
};

JobGraph* CreateJobGraph();
// Frees the graph and drops its job references; null is ignored.
void DestroyJobGraph(JobGraph* graph);

// Appends a reference to `job`; returns its index (-1 for a null graph or job).
int32_t AddJob(JobGraph* graph, Job* job);
// A new reference to the job at `index`, null when out of range.
RefPtr<Job> GetJob(const JobGraph* graph, int32_t index);
// Adds the connection unless an index is out of range, the slot is negative or not below the
// consumer's input count, the source already has a connection, the slot already has one, or
// the slot already holds data. Cycles are found at submission. Constant time (the graph's index)
// while `connections` is changed only through Connect.
bool Connect(JobGraph* graph, int32_t source, int32_t consumer, int32_t slot);
// The consumer of the source's connection, -1 when it has none.
int32_t GetConsumerIndex(const JobGraph* graph, int32_t source);
bool IsInputConnected(const JobGraph* graph, int32_t consumer, int32_t slot);
// Follows the connections from `start`; true when a job comes round again.
bool HasCycleFrom(const JobGraph* graph, int32_t start);
bool ValidateJobGraph(const JobGraph* graph);
// Sets every source's consumer and consumer slot from its connection.
void WireJobGraph(JobGraph* graph);
// Validates (false on failure, nothing scheduled), wires, and schedules every source of a
// connection that is ready. True once submitted.
bool SubmitJobGraph(JobGraph* graph, JobController* controller);

}  // namespace Corvalen::Jobs
