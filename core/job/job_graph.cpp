#include "core/job/job_graph.h"

#include <new>

#include "core/job/job_controller.h"

namespace Corvalen::Jobs {
namespace {

bool InRange(const JobGraph* graph, int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < graph->jobs.size();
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
    std::vector<bool> seen(graph->jobs.size(), false);
    int32_t current = start;
    while (InRange(graph, current)) {
        if (seen[static_cast<std::size_t>(current)])
            return true;
        seen[static_cast<std::size_t>(current)] = true;
        current = GetConsumerIndex(graph, current);
    }
    return false;
}

bool ValidateJobGraph(const JobGraph* graph) {
    if (graph == nullptr)
        return false;
    const auto count = static_cast<int32_t>(graph->jobs.size());
    for (int32_t index = 0; index < count; ++index) {
        if (HasCycleFrom(graph, index))
            return false;
        const Job* job = graph->jobs[static_cast<std::size_t>(index)].Get();
        for (int32_t slot = 0; slot < job->GetInputCount(); ++slot) {
            int32_t feeds = job->HasInput(slot) ? 1 : 0;
            for (const JobConnection& connection : graph->connections) {
                if (connection.consumer == index && connection.slot == slot)
                    ++feeds;
            }
            if (feeds != 1)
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
