#include "core/job/job_graph.h"

#include <cstdint>
#include <new>
#include <vector>

#include "core/job/job_controller.h"

namespace Corvalen::Jobs {
namespace {

bool InRange(const JobGraph* graph, int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < graph->jobs.size();
}

// For each job, the consumer that GetConsumerIndex gives it: that of the first connection it
// is the source of, -1 for none. One pass over the connections instead of one per step.
std::vector<int32_t> ConsumerTable(const JobGraph* graph) {
    std::vector<int32_t> consumers(graph->jobs.size(), -1);
    for (auto it = graph->connections.rbegin(); it != graph->connections.rend(); ++it) {
        if (InRange(graph, it->source))
            consumers[static_cast<std::size_t>(it->source)] = it->consumer;
    }
    return consumers;
}

// Whether any walk along the consumers comes round: each job is visited once. A walk stops at
// a job without a consumer in range, at a job an earlier walk finished (no cycle lies beyond
// it) or at a job of its own path (a cycle).
bool HasAnyCycle(const JobGraph* graph, const std::vector<int32_t>& consumers) {
    enum : uint8_t { kUnvisited, kOnPath, kFinished };
    std::vector<uint8_t> state(consumers.size(), kUnvisited);
    std::vector<int32_t> path;
    for (std::size_t start = 0; start < consumers.size(); ++start) {
        int32_t current = static_cast<int32_t>(start);
        while (InRange(graph, current) && state[static_cast<std::size_t>(current)] == kUnvisited) {
            state[static_cast<std::size_t>(current)] = kOnPath;
            path.push_back(current);
            current = consumers[static_cast<std::size_t>(current)];
        }
        if (InRange(graph, current) && state[static_cast<std::size_t>(current)] == kOnPath)
            return true;
        for (int32_t job : path)
            state[static_cast<std::size_t>(job)] = kFinished;
        path.clear();
    }
    return false;
}

std::size_t SlotKey(int32_t consumer, int32_t slot) {
    return static_cast<std::size_t>(consumer) * kMaxJobInputs + static_cast<std::size_t>(slot);
}

// Enters connection `at` into the index; the first connection out of a job or into a slot keeps
// its place. Indices out of range are left out: Connect never makes them.
void IndexConnection(JobGraph* graph, std::size_t at) {
    const JobConnection& connection = graph->connections[at];
    const auto number = static_cast<int32_t>(at);
    if (InRange(graph, connection.source) &&
        graph->connectionOutOf[static_cast<std::size_t>(connection.source)] < 0)
        graph->connectionOutOf[static_cast<std::size_t>(connection.source)] = number;
    if (InRange(graph, connection.consumer) && connection.slot >= 0 &&
        connection.slot < kMaxJobInputs &&
        graph->connectionInto[SlotKey(connection.consumer, connection.slot)] < 0)
        graph->connectionInto[SlotKey(connection.consumer, connection.slot)] = number;
}

void RebuildIndex(JobGraph* graph) {
    graph->connectionOutOf.assign(graph->jobs.size(), -1);
    graph->connectionInto.assign(graph->jobs.size() * kMaxJobInputs, -1);
    for (std::size_t at = 0; at < graph->connections.size(); ++at)
        IndexConnection(graph, at);
    graph->indexed = graph->connections.size();
}

// The index, covering every job and connection of the graph.
void UpdateIndex(JobGraph* graph) {
    if (graph->indexed != graph->connections.size()) {
        RebuildIndex(graph);
        return;
    }
    // Jobs added since: room for them, with nothing connected yet.
    graph->connectionOutOf.resize(graph->jobs.size(), -1);
    graph->connectionInto.resize(graph->jobs.size() * kMaxJobInputs, -1);
}

// Whether the index's answer for one job or slot names a connection that still is one.
bool Names(const JobGraph* graph, int32_t at, bool out, int32_t job, int32_t slot) {
    if (at < 0 || static_cast<std::size_t>(at) >= graph->connections.size())
        return false;
    const JobConnection& connection = graph->connections[static_cast<std::size_t>(at)];
    return out ? connection.source == job : connection.consumer == job && connection.slot == slot;
}

}  // namespace

JobGraph* CreateJobGraph() {
    return new (std::nothrow) JobGraph();
}

void DestroyJobGraph(JobGraph* graph) {
    delete graph;
}

int32_t AddJob(JobGraph* graph, Job* job) {
    if (graph == nullptr || job == nullptr)
        return -1;
    graph->jobs.emplace_back(job);
    return static_cast<int32_t>(graph->jobs.size() - 1);
}

RefPtr<Job> GetJob(const JobGraph* graph, int32_t index) {
    if (graph == nullptr || !InRange(graph, index))
        return RefPtr<Job>();
    return graph->jobs[static_cast<std::size_t>(index)];
}

bool Connect(JobGraph* graph, int32_t source, int32_t consumer, int32_t slot) {
    if (graph == nullptr || !InRange(graph, source) || !InRange(graph, consumer))
        return false;
    const Job* consumerJob = graph->jobs[static_cast<std::size_t>(consumer)].Get();
    if (slot < 0 || slot >= consumerJob->GetInputCount())
        return false;
    UpdateIndex(graph);
    int32_t outOf = graph->connectionOutOf[static_cast<std::size_t>(source)];
    int32_t into = graph->connectionInto[SlotKey(consumer, slot)];
    if ((outOf >= 0 && !Names(graph, outOf, true, source, 0)) ||
        (into >= 0 && !Names(graph, into, false, consumer, slot))) {
        // A connection the index names was changed in place: take the list as it is now.
        RebuildIndex(graph);
        outOf = graph->connectionOutOf[static_cast<std::size_t>(source)];
        into = graph->connectionInto[SlotKey(consumer, slot)];
    }
    if (outOf >= 0 || into >= 0 || consumerJob->HasInput(slot))
        return false;
    graph->connections.push_back({source, consumer, slot});
    IndexConnection(graph, graph->connections.size() - 1);
    graph->indexed = graph->connections.size();
    return true;
}

int32_t GetConsumerIndex(const JobGraph* graph, int32_t source) {
    if (graph == nullptr)
        return -1;
    for (const JobConnection& connection : graph->connections) {
        if (connection.source == source)
            return connection.consumer;
    }
    return -1;
}

bool IsInputConnected(const JobGraph* graph, int32_t consumer, int32_t slot) {
    if (graph == nullptr)
        return false;
    for (const JobConnection& connection : graph->connections) {
        if (connection.consumer == consumer && connection.slot == slot)
            return true;
    }
    return false;
}

// Every job has at most one consumer, so the walk is a single chain: it either ends or comes
// round within as many steps as there are jobs.
bool HasCycleFrom(const JobGraph* graph, int32_t start) {
    if (graph == nullptr || !InRange(graph, start))
        return false;
    const std::vector<int32_t> consumers = ConsumerTable(graph);
    std::vector<bool> seen(graph->jobs.size(), false);
    int32_t current = start;
    while (InRange(graph, current)) {
        if (seen[static_cast<std::size_t>(current)])
            return true;
        seen[static_cast<std::size_t>(current)] = true;
        current = consumers[static_cast<std::size_t>(current)];
    }
    return false;
}

// Linear in jobs plus connections: one table of consumers for the cycle search, one count of
// feeding connections per input slot.
bool ValidateJobGraph(const JobGraph* graph) {
    if (graph == nullptr)
        return false;
    if (HasAnyCycle(graph, ConsumerTable(graph)))
        return false;
    std::vector<int32_t> feeds(graph->jobs.size() * kMaxJobInputs, 0);
    for (const JobConnection& connection : graph->connections) {
        if (!InRange(graph, connection.consumer))
            continue;
        const auto consumer = static_cast<std::size_t>(connection.consumer);
        if (connection.slot >= 0 && connection.slot < graph->jobs[consumer]->GetInputCount())
            ++feeds[consumer * kMaxJobInputs + static_cast<std::size_t>(connection.slot)];
    }
    for (std::size_t index = 0; index < graph->jobs.size(); ++index) {
        const Job* job = graph->jobs[index].Get();
        for (int32_t slot = 0; slot < job->GetInputCount(); ++slot) {
            const int32_t fed = feeds[index * kMaxJobInputs + static_cast<std::size_t>(slot)];
            if (fed + (job->HasInput(slot) ? 1 : 0) != 1)
                return false;
        }
    }
    return true;
}

void WireJobGraph(JobGraph* graph) {
    if (graph == nullptr)
        return;
    for (const JobConnection& connection : graph->connections) {
        if (!InRange(graph, connection.source))
            continue;
        Job* consumer = InRange(graph, connection.consumer)
                            ? graph->jobs[static_cast<std::size_t>(connection.consumer)].Get()
                            : nullptr;
        graph->jobs[static_cast<std::size_t>(connection.source)]->SetConsumer(consumer,
                                                                              connection.slot);
    }
}

bool SubmitJobGraph(JobGraph* graph, JobController* controller) {
    if (graph == nullptr || controller == nullptr)
        return false;
    if (!ValidateJobGraph(graph))
        return false;
    WireJobGraph(graph);
    std::vector<RefPtr<Job>> ready;
    for (const JobConnection& connection : graph->connections) {
        const RefPtr<Job>& source = graph->jobs[static_cast<std::size_t>(connection.source)];
        if (source->IsReady())
            ready.push_back(source);
    }
    for (const RefPtr<Job>& job : ready)
        Schedule(controller, job.Get());
    return true;
}

}  // namespace Corvalen::Jobs
