// Server scores, ranking and the splitting of URLs into servers and paths.
#include "streaming/url/server_list.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::URL {
namespace {

// Builds an entry with just the fields the score reads; the shared name plays no part in it. The
// response time is in nanoseconds, as the list stores it.
ServerEntry Entry(double attempts, double errors, double timeouts, double averageResponseNs,
                  double averageThroughput) {
    ServerEntry entry("http://server/");
    entry.attempts = attempts;
    entry.errors = errors;
    entry.timeouts = timeouts;
    entry.averageResponse = averageResponseNs;
    entry.averageThroughput = averageThroughput;
    return entry;
}

TEST(ServerListTest, ScoreFollowsTheStatistics) {
    struct Case {
        const char* name;
        ServerEntry entry;
        double maxThroughput;
        double expected;
    };
    const double kNs = 1000000.0;  // one millisecond
    EXPECT_DOUBLE_EQ(ServerScore(Entry(0, 0, 0, 0, 0), 0, 1000.0), 146.41000000000008);
    // Three attempts with all else zero give 110 × 1.1 × 1.1 × 1.1, the same value that a fresh
    // server gets as a constant.
    EXPECT_DOUBLE_EQ(ServerScore(Entry(3, 0, 0, 0, 0), 0, 1000.0), 146.41000000000008);
    // Each product follows the order of the factors: response time, errors, time-outs, throughput.
    // Half the budget gives (1.1 - 0.5) × 100 = 60, and half the best throughput gives 50 / 100 +
    // 0.1 = 0.6; five times the budget scores no lower than exactly the budget.
    const std::vector<Case> cases = {
        {"never asked", Entry(0, 0, 0, 0, 0), 0, kFreshServerScore},
        {"asked, all zero", Entry(1, 0, 0, 0, 0), 0, 146.41000000000008},
        {"response at the budget", Entry(1, 0, 0, 1000 * kNs, 0), 0,
         10.000000000000009 * 1.1 * 1.1 * 1.1},
        {"response beyond the budget", Entry(1, 0, 0, 5000 * kNs, 0), 0,
         10.000000000000009 * 1.1 * 1.1 * 1.1},
        {"half the budget", Entry(2, 0, 0, 500 * kNs, 0), 0, 60.0 * 1.1 * 1.1 * 1.1},
        {"every attempt failed", Entry(4, 4, 0, 0, 0), 0, 110.0 * 0.1 * 1.1 * 1.1},
        {"every attempt timed out", Entry(4, 0, 4, 0, 0), 0, 110.0 * 1.1 * 0.1 * 1.1},
        {"half the best throughput", Entry(1, 0, 0, 0, 50), 100, 110.0 * 1.1 * 1.1 * 0.6},
        {"throughput without a best", Entry(1, 0, 0, 0, 50), 0, 110.0 * 1.1 * 1.1 * 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ServerScore(c.entry, c.maxThroughput, 1000.0), c.expected, 1e-9);
    }
}

TEST(ServerListTest, RankingSortsByRankTimesScore) {
    ServerList list;
    for (const char* name : {"http://a/", "http://b/", "http://c/", "http://d/", "http://e/"})
        list.AddServer(name);
    list.AddServer("http://a/");  // a name only once
    // One server that failed every time, one that was never asked.
    list.WithEntry("http://c/", [](ServerEntry& entry) {
        entry.attempts = 10;
        entry.errors = 10;
    });
    // A fixed seed makes the draws repeatable, but the checks below hold for any ranks.
    std::srand(7);
    list.RankServers();
    const std::vector<ServerEntry> ranked = list.Snapshot();
    ASSERT_EQ(ranked.size(), 5u);
    for (size_t i = 1; i < ranked.size(); ++i) {
        SCOPED_TRACE(ranked[i].name);
        // Zero and 1000 are the best throughput and the time budget of a list that has had no
        // download, the values RankServers used. Equal products are allowed, so the check is not
        // strict.
        EXPECT_GE(ranked[i - 1].rank * ServerScore(ranked[i - 1], 0, 1000.0),
                  ranked[i].rank * ServerScore(ranked[i], 0, 1000.0));
        EXPECT_GE(ranked[i].rank, 0);
        EXPECT_LT(ranked[i].rank, 100);
    }

    // A rank of 0 sorts behind every positive score.
    ServerEntry zero = Entry(0, 0, 0, 0, 0);
    zero.rank = 0;
    ServerEntry poor = Entry(10, 10, 10, 0, 0);
    poor.rank = 1;
    // The poor entry scores 1.21 at rank 1, while rank 0 turns even a fresh server's 146.41 into
    // 0.
    EXPECT_TRUE(CompareServerScores(poor, zero, 0, 1000.0));
    EXPECT_FALSE(CompareServerScores(zero, poor, 0, 1000.0));
}

// A second thread holds the list's lock while this one ranks. If RankServers waited, the test
// would hang, because the holder lets go only after the call returns.
TEST(ServerListTest, RankingNeverWaitsForTheLock) {
    ServerList list;
    list.AddServer("http://a/");
    list.AddServer("http://b/");
    // Server b keeps the initial rank of 100, so even a sort without new draws would move it ahead
    // of a, and new draws would most likely change the 55. Either change would show at the end.
    list.WithEntry("http://a/", [](ServerEntry& entry) { entry.rank = 55; });
    // A recursive lock would let this thread in again: the holder must be another thread.
    std::thread holder;
    std::mutex gate;
    std::condition_variable changed;
    bool locked = false;
    bool release = false;
    holder = std::thread([&] {
        list.Lock();
        {
            std::lock_guard<std::mutex> hold(gate);
            locked = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> hold(gate);
        changed.wait(hold, [&] { return release; });
        list.Unlock();
    });
    {
        std::unique_lock<std::mutex> hold(gate);
        changed.wait(hold, [&] { return locked; });
    }
    list.RankServers();  // returns at once
    {
        std::lock_guard<std::mutex> hold(gate);
        // Changed under the gate so that the holder cannot miss it between testing the flag and
        // going to sleep.
        release = true;
    }
    changed.notify_all();
    holder.join();
    ASSERT_EQ(list.Snapshot().front().name, "http://a/");
    EXPECT_EQ(list.Snapshot().front().rank, 55);
}

TEST(ServerListTest, StripServerPrefix) {
    ServerList list;
    EXPECT_EQ(list.StripServerPrefix("http://a/x/y"), "http://a/x/y");
    list.AddServer("http://b/");
    list.AddServer("http://a/");
    EXPECT_EQ(list.StripServerPrefix("http://a/x/y"), "x/y");
    EXPECT_EQ(list.StripServerPrefix("see http://b/z"), "z");
    EXPECT_EQ(list.StripServerPrefix("nothing here"), "nothing here");
    list.Clear();
    list.AddServer("");
    EXPECT_EQ(list.StripServerPrefix("http://a/x"), "http://a/x");
}

TEST(ServerListTest, ServerListURLSplitsServersAndPath) {
    struct Case {
        const char* name;
        std::string url;
        std::string hosts;  // "-" for the constructor without a host list
        std::vector<std::string> servers;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"URL alone",
         "http://cdn.example/game/data/file.mfil",
         "-",
         {"http://cdn.example/game/data/"},
         "file.mfil"},
        {"URL without a slash", "file.mfil", "-", {"file.mfil"}, ""},
        {"two hosts, the first in the URL",
         "http://one.example/a/b.mfil",
         "one.example|two.example",
         {"http://one.example", "http://two.example"},
         "/a/b.mfil"},
        {"the second host decides",
         "http://two.example/a/b.mfil",
         "one.example|two.example",
         {"http://one.example", "http://two.example"},
         "/a/b.mfil"},
        {"no host in the URL",
         "http://three.example/a/b.mfil",
         "one.example|two.example",
         {"http://three.example/a/"},
         "b.mfil"},
        {"empty host list", "http://one.example/a/b.mfil", "", {"http://one.example/a/"}, "b.mfil"},
        {"host at the start", "one.example/a/b.mfil", "one.example", {"one.example/a/"}, "b.mfil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = [&c](const ServerListURL& split) {
            std::vector<std::string> names;
            for (const ServerEntry& entry : split.servers()->Snapshot())
                names.push_back(entry.name);
            EXPECT_EQ(names, c.servers);
            EXPECT_EQ(split.path(), c.path);
            EXPECT_EQ(split.url(), c.url);
            // One reference means that the split alone holds the list and that its destructor
            // deletes it.
            EXPECT_EQ(split.servers()->RefCount(), 1u);
        };
        // A dash selects the constructor without a host list because the empty string is itself a
        // list under test.
        if (c.hosts == "-") {
            check(ServerListURL(c.url));
        } else {
            check(ServerListURL(c.url, c.hosts));
        }
    }
}

}  // namespace
}  // namespace Corvalen::URL
