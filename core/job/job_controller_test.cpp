/*
 * Drives a job controller through whole graphs and single jobs, with no background scheduler: jobs
 * are queued by SubmitJobGraph or Schedule, and the tests call Update to hand them to pool threads
 * and pass outputs on. Most tests pump Update through RunToCompletion until it reports nothing
 * left, then read counters and outputs from the jobs, which they keep alive with their own
 * references. Where timing matters, a job signals one event when it starts and blocks on another,
 * so queue and running counts are read while the pool's state is held still.
 */
#include "core/job/job_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/job/job_graph.h"
#include "core/job/job_test_support.h"
#include "core/time/time.h"

namespace Corvalen::Jobs {
namespace {

using TestSupport::ConcurrencyMeter;
using TestSupport::ScopedEvent;
using TestSupport::TestJob;
using TestSupport::ValueData;

// Calls Update until it reports nothing left to do; false when that takes too long.
bool RunToCompletion(JobController* controller) {
    // The first 101 rounds only yield, so short runs finish quickly. From round 101 on each round
    // also sleeps 1 ms, which gives a stuck controller roughly 20 seconds before the result is
    // false.
    for (int round = 0; round < 20000; ++round) {
        if (!Update(controller))
            return true;
        Thread::Sleep(0);
        if (round > 100)
            Thread::Sleep(1);
    }
    return false;
}

// Drops only the graph's own references, so jobs that a test also holds in a RefPtr can still be
// inspected after the graph is gone.
struct GraphDeleter {
    void operator()(JobGraph* graph) const { DestroyJobGraph(graph); }
};
using GraphPtr = std::unique_ptr<JobGraph, GraphDeleter>;

// A -> B -> C, A fed with a value of 10; each adds its base of 1.
struct Chain {
    GraphPtr graph{CreateJobGraph()};
    RefPtr<TestJob> a{new TestJob(1)};
    RefPtr<TestJob> b{new TestJob(1)};
    RefPtr<TestJob> c{new TestJob(1)};

    explicit Chain(bool runInline) {
        // No connection leads into A, so this slot has to hold data before submission: validation
        // wants exactly one feed for every input.
        a->SetInput(0, new ValueData(10));
        for (TestJob* job : {a.Get(), b.Get(), c.Get()}) {
            job->SetRunInline(runInline);
            AddJob(graph.get(), job);
        }
        // The indices follow the AddJob order above: 0 is a, 1 is b, 2 is c. The results go
        // unchecked here, but a refused connection would leave a slot unfed and make
        // SubmitJobGraph return false.
        Connect(graph.get(), 0, 1, 0);
        Connect(graph.get(), 1, 2, 0);
    }
};

TEST(JobControllerTest, ChainPassesEachOutputOn) {
    for (bool runInline : {false, true}) {
        SCOPED_TRACE(runInline ? "inline" : "on pool threads");
        JobController controller;
        ASSERT_EQ(AddPool(&controller, 2), 0);
        Chain chain(runInline);
        ASSERT_TRUE(SubmitJobGraph(chain.graph.get(), &controller));
        ASSERT_TRUE(RunToCompletion(&controller));
        // 10 + 1 = 11 leaves A, 12 leaves B and 13 leaves C. C has no consumer, so its output
        // stays with it and can be read here.
        EXPECT_EQ(chain.c->OutputValue(), 13);
        EXPECT_EQ(
            chain.a->executions.load() + chain.b->executions.load() + chain.c->executions.load(),
            3);
        EXPECT_EQ(chain.a->GetOutput(), nullptr);  // moved on to B
    }
}

TEST(JobControllerTest, FailedFirstJobCancelsTheRestOfTheChain) {
    for (bool runInline : {false, true}) {
        SCOPED_TRACE(runInline ? "inline" : "on pool threads");
        JobController controller;
        AddPool(&controller, 2);
        Chain chain(runInline);
        // Set before submission, since a pool thread may run the job at any time after the first
        // Update.
        chain.a->fail = true;
        ASSERT_TRUE(SubmitJobGraph(chain.graph.get(), &controller));
        ASSERT_TRUE(RunToCompletion(&controller));

        EXPECT_EQ(chain.a->executions.load(), 1);
        EXPECT_TRUE(chain.a->Failed());
        for (TestJob* job : {chain.b.Get(), chain.c.Get()}) {
            EXPECT_TRUE(job->IsCancelled());
            EXPECT_TRUE(job->Failed());
            EXPECT_EQ(job->executions.load(), 0);
            // Checked before the cast because dynamic_cast also gives null for a null pointer.
            // Together the two lines show that something was delivered to the slot and that it is
            // not a value.
            ASSERT_TRUE(job->HasInput(0));
            EXPECT_EQ(dynamic_cast<ValueData*>(job->GetInput(0)), nullptr);
        }
        EXPECT_EQ(chain.c->GetOutput(), nullptr);
    }
}

TEST(JobControllerTest, JobWaitsForAllItsInputs) {
    JobController controller;
    AddPool(&controller, 2);
    GraphPtr graph(CreateJobGraph());
    RefPtr<TestJob> left(new TestJob(0));
    RefPtr<TestJob> right(new TestJob(0));
    RefPtr<TestJob> sum(new TestJob(3));
    left->base = 2;
    right->base = 5;
    // Slot 1 is filled by hand and slots 0 and 2 by connections, so the job has one feed of each
    // kind per slot and must wait for both sources.
    sum->SetInput(1, new ValueData(100));
    AddJob(graph.get(), left.Get());
    AddJob(graph.get(), right.Get());
    AddJob(graph.get(), sum.Get());
    ASSERT_TRUE(Connect(graph.get(), 0, 2, 0));
    ASSERT_TRUE(Connect(graph.get(), 1, 2, 2));
    ASSERT_TRUE(SubmitJobGraph(graph.get(), &controller));
    ASSERT_TRUE(RunToCompletion(&controller));
    EXPECT_EQ(sum->executions.load(), 1);
    // The job's own base of 1, then slots 0, 1 and 2 in order: 108 in all.
    EXPECT_EQ(sum->OutputValue(), 1 + 2 + 100 + 5);
}

TEST(JobControllerTest, InvalidGraphOrGraphWithoutConnectionsRunsNothing) {
    JobController controller;
    AddPool(&controller, 1);

    GraphPtr lone(CreateJobGraph());
    RefPtr<TestJob> single(new TestJob(0));
    AddJob(lone.get(), single.Get());
    // A job without inputs passes validation, so the result is true. Candidates for scheduling are
    // taken from the sources of connections, and with none the ready list is empty.
    EXPECT_TRUE(SubmitJobGraph(lone.get(), &controller));
    EXPECT_FALSE(Update(&controller));
    EXPECT_EQ(single->executions.load(), 0);

    GraphPtr unfed(CreateJobGraph());
    RefPtr<TestJob> a(new TestJob(0));
    RefPtr<TestJob> b(new TestJob(2));
    AddJob(unfed.get(), a.Get());
    AddJob(unfed.get(), b.Get());
    ASSERT_TRUE(Connect(unfed.get(), 0, 1, 0));
    // Validation comes before wiring, so a refused graph leaves its jobs untouched.
    EXPECT_FALSE(SubmitJobGraph(unfed.get(), &controller));  // slot 1 of b is fed by nothing
    EXPECT_EQ(a->GetConsumer(), nullptr);                    // not even wired
    EXPECT_FALSE(Update(&controller));
    EXPECT_EQ(a->executions.load(), 0);
}

TEST(JobControllerTest, JobTypeChoosesThePoolAndUnmappedTypesUsePoolZero) {
    JobController controller;
    AddPool(&controller, 1);
    AddPool(&controller, 1);
    SetPoolForJobType(&controller, 7, 1);
    struct Case {
        const char* name;
        int32_t type;
        int32_t pool;
    };
    for (const Case& c : {Case{"mapped", 7, 1}, Case{"unmapped", 3, 0}}) {
        SCOPED_TRACE(c.name);
        RefPtr<TestJob> job(new TestJob(0, c.type));
        ASSERT_TRUE(Schedule(&controller, job.Get()));
        // Schedule only queues; nothing leaves the queue until Update runs, which makes these
        // counts exact.
        EXPECT_EQ(GetQueuedJobCount(&controller, c.pool), 1);
        // With two pools, 1 - pool is the other one: 0 for the mapped type, 1 for the unmapped.
        EXPECT_EQ(GetQueuedJobCount(&controller, 1 - c.pool), 0);
        EXPECT_EQ(GetQueuedJobCount(&controller), 1);
        ASSERT_TRUE(RunToCompletion(&controller));
        EXPECT_EQ(job->executions.load(), 1);
    }
    // A pool index that does not exist counts as empty.
    EXPECT_EQ(GetQueuedJobCount(&controller, 5), 0);
}

TEST(JobControllerTest, ScheduleRefusesJobsItCannotPlace) {
    JobController empty;
    RefPtr<TestJob> ready(new TestJob(0));
    // Clears any earlier error, so the value checked below must come from this Schedule call.
    Error::SetLastError(Error::ERROR_NONE);
    EXPECT_FALSE(Schedule(&empty, ready.Get()));  // no pool at all
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);

    JobController controller;
    AddPool(&controller, 1);
    // Pool 4 does not exist. The failure shows when a job of type 9 is scheduled, and such a job
    // does not fall back to pool 0.
    SetPoolForJobType(&controller, 9, 4);
    RefPtr<TestJob> misrouted(new TestJob(0, 9));
    EXPECT_FALSE(Schedule(&controller, misrouted.Get()));
    RefPtr<TestJob> notReady(new TestJob(1));
    // Its single input is empty, so it is not ready to run.
    EXPECT_FALSE(Schedule(&controller, notReady.Get()));
    EXPECT_EQ(GetQueuedJobCount(&controller), 0);
}

TEST(JobControllerTest, PoolOfTwoRunsNoThirdJobAtOnce) {
    // Declared before the controller, so they outlive every job that uses them.
    ConcurrencyMeter meter;
    ScopedEvent started[3];
    ScopedEvent release[3];
    JobController controller;
    AddPool(&controller, 2);
    WorkerPool* pool = GetPool(&controller, 0);
    RefPtr<TestJob> jobs[3];
    for (int i = 0; i < 3; ++i) {
        jobs[i] = RefPtr<TestJob>(new TestJob(0));
        jobs[i]->meter = &meter;
        jobs[i]->started = &started[i];
        jobs[i]->release = &release[i];
        ASSERT_TRUE(Schedule(&controller, jobs[i].Get()));
    }
    EXPECT_TRUE(Update(&controller));
    // Waiting for both start signals ensures the two jobs are inside Execute, blocked on their
    // release events, before anything is counted.
    ASSERT_TRUE(started[0].WaitFor());
    ASSERT_TRUE(started[1].WaitFor());
    EXPECT_EQ(GetRunningJobCount(pool), 2);
    EXPECT_EQ(GetQueuedJobCount(&controller), 1);
    EXPECT_TRUE(Update(&controller));  // both threads busy: the third stays queued
    EXPECT_EQ(GetQueuedJobCount(&controller), 1);
    EXPECT_EQ(jobs[2]->executions.load(), 0);

    release[0].Signal();
    // The third job gets the freed thread.
    for (int round = 0; round < 10000 && !started[2].IsSignalledNow(); ++round) {
        Update(&controller);
        Thread::Sleep(1);
    }
    // Also catches the loop above running out of rounds. The check is not fatal, so the two
    // releases below still happen and the blocked jobs can end.
    EXPECT_EQ(jobs[2]->executions.load(), 1);
    release[1].Signal();
    release[2].Signal();
    ASSERT_TRUE(RunToCompletion(&controller));
    // Exactly 2 shows both that jobs really overlapped and that a third never joined them.
    EXPECT_EQ(meter.Most(), 2);
    EXPECT_EQ(GetRunningJobCount(pool), 0);
    EXPECT_EQ(GetFinishedJobCount(pool), 0);
}

TEST(JobControllerTest, StopAndWaitReturnsOnceEveryRunningJobHasFinished) {
    ScopedEvent started[3];
    ScopedEvent release[3];
    JobController controller;
    AddPool(&controller, 2);
    AddPool(&controller, 1);
    SetPoolForJobType(&controller, 1, 1);
    RefPtr<TestJob> running[3];
    for (int i = 0; i < 3; ++i) {
        // Types 0, 0 and 1: the first two jobs fill pool 0 and the last occupies pool 1, so the
        // stop has to wait on both pools.
        running[i] = RefPtr<TestJob>(new TestJob(0, i == 2 ? 1 : 0));
        running[i]->started = &started[i];
        running[i]->release = &release[i];
        ASSERT_TRUE(Schedule(&controller, running[i].Get()));
    }
    RefPtr<TestJob> queued(new TestJob(0));
    ASSERT_TRUE(Schedule(&controller, queued.Get()));
    EXPECT_TRUE(Update(&controller));
    for (ScopedEvent& event : started)
        ASSERT_TRUE(event.WaitFor());
    // Four jobs were scheduled and three threads exist; the fourth waits behind the two in pool 0.
    EXPECT_EQ(GetQueuedJobCount(&controller), 1);

    ScopedEvent stopped;
    // StopAndWait blocks until the running jobs end, and this thread is the one that releases
    // them, so the stop needs a thread of its own. It captures locals by reference and must be
    // joined before they go out of scope.
    std::thread stopper([&] {
        StopAndWait(&controller);
        stopped.Signal();
    });
    EXPECT_FALSE(stopped.WaitFor(50));
    release[0].Signal();
    release[2].Signal();
    // Pool 1 is idle by now, but job 1 still holds a thread of pool 0.
    EXPECT_FALSE(stopped.WaitFor(50));  // one job still runs
    release[1].Signal();
    EXPECT_TRUE(stopped.WaitFor());
    stopper.join();
    for (RefPtr<TestJob>& job : running)
        EXPECT_TRUE(job->finished.load());
    EXPECT_EQ(queued->executions.load(), 0);  // dropped by the stop
    EXPECT_EQ(GetQueuedJobCount(&controller), 0);
}

TEST(JobControllerTest, StoppedPoolsDropTheirJobsUntilResumed) {
    ScopedEvent started, release;
    JobController controller;
    AddPool(&controller, 1);
    RefPtr<TestJob> holding(new TestJob(0));
    holding->started = &started;
    holding->release = &release;
    RefPtr<TestJob> waiting(new TestJob(0));
    ASSERT_TRUE(Schedule(&controller, holding.Get()));
    ASSERT_TRUE(Schedule(&controller, waiting.Get()));
    EXPECT_TRUE(Update(&controller));
    ASSERT_TRUE(started.WaitFor());
    EXPECT_EQ(waiting->RefCount(), 2u);  // ours and the ready queue's

    StopAll(&controller);
    EXPECT_EQ(GetQueuedJobCount(&controller), 0);
    // Emptying the queue gives back its reference, leaving only the test's.
    EXPECT_EQ(waiting->RefCount(), 1u);
    RefPtr<TestJob> refused(new TestJob(0));
    ASSERT_TRUE(Schedule(&controller, refused.Get()));  // queued, but not run while stopping
    EXPECT_TRUE(Update(&controller));
    EXPECT_EQ(GetQueuedJobCount(&controller), 1);

    // Must come before StopAndWait, which would otherwise wait on this same thread for a job that
    // nobody releases.
    release.Signal();
    StopAndWait(&controller);
    EXPECT_TRUE(holding->finished.load());
    EXPECT_EQ(holding->RefCount(), 1u);  // the finished job was dropped, not kept
    EXPECT_EQ(refused->executions.load(), 0);

    ResumeAll(&controller);
    RefPtr<TestJob> later(new TestJob(0));
    ASSERT_TRUE(Schedule(&controller, later.Get()));
    ASSERT_TRUE(RunToCompletion(&controller));
    EXPECT_EQ(later->executions.load(), 1);
    EXPECT_EQ(waiting->executions.load(), 0);
}

// A pool whose threads never take work: the job must stay queued, not be lost.
class RefusingController : public JobController {
public:
    struct RefusingPool : WorkerPool {
        RefusingPool() : WorkerPool(1) {}
        bool Post(Thread::ThreadFunction, void*) override {
            ++posts;
            return false;
        }
        int posts = 0;
    };
    // Ignores the thread count asked for. AddPool obtains its pool here, which is what makes the
    // static_cast in the test below valid.
    WorkerPool* CreatePool(int32_t) override { return new RefusingPool(); }
};

TEST(JobControllerTest, JobStaysQueuedWhenNoThreadTakesIt) {
    RefusingController controller;
    AddPool(&controller, 1);
    RefPtr<TestJob> job(new TestJob(0));
    ASSERT_TRUE(Schedule(&controller, job.Get()));
    EXPECT_TRUE(Update(&controller));
    EXPECT_TRUE(Update(&controller));
    auto* pool = static_cast<RefusingController::RefusingPool*>(GetPool(&controller, 0));
    // One attempt per Update: a refused post ends that round and is tried again in the next.
    EXPECT_EQ(pool->posts, 2);
    EXPECT_EQ(GetQueuedJobCount(&controller), 1);
    // A refused post must not leave the job counted as running, or the pool's only place would
    // stay taken.
    EXPECT_EQ(GetRunningJobCount(pool), 0);
    EXPECT_EQ(job->RefCount(), 2u);
    EXPECT_EQ(job->executions.load(), 0);
}

TEST(JobControllerTest, ThreadPoolHelpers) {
    Thread::ThreadPool* pool = nullptr;
    // Differs from the successful call below only in the fourth argument; on failure the pointer
    // stays null.
    EXPECT_FALSE(CreateThreadPool(&pool, 1, 1, 1, 0));
    EXPECT_EQ(pool, nullptr);
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 1, 0, 0));
    ScopedEvent ran;
    // The lambda captures nothing, so it converts to a plain function pointer, and the event
    // travels through the void pointer instead.
    EXPECT_TRUE(PostToThreadPool(
        pool,
        [](void* event) -> intptr_t {
            static_cast<ScopedEvent*>(event)->Signal();
            return 0;
        },
        &ran, 0, 0));
    // The event lives on this stack frame, so the callback has to have signalled it before the
    // test goes on.
    EXPECT_TRUE(ran.WaitFor());
    EXPECT_TRUE(DestroyThreadPool(pool));
}

}  // namespace
}  // namespace Corvalen::Jobs
