// Several threads writing at once: every line arrives whole, once, and the shared file keeps
// one banner while files are closed and reopened under the writers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/log/log_test_support.h"

namespace Corvalen::Log::Testing {
namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;

// Line j of thread t: its number, then a body whose length varies (some lines exceed the
// writer's first buffer) and whose content tells whether it arrived whole.
std::string Body(int t, int j) {
    const size_t length = (j % 50 == 0) ? 3000 : static_cast<size_t>(10 + (t * 31 + j * 7) % 90);
    return std::string(length, static_cast<char>('a' + (t + j) % 26));
}

// Checks one file: after the banner, lines "HH:MM:SS.ffff T<t> L<j> <body>\n" only. Records
// every (t, j) seen.
void CheckLines(const std::string& text, std::set<std::pair<int, int>>* seen, int* duplicates,
                int* bad) {
    ASSERT_EQ(text.compare(0, kStartBanner.size(), kStartBanner), 0);
    std::istringstream in(text.substr(kStartBanner.size()));
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, j = -1;
        char body[4096] = {};
        if (line.size() < 15 || line[2] != ':' || line[5] != ':' || line[8] != '.' ||
            line[13] != ' ' ||
            std::sscanf(line.c_str() + 14, "T%d L%d %4095s", &t, &j, body) != 3 ||
            Body(t, j) != body) {
            ++*bad;
            continue;
        }
        if (!seen->insert({t, j}).second)
            ++*duplicates;
    }
}

TEST_F(LogTest, ConcurrentWritersGiveWholeLines) {
    std::atomic<bool> go{false};
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go, &writersDone] {
            while (!go.load()) {
            }
            const std::string own = "threads/own-" + std::to_string(t) + ".log";
            for (int j = 0; j < kLinesPerThread; ++j) {
                const std::string body = Body(t, j);
                // The first Lock of the process races here with the others: the log starts once.
                if (Lock(0)) {
                    Print(0, "threads/shared.log", "T%d L%d %s\n", t, j, body.c_str());
                    Unlock();
                }
                Print(0, own.c_str(), "T%d L%d %s\n", t, j, body.c_str());
                if (j % 100 == 0)
                    Advance(1);
            }
            ++writersDone;
        });
    }
    // Closes every file again and again under the writers, so files are reopened mid-stream.
    threads.emplace_back([&go, &writersDone] {
        while (!go.load()) {
        }
        while (writersDone.load() < kThreads) {
            CloseAllFiles(0);
            CloseIdleFiles();
            std::this_thread::yield();
        }
    });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    CloseAllFiles(0);

    std::set<std::pair<int, int>> shared;
    int duplicates = 0, bad = 0;
    CheckLines(ReadFile(Path("threads/shared.log")), &shared, &duplicates, &bad);
    EXPECT_EQ(shared.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        std::set<std::pair<int, int>> own;
        CheckLines(ReadFile(Path("threads/own-" + std::to_string(t) + ".log")), &own, &duplicates,
                   &bad);
        EXPECT_EQ(own.size(), static_cast<size_t>(kLinesPerThread));
        EXPECT_EQ(duplicates, 0);
        EXPECT_EQ(bad, 0);
    }
}

// More names than slots from several threads: slots are taken from one another all the time.
TEST_F(LogTest, ConcurrentWritersOnMoreNamesThanSlots) {
    constexpr int kNames = kSlotCount * 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int j = 0; j < 200; ++j) {
                const std::string name = "churn/n-" + std::to_string((t * 7 + j) % kNames) + ".log";
                Print(0, name.c_str(), "T%d L%d %s\n", t, j, Body(t, j).c_str());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(GetOpenFileCountForTesting(), kSlotCount);
    CloseAllFiles(0);

    std::set<std::pair<int, int>> seen;
    int duplicates = 0, bad = 0;
    for (int n = 0; n < kNames; ++n) {
        const std::string text = ReadFile(Path("churn/n-" + std::to_string(n) + ".log"));
        // A file first made by a slot that already wrote its banner starts with the day header.
        const std::string header = DayHeader("2016-03-04");
        if (text.compare(0, header.size(), header) == 0)
            CheckLines(kStartBanner + text.substr(header.size()), &seen, &duplicates, &bad);
        else
            CheckLines(text, &seen, &duplicates, &bad);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * 200));
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace Corvalen::Log::Testing
