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
    for (const JobConnection& connection : graph->connections) {
        if (connection.source == source)
            return false;
        if (connection.consumer == consumer && connection.slot == slot)
            return false;
    }
    if (consumerJob->HasInput(slot))
        return false;
    graph->connections.push_back({source, consumer, slot});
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
