// What validating a job graph costs as it grows: a chain (each job feeding the next, the worst
// case for walking consumers) and a wide graph (a tree of four-input jobs over many leaves, and
// many separate source-consumer pairs). ValidateJobGraph should grow with jobs plus
// connections; the time per job is the figure to watch. Building the graph (Connect) is timed
// apart, as it checks each new connection against those already made.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "core/job/job.h"
#include "core/job/job_graph.h"

namespace {

using namespace Corvalen::Jobs;

class NoopJob : public Job {
public:
    explicit NoopJob(int32_t inputs) : Job(inputs) {}
    bool Execute() override { return true; }
    int32_t GetJobType() const override { return 0; }
};

struct GraphDeleter {
    void operator()(JobGraph* graph) const { DestroyJobGraph(graph); }
};
using GraphPtr = std::unique_ptr<JobGraph, GraphDeleter>;

int32_t AddNoop(JobGraph* graph, int32_t inputs) {
    return AddJob(graph, new NoopJob(inputs));
}

void Feed(JobGraph* graph, int32_t index) {
    Job* job = graph->jobs[static_cast<size_t>(index)].Get();
    for (int32_t slot = 0; slot < job->GetInputCount(); ++slot)
        job->SetInput(slot, new JobData());
}

// 0 -> 1 -> ... -> count-1; the first job's input is set.
GraphPtr Chain(int64_t count) {
    GraphPtr graph(CreateJobGraph());
    for (int64_t i = 0; i < count; ++i)
        AddNoop(graph.get(), 1);
    Feed(graph.get(), 0);
    for (int32_t i = 0; i + 1 < count; ++i)
        Connect(graph.get(), i, i + 1, 0);
    return graph;
}

// `count` leaves with their inputs set, joined four at a time by four-input jobs up to one root.
GraphPtr Tree(int64_t count) {
    GraphPtr graph(CreateJobGraph());
    std::vector<int32_t> level;
    for (int64_t i = 0; i < count; ++i) {
        level.push_back(AddNoop(graph.get(), 1));
        Feed(graph.get(), level.back());
    }
    while (level.size() > 1) {
        std::vector<int32_t> next;
        for (size_t i = 0; i < level.size(); i += kMaxJobInputs) {
            const int32_t joiner = AddNoop(graph.get(), kMaxJobInputs);
            int32_t slot = 0;
            for (size_t j = i; j < level.size() && slot < kMaxJobInputs; ++j, ++slot)
                Connect(graph.get(), level[j], joiner, slot);
            Job* job = graph->jobs[static_cast<size_t>(joiner)].Get();
            for (; slot < kMaxJobInputs; ++slot)
                job->SetInput(slot, new JobData());
            next.push_back(joiner);
        }
        level.swap(next);
    }
    return graph;
}

// `count` separate pairs: a fed source and its consumer.
GraphPtr Pairs(int64_t count) {
    GraphPtr graph(CreateJobGraph());
    for (int64_t i = 0; i < count; ++i) {
        const int32_t source = AddNoop(graph.get(), 1);
        Feed(graph.get(), source);
        Connect(graph.get(), source, AddNoop(graph.get(), 1), 0);
    }
    return graph;
}

using Maker = GraphPtr (*)(int64_t);

void Validate(benchmark::State& state, Maker make) {
    GraphPtr graph = make(state.range(0));
    bool valid = false;
    for (auto _ : state) {
        valid = ValidateJobGraph(graph.get());
        benchmark::DoNotOptimize(valid);
    }
    if (!valid)
        state.SkipWithError("the graph did not validate");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(graph->jobs.size()));
}

void Build(benchmark::State& state, Maker make) {
    for (auto _ : state) {
        GraphPtr graph = make(state.range(0));
        benchmark::DoNotOptimize(graph.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(100)->Arg(800)->Arg(3200)->Arg(25600)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK_CAPTURE(Validate, Chain, Chain)->Apply(Sizes);
BENCHMARK_CAPTURE(Validate, Tree, Tree)->Apply(Sizes);
BENCHMARK_CAPTURE(Validate, Pairs, Pairs)->Apply(Sizes);
BENCHMARK_CAPTURE(Build, Chain, Chain)->Apply(Sizes);

BENCHMARK_MAIN();
