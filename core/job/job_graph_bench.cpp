// What building and validating a job graph costs as it grows, from 100 to 100000 jobs: a chain
// (each job feeding the next, the worst case for walking consumers) and wide graphs (a tree of
// four-input jobs over many leaves, and many separate source-consumer pairs). Building (AddJob,
// Connect and the inputs set) and ValidateJobGraph should both grow with jobs plus connections:
// the time per job is the figure to watch, and after the runs a table gives it for each size
// beside the smallest one's. Linear work keeps that growth near 1; a graph that outgrows the
// caches (100000 jobs and their heap blocks) costs somewhat more per job from memory alone,
// while a quadratic step would multiply it by about ten at each size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    const auto jobs = static_cast<int64_t>(graph->jobs.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * jobs);
    state.counters["jobs"] = static_cast<double>(jobs);
}

void Build(benchmark::State& state, Maker make) {
    int64_t jobs = 0;
    for (auto _ : state) {
        GraphPtr graph = make(state.range(0));
        jobs = static_cast<int64_t>(graph->jobs.size());
        benchmark::DoNotOptimize(graph.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * jobs);
    state.counters["jobs"] = static_cast<double>(jobs);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

// The console report, and each run's time per job kept by benchmark and size.
class PerJobReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto jobs = run.counters.find("jobs");
            if (run.error_occurred || run.run_type != Run::RT_Iteration ||
                jobs == run.counters.end() || jobs->second.value <= 0)
                continue;
            // Real time per iteration is in microseconds (Sizes sets the unit).
            perJob_[run.run_name.function_name][std::stoll(run.run_name.args)] =
                run.GetAdjustedRealTime() * 1000.0 / jobs->second.value;
        }
    }

    void PrintPerJob() const {
        std::printf("\n%-16s %8s %12s %8s\n", "benchmark", "size", "ns per job", "growth");
        for (const auto& [name, sizes] : perJob_) {
            const double first = sizes.begin()->second;
            for (const auto& [size, ns] : sizes)
                std::printf("%-16s %8lld %12.1f %8.2f\n", name.c_str(),
                            static_cast<long long>(size), ns, first > 0 ? ns / first : 0.0);
        }
        std::printf("growth: the time per job over that of the smallest graph (linear: near 1)\n");
    }

private:
    std::map<std::string, std::map<int64_t, double>> perJob_;
};

}  // namespace

BENCHMARK_CAPTURE(Validate, Chain, Chain)->Apply(Sizes);
BENCHMARK_CAPTURE(Validate, Tree, Tree)->Apply(Sizes);
BENCHMARK_CAPTURE(Validate, Pairs, Pairs)->Apply(Sizes);
BENCHMARK_CAPTURE(Build, Chain, Chain)->Apply(Sizes);
BENCHMARK_CAPTURE(Build, Tree, Tree)->Apply(Sizes);
BENCHMARK_CAPTURE(Build, Pairs, Pairs)->Apply(Sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PerJobReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPerJob();
    benchmark::Shutdown();
    return 0;
}
