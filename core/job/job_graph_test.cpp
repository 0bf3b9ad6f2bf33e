/*
 * Checks single jobs first and then the graph that connects them: input slots and delivery, which
 * connections are accepted, how cycles and badly fed inputs are found, and what wiring and
 * destruction do. Single jobs are held in RefPtr and driven by hand, with Run before
 * DeliverOutput. Graphs come from MakeGraph or MakeChain, which return an owning GraphPtr and fill
 * a list of raw job pointers for the test to poke at. A job's position in that list is also its
 * index in the graph, and connections name jobs by that index. The table-driven graph tests build
 * a fresh graph for each case, so one case's changes can't reach the next.
 */
#include "core/job/job_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/job/job_test_support.h"

namespace Corvalen::Jobs {
namespace {

using TestSupport::TestJob;
using TestSupport::ValueData;

// Lets unique_ptr release a graph through DestroyJobGraph, so it is also released when a failed
// ASSERT leaves a test early.
struct GraphDeleter {
    void operator()(JobGraph* graph) const { DestroyJobGraph(graph); }
};
using GraphPtr = std::unique_ptr<JobGraph, GraphDeleter>;

// A graph of jobs with the given input counts; `jobs` keeps a pointer to each.
GraphPtr MakeGraph(std::initializer_list<int32_t> inputCounts, std::vector<TestJob*>* jobs) {
    GraphPtr graph(CreateJobGraph());
    for (int32_t inputs : inputCounts) {
        // A new job starts with a count of zero, so the reference the graph takes in AddJob is the
        // one that keeps it alive. The raw pointers in `jobs` must not be used after the graph is
        // gone.
        auto* job = new TestJob(inputs);
        jobs->push_back(job);
        AddJob(graph.get(), job);
    }
    return graph;
}

TEST(JobTest, InputCountIsCutToFour) {
    struct Case {
        int32_t asked;
        int32_t kept;
    };
    // Both ends are clamped: 6 becomes 4 and -3 becomes 0. A job that keeps no slots has nothing
    // to wait for and is ready at once, while one with empty slots is not.
    for (const Case& c : {Case{6, 4}, Case{4, 4}, Case{1, 1}, Case{0, 0}, Case{-3, 0}}) {
        SCOPED_TRACE(c.asked);
        RefPtr<TestJob> job(new TestJob(c.asked));
        EXPECT_EQ(job->GetInputCount(), c.kept);
        EXPECT_EQ(job->IsReady(), c.kept == 0);
    }
}

TEST(JobTest, InputsAreCountedReferencesAndOutOfRangeSlotsAreIgnored) {
    RefPtr<TestJob> job(new TestJob(2));
    RefPtr<ValueData> first(new ValueData(1));
    job->SetInput(0, first.Get());
    // One reference is held by `first` and one by slot 0 of the job.
    EXPECT_EQ(first->RefCount(), 2u);
    EXPECT_TRUE(job->HasInput(0));
    EXPECT_FALSE(job->IsReady());

    job->SetInput(0, new ValueData(2));  // replaces, dropping the job's reference to `first`
    EXPECT_EQ(first->RefCount(), 1u);
    job->SetInput(1, new ValueData(3));
    EXPECT_TRUE(job->IsReady());

    // Data that is already held is passed here because its count shows whether a refused call took
    // a reference: it has to stay at 1.
    job->SetInput(-1, first.Get());
    job->SetInput(4, first.Get());
    EXPECT_EQ(first->RefCount(), 1u);
    EXPECT_FALSE(job->HasInput(-1));
    EXPECT_FALSE(job->HasInput(4));
    EXPECT_EQ(job->GetInput(9), nullptr);
}

TEST(JobTest, RunRecordsTheResultAndDeliveryMovesTheOutput) {
    RefPtr<TestJob> producer(new TestJob(0));
    RefPtr<TestJob> consumer(new TestJob(1));
    producer->SetConsumer(consumer.Get(), 0);
    EXPECT_TRUE(producer->Run());
    EXPECT_FALSE(producer->Failed());
    // The consumer comes back from the delivery, so the caller can go on with it. The output is
    // moved and not shared: the producer's pointer is null afterwards and the consumer's slot is
    // filled.
    RefPtr<Job> delivered = producer->DeliverOutput();
    EXPECT_EQ(delivered.Get(), consumer.Get());
    EXPECT_EQ(producer->GetOutput(), nullptr);
    EXPECT_TRUE(consumer->IsReady());
    EXPECT_FALSE(consumer->IsCancelled());
    EXPECT_TRUE(consumer->Run());
    // The producer has no inputs and yields its base of 1; the consumer adds its own base to that,
    // 1 + 1 = 2.
    EXPECT_EQ(consumer->OutputValue(), 2);
}

TEST(JobTest, DeliveryWithoutAUsableConsumerGivesNothing) {
    RefPtr<TestJob> alone(new TestJob(0));
    EXPECT_TRUE(alone->Run());
    EXPECT_FALSE(alone->DeliverOutput());
    EXPECT_NE(alone->GetOutput(), nullptr);  // kept when there is nobody to take it

    RefPtr<TestJob> consumer(new TestJob(1));
    // The output kept by the first attempt is still there, so slot 4, which no job can have, is
    // the one thing that stops this delivery.
    alone->SetConsumer(consumer.Get(), 4);
    EXPECT_FALSE(alone->DeliverOutput());
    EXPECT_FALSE(consumer->HasInput(0));
}

TEST(JobTest, FailureOrAMissingOutputCancelsTheConsumer) {
    struct Case {
        const char* name;
        bool fail;
        bool dropOutput;
    };
    // Two ways to have nothing to deliver: Execute returns false before it sets an output, or it
    // succeeds and the output is taken away before delivery.
    for (const Case& c : {Case{"failed", true, false}, Case{"no output", false, true}}) {
        SCOPED_TRACE(c.name);
        RefPtr<TestJob> producer(new TestJob(0));
        RefPtr<TestJob> consumer(new TestJob(2));
        producer->fail = c.fail;
        producer->SetConsumer(consumer.Get(), 1);
        producer->Run();
        if (c.dropOutput)
            producer->SetOutput(nullptr);
        producer->DeliverOutput();

        EXPECT_TRUE(consumer->IsCancelled());
        ASSERT_TRUE(consumer->HasInput(1));
        EXPECT_EQ(dynamic_cast<ValueData*>(consumer->GetInput(1)), nullptr);  // an empty JobData
        // Slot 1 was filled by the delivery, so this gives the consumer its last missing input.
        // Cancellation is then the only thing that can stop Run, and the execution count of 0
        // shows that Execute was not reached.
        consumer->SetInput(0, new ValueData(5));
        EXPECT_FALSE(consumer->Run());
        EXPECT_TRUE(consumer->Failed());
        EXPECT_EQ(consumer->executions.load(), 0);
    }
}

TEST(JobGraphTest, ConnectRefusesWhatWouldFeedASlotOrLeaveAJobTwice) {
    struct Case {
        const char* name;
        std::function<void(JobGraph*, std::vector<TestJob*>&)> prepare;
        int32_t source, consumer, slot;
        bool accepted;
    };
    const auto nothing = [](JobGraph*, std::vector<TestJob*>&) {};
    // A job may be the source of one connection, and a slot may be fed once, by a connection or by
    // data. So 0 -> 2 blocks a later 0 -> 1 although that slot is free, and 2 -> 1 slot 0 blocks 0
    // -> 1 slot 0 although job 0 is still unconnected.
    const Case cases[] = {
        {"plain", nothing, 0, 1, 0, true},
        {"second slot", nothing, 0, 1, 1, true},
        {"negative source", nothing, -1, 1, 0, false},
        {"source out of range", nothing, 3, 1, 0, false},
        {"consumer out of range", nothing, 0, 3, 0, false},
        {"negative slot", nothing, 0, 1, -1, false},
        {"slot not below the input count", nothing, 0, 1, 2, false},
        {"source already connected",
         [](JobGraph* g, std::vector<TestJob*>&) { ASSERT_TRUE(Connect(g, 0, 2, 0)); }, 0, 1, 0,
         false},
        {"slot already connected",
         [](JobGraph* g, std::vector<TestJob*>&) { ASSERT_TRUE(Connect(g, 2, 1, 0)); }, 0, 1, 0,
         false},
        {"slot already holds data",
         [](JobGraph*, std::vector<TestJob*>& jobs) { jobs[1]->SetInput(0, new ValueData(1)); }, 0,
         1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestJob*> jobs;
        // Job 0 has no inputs, job 1 two and job 2 one, which makes 3 the first index out of range
        // and 2 the first bad slot of job 1.
        GraphPtr graph = MakeGraph({0, 2, 1}, &jobs);
        // A failed ASSERT inside `prepare` leaves only that lambda, so the checks below still run.
        c.prepare(graph.get(), jobs);
        // Counted after `prepare`, which may have added a connection itself.
        const std::size_t before = graph->connections.size();
        EXPECT_EQ(Connect(graph.get(), c.source, c.consumer, c.slot), c.accepted);
        EXPECT_EQ(graph->connections.size(), before + (c.accepted ? 1 : 0));
    }
}

// The connection list can be edited directly, so Connect has to judge by what it holds at the
// moment of the call; anything remembered from an earlier call could be out of date.
TEST(JobGraphTest, ConnectSeesWhatWasDoneToTheGraphBetweenCalls) {
    // Jobs 0 and 2 have one input, job 1 two; each case starts from 0 -> 1 slot 0.
    struct Attempt {
        int32_t source, consumer, slot;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::function<void(JobGraph*)> change;
        // Tried in order on one graph, and an accepted attempt stays in place for those after it.
        // After the removal, 0 -> 1 is accepted again, and that is why 0 -> 2 is then refused.
        std::vector<Attempt> attempts;
    };
    const Case cases[] = {
        {"nothing", [](JobGraph*) {}, {{0, 2, 0, false}, {2, 1, 0, false}, {2, 1, 1, true}}},
        {"a connection appended by hand",
         [](JobGraph* g) {
             g->connections.push_back({2, 1, 1});
         },
         {{2, 0, 0, false}, {1, 1, 1, false}, {1, 2, 0, true}}},
        {"the connection removed by hand",
         [](JobGraph* g) { g->connections.pop_back(); },
         {{0, 1, 0, true}, {0, 2, 0, false}}},
        {"the connection changed in place to 2 -> 1 slot 1",
         [](JobGraph* g) {
             // The list keeps its length here, so its size alone can't reveal the change. Source 0
             // and slot 0 become free, while source 2 and slot 1 become taken.
             g->connections[0] = {2, 1, 1};
         },
         {{0, 1, 0, true}, {2, 0, 0, false}, {1, 1, 1, false}}},
        {"a job added after it",
         [](JobGraph* g) { AddJob(g, new TestJob(1)); },
         {{3, 1, 1, true}, {1, 3, 0, true}, {3, 2, 0, false}, {2, 3, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestJob*> jobs;
        GraphPtr graph = MakeGraph({1, 2, 1}, &jobs);
        ASSERT_TRUE(Connect(graph.get(), 0, 1, 0));
        c.change(graph.get());
        for (const Attempt& a : c.attempts) {
            SCOPED_TRACE(std::to_string(a.source) + " -> " + std::to_string(a.consumer) + " slot " +
                         std::to_string(a.slot));
            const std::size_t before = graph->connections.size();
            EXPECT_EQ(Connect(graph.get(), a.source, a.consumer, a.slot), a.accepted);
            EXPECT_EQ(graph->connections.size(), before + (a.accepted ? 1 : 0));
        }
    }
}

TEST(JobGraphTest, QueriesFollowTheConnections) {
    std::vector<TestJob*> jobs;
    GraphPtr graph = MakeGraph({0, 1, 1}, &jobs);
    ASSERT_TRUE(Connect(graph.get(), 0, 1, 0));
    EXPECT_EQ(GetConsumerIndex(graph.get(), 0), 1);
    // Job 1 is fed by job 0 but feeds nobody, which is reported as -1.
    EXPECT_EQ(GetConsumerIndex(graph.get(), 1), -1);
    EXPECT_TRUE(IsInputConnected(graph.get(), 1, 0));
    EXPECT_FALSE(IsInputConnected(graph.get(), 2, 0));
    EXPECT_EQ(GetJob(graph.get(), 2).Get(), jobs[2]);
    EXPECT_FALSE(GetJob(graph.get(), 3));
    EXPECT_FALSE(GetJob(graph.get(), -1));
}

TEST(JobGraphTest, ValidationFindsCyclesAndBadlyFedInputs) {
    struct Case {
        const char* name;
        std::function<void(JobGraph*, std::vector<TestJob*>&)> build;
        bool valid;
        // Expected separately from `valid`, because a graph can be invalid without any cycle.
        bool cycleFromZero;
    };
    const Case cases[] = {
        {"chain",
         [](JobGraph* g, std::vector<TestJob*>& j) {
             j[0]->SetInput(0, new ValueData(1));
             ASSERT_TRUE(Connect(g, 0, 1, 0));
             ASSERT_TRUE(Connect(g, 1, 2, 0));
         },
         true, false},
        {"A to B to A",
         [](JobGraph* g, std::vector<TestJob*>& j) {
             // Feeds the job outside the cycle, so that the cycle is the only fault.
             j[2]->SetInput(0, new ValueData(1));
             ASSERT_TRUE(Connect(g, 0, 1, 0));
             ASSERT_TRUE(Connect(g, 1, 0, 0));
         },
         false, true},
        {"job feeding itself",
         [](JobGraph* g, std::vector<TestJob*>& j) {
             j[1]->SetInput(0, new ValueData(1));
             j[2]->SetInput(0, new ValueData(1));
             ASSERT_TRUE(Connect(g, 0, 0, 0));
         },
         false, true},
        {"input neither set nor connected",
         [](JobGraph* g, std::vector<TestJob*>& j) {
             // Job 2 is left with neither data nor a connection. The path from job 0 ends at job
             // 1, so the graph is invalid but has no cycle.
             j[0]->SetInput(0, new ValueData(1));
             ASSERT_TRUE(Connect(g, 0, 1, 0));
         },
         false, false},
        {"input set after it was connected",
         [](JobGraph* g, std::vector<TestJob*>& j) {
             j[0]->SetInput(0, new ValueData(1));
             j[2]->SetInput(0, new ValueData(1));
             ASSERT_TRUE(Connect(g, 0, 1, 0));
             // Connect refuses a slot that already holds data, so the data must come second for
             // the slot to be fed twice.
             j[1]->SetInput(0, new ValueData(1));
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestJob*> jobs;
        GraphPtr graph = MakeGraph({1, 1, 1}, &jobs);
        c.build(graph.get(), jobs);
        EXPECT_EQ(HasCycleFrom(graph.get(), 0), c.cycleFromZero);
        EXPECT_EQ(ValidateJobGraph(graph.get()), c.valid);
    }
}

// A chain 0 -> 1 -> ... -> length-1 of one-input jobs (the first fed) followed by `extra`
// one-input jobs, unfed and unconnected.
GraphPtr MakeChain(int32_t length, int32_t extra, std::vector<TestJob*>* jobs) {
    GraphPtr graph(CreateJobGraph());
    for (int32_t i = 0; i < length + extra; ++i) {
        jobs->push_back(new TestJob(1));
        AddJob(graph.get(), jobs->back());
    }
    (*jobs)[0]->SetInput(0, new ValueData(1));
    // Makes length - 1 connections, with connection i leading from job i to job i + 1; tests below
    // rely on that order. EXPECT is used because a gtest ASSERT can't stand in a function that
    // returns a value.
    for (int32_t i = 0; i + 1 < length; ++i)
        EXPECT_TRUE(Connect(graph.get(), i, i + 1, 0));
    return graph;
}

TEST(JobGraphTest, ValidationSeesEveryJobAndConnectionOfALargeGraph) {
    constexpr int32_t kLength = 2000;
    struct Case {
        const char* name;
        // Extra jobs follow the chain, so the first of them has index kLength.
        int32_t extra;
        // Changes the chain; connections may be added past Connect's checks.
        std::function<void(JobGraph*, std::vector<TestJob*>&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"long chain", 0, [](JobGraph*, std::vector<TestJob*>&) {}, true},
        {"ring apart from the chain", 3,
         [](JobGraph* g, std::vector<TestJob*>&) {
             // Jobs 2000, 2001 and 2002 feed one another, so no input is missing, and no path from
             // job 0 leads to them. Validation must therefore look for cycles beyond what job 0
             // can reach.
             ASSERT_TRUE(Connect(g, kLength, kLength + 1, 0));
             ASSERT_TRUE(Connect(g, kLength + 1, kLength + 2, 0));
             ASSERT_TRUE(Connect(g, kLength + 2, kLength, 0));
         },
         false},
        {"end of the chain fed back into its middle", 0,
         [](JobGraph* g, std::vector<TestJob*>&) {
             // The middle's feed from the chain goes nowhere, so only the cycle is wrong.
             g->connections[kLength / 2 - 1].consumer = kLength + 5;
             // Connection 999 used to lead from job 999 to job 1000. Now job 1999 feeds job 1000,
             // which closes a cycle over jobs 1000 to 1999 while each of their slots is still fed
             // exactly once.
             g->connections.push_back({kLength - 1, kLength / 2, 0});
         },
         false},
        {"slot fed by two connections", 1,
         [](JobGraph* g, std::vector<TestJob*>& j) {
             // Gives the extra job its own input, so the only fault is slot 0 of job 1999, fed by
             // both job 1998 and job 2000.
             j[kLength]->SetInput(0, new ValueData(1));
             g->connections.push_back({kLength, kLength - 1, 0});
         },
         false},
        {"last job of the chain unfed", 1,
         [](JobGraph* g, std::vector<TestJob*>&) { g->connections.pop_back(); }, false},
        {"connection to a job that does not exist is ignored", 0,
         [](JobGraph* g, std::vector<TestJob*>&) {
             g->connections.push_back({kLength - 1, kLength + 7, 0});
         },
         true},
        {"connection into a slot beyond the consumer's inputs is ignored", 1,
         [](JobGraph* g, std::vector<TestJob*>& j) {
             j[kLength]->SetInput(0, new ValueData(1));
             // Job 0 has a single input, already holding data. Slot 3 lies past it, so this must
             // not count as a second feed.
             g->connections.push_back({kLength, 0, 3});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestJob*> jobs;
        GraphPtr graph = MakeChain(kLength, c.extra, &jobs);
        c.change(graph.get(), jobs);
        EXPECT_EQ(ValidateJobGraph(graph.get()), c.valid);
        // A valid graph can't have a cycle from job 0. Nothing is asked of an invalid one, whose
        // cycle may be out of reach from there.
        EXPECT_FALSE(HasCycleFrom(graph.get(), 0) && c.valid);
    }
}

TEST(JobGraphTest, CycleFromFollowsTheFirstConnectionOfEachSource) {
    std::vector<TestJob*> jobs;
    GraphPtr graph = MakeGraph({1, 1, 1}, &jobs);
    // Past Connect's checks: job 1 is the source of two connections; only the first counts.
    graph->connections.push_back({0, 1, 0});
    graph->connections.push_back({1, 2, 0});
    graph->connections.push_back({1, 0, 0});
    // The path is 0 -> 1 -> 2 and ends there, since the later entry 1 -> 0 is not followed.
    EXPECT_FALSE(HasCycleFrom(graph.get(), 0));
    EXPECT_EQ(GetConsumerIndex(graph.get(), 1), 2);
    // Entry 1 is the first one with source 1, so the path becomes 0 -> 1 -> 0 and closes.
    graph->connections[1].consumer = 0;
    EXPECT_TRUE(HasCycleFrom(graph.get(), 0));
    EXPECT_FALSE(HasCycleFrom(graph.get(), 2));
    // Index 3 is past the last job and gives false.
    EXPECT_FALSE(HasCycleFrom(graph.get(), 3));
}

TEST(JobGraphTest, WiringSetsEachSourcesConsumer) {
    std::vector<TestJob*> jobs;
    GraphPtr graph = MakeGraph({0, 2, 1}, &jobs);
    ASSERT_TRUE(Connect(graph.get(), 0, 1, 1));
    ASSERT_TRUE(Connect(graph.get(), 1, 2, 0));
    // Carries each connection over into its source job as a consumer and a slot, the same pair
    // that SetConsumer sets by hand in the single-job tests. Job 2 is no connection's source and
    // ends up with no consumer.
    WireJobGraph(graph.get());
    EXPECT_EQ(jobs[0]->GetConsumer(), jobs[1]);
    EXPECT_EQ(jobs[0]->GetConsumerSlot(), 1);
    EXPECT_EQ(jobs[1]->GetConsumer(), jobs[2]);
    EXPECT_EQ(jobs[2]->GetConsumer(), nullptr);
}

TEST(JobGraphTest, DestroyingTheGraphReleasesItsJobs) {
    RefPtr<TestJob> kept(new TestJob(0));
    // Held as a raw pointer so that the graph can be destroyed between the two count checks.
    JobGraph* graph = CreateJobGraph();
    EXPECT_EQ(AddJob(graph, kept.Get()), 0);
    EXPECT_EQ(AddJob(graph, new TestJob(0)), 1);
    // A null job is refused with -1 and takes no index.
    EXPECT_EQ(AddJob(graph, nullptr), -1);
    EXPECT_EQ(kept->RefCount(), 2u);
    DestroyJobGraph(graph);
    EXPECT_EQ(kept->RefCount(), 1u);
}

}  // namespace
}  // namespace Corvalen::Jobs
