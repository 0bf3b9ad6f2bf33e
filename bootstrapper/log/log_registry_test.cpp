#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"

namespace ostv::log {
namespace {

using testing::CaptureSink;
using testing::LoggerTest;
using testing::TempFolder;

std::vector<std::string> Messages(const CaptureSink& sink) {
    std::vector<std::string> messages;
    for (const Entry& entry : sink.Entries())
        messages.push_back(entry.message);
    return messages;
}

TEST_F(LoggerTest, SinksGetEveryEntryInRegistryOrder) {
    // A sink that records the order in which sinks saw each entry.
    struct OrderSink : Sink {
        OrderSink(std::vector<int>& order, int id) : order(order), id(id) {}
        void WriteEntry(const Entry&) override { order.push_back(id); }
        std::vector<int>& order;
        int id;
    };
    std::vector<int> order;
    AddSink(new OrderSink(order, 1));
    AddSink(new OrderSink(order, 2));
    OSTV_LOG(MainSource(), LEVEL_INFO) << "one";
    OSTV_LOG(MainSource(), LEVEL_INFO) << "two";
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

TEST_F(LoggerTest, AddingTheSameSinkTwiceStartsItAgainButRegistersItOnce) {
    auto* sink = new CaptureSink;
    AddSink(sink);
    AddSink(sink);
    AddSink(nullptr);
    EXPECT_EQ(sink->Starts(), 2);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "once";
    EXPECT_EQ(Messages(*sink), std::vector<std::string>{"once"});
}

TEST_F(LoggerTest, RemoveSinkStopsItAndHandsItBack) {
    bool deleted = false;
    auto* kept = new CaptureSink;
    auto* removed = new CaptureSink(&deleted);
    AddSink(removed);
    AddSink(kept);
    RemoveSink(removed);
    RemoveSink(removed);  // not present any more: nothing happens
    EXPECT_EQ(removed->Stops(), 1);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "after";
    EXPECT_TRUE(removed->Entries().empty());
    EXPECT_EQ(Messages(*kept), std::vector<std::string>{"after"});
    EXPECT_FALSE(deleted);
    delete removed;
}

TEST_F(LoggerTest, ShutdownStopsAndDeletesSinksOnceAndOnlyWhenInitialised) {
    bool deleted = false;
    auto* sink = new CaptureSink(&deleted);
    AddSink(sink);

    ShutdownLogging();  // not initialised: nothing happens
    EXPECT_FALSE(deleted);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "still registered";
    EXPECT_EQ(Messages(*sink), std::vector<std::string>{"still registered"});

    MarkLoggingInitialised();
    ShutdownLogging();
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(IsLoggingInitialised());
    ShutdownLogging();                                // a second call does nothing
    OSTV_LOG(MainSource(), LEVEL_INFO) << "dropped";  // no sinks: dropped without harm

    auto* fresh = new CaptureSink;
    AddSink(fresh);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "new";
    EXPECT_EQ(Messages(*fresh), std::vector<std::string>{"new"});
}

// Threads that keep logging while another thread shuts logging down, and go on logging
// afterwards: every record is written to a live sink or dropped, never handed to a freed one
// (the sanitizer build turns any such use into a failure).
TEST_F(LoggerTest, LoggingOnOtherThreadsDuringAndAfterShutdownIsHarmless) {
    constexpr int kThreads = 6;
    constexpr int kCycles = 15;
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    SetLogFileClockForTesting([]() -> std::time_t { return 1457168647; });

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        std::ostringstream streamed;  // outlives the threaded sink that writes into it
        ASSERT_FALSE(AddFileLog(folder.path(), RunLogFileName(cycle % 2 == 1)).empty());
        auto* threaded = new StreamSink(streamed);
        AddSink(threaded);  // starts its worker
        AddSink(new CaptureSink);

        std::atomic<bool> stop{false};
        std::latch running(kThreads);
        std::latch shutDown(1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                OSTV_LOG(MainSource(), LEVEL_INFO) << "thread " << t << " started";
                running.count_down();
                while (!stop.load())
                    OSTV_LOG(MainSource(), LEVEL_DEBUG) << "busy " << t;
                shutDown.wait();
                for (int i = 0; i < 50; ++i)
                    OSTV_LOG(MainSource(), LEVEL_DEBUG) << "late " << i;
                FinishLogging();  // on a thread whose logging already ended
                OSTV_LOG(MainSource(), LEVEL_DEBUG) << "after finish";
            });
        }
        running.wait();
        // Half the cycles shut down while the threads are still in their busy loop.
        if (cycle % 2 == 0) {
            FinishLogging();
            stop.store(true);
        } else {
            stop.store(true);
            ShutdownLogging();
        }
        shutDown.count_down();
        for (std::thread& thread : threads)
            thread.join();
        testing::ResetLogging();

        // The threaded sink wrote whole lines only, each ending in a line end.
        const std::string text = streamed.str();
        EXPECT_TRUE(text.empty() || text.back() == '\n');
    }
    // Every cycle got its own file (same second, so numbered names after the first).
    EXPECT_EQ(folder.Names().size(), static_cast<size_t>(kCycles));
}

TEST_F(LoggerTest, AddAndRemoveWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::latch running(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            running.count_down();
            while (!stop.load())
                OSTV_LOG(MainSource(), LEVEL_INFO) << "x";
        });
    }
    running.wait();
    for (int i = 0; i < 50; ++i) {
        auto* sink = new CaptureSink;
        AddSink(sink);
        RemoveSink(sink);
        delete sink;
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace ostv::log
