// Multi-server downloads against the download servers' stand-in: which servers are asked, what
// reaches the target, and the statistics each attempt leaves.
#include "streaming/url/multi_server.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock/ref_counted.h"
#include "streaming/url/download.h"
#include "streaming/url/download_test_support.h"
#include "streaming/url/http_callback.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::URL {
namespace {

using Streaming::Transport::DownloadFromServers;
using Testing::RecordingCallback;

constexpr uint32_t kWaitMs = 200;
const std::string kBody(5000, 'b');

// Starts three local servers that serve the same body and leaves the list empty, so that each test
// adds just the servers it needs. The list is created with a count of zero, so the fixture takes a
// reference in SetUp and gives it back in TearDown.
class MultiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(servers_.Start(3, &error)) << error;
        servers_.AddFile("/data/file", kBody);
        list_ = new ServerList();
        list_->AddRef();
    }
    void TearDown() override {
        // Abandoned attempts end (cancelled) before the list and the servers go.
        ShutdownDownloadThread();
        list_->Release();
    }

    // The servers' names without a final "/": the path must be joined with one.
    std::string Name(int server) { return servers_.Url(server); }
    void Add(int server) { list_->AddServer(Name(server)); }
    ServerEntry Stats(int server) {
        for (const ServerEntry& entry : list_->Snapshot()) {
            if (entry.name == Name(server))
                return entry;
        }
        ADD_FAILURE() << "no entry for server " << server;
        return ServerEntry("");
    }
    // Makes the server rank last whatever its draw (unless the others draw 0).
    void MakePoor(int server) {
        // Errors and time-outs equal to the attempts each multiply the score by 0.1: 110 × 0.1 ×
        // 0.1 × 1.1 = 1.21. Even with rank 99 that gives 119.79, below the 146.41 of a fresh
        // server with rank 1.
        list_->WithEntry(Name(server), [](ServerEntry& entry) {
            entry.attempts = 10;
            entry.errors = 10;
            entry.timeouts = 10;
        });
    }
    // Checks the path of each request on the way, so a matching result also proves that name and
    // path were joined with exactly one slash.
    std::vector<int> Asked() {
        std::vector<int> asked;
        for (const DownloadServer::RequestRecord& record : servers_.Requests()) {
            EXPECT_EQ(record.path, "/data/file");
            asked.push_back(record.server);
        }
        return asked;
    }

    DownloadServer::Server servers_;
    ServerList* list_ = nullptr;
};

TEST_F(MultiServerTest, SingleServerAnswersASynchronousTarget) {
    Add(0);
    System_Streaming::HttpCallback target;
    ASSERT_TRUE(DownloadFromServers(list_, "data/file", &target, kWaitMs));
    // A synchronous target has its result when the call returns.
    EXPECT_EQ(target.Result(), DOWNLOAD_OK);
    EXPECT_EQ(target.Body(), kBody);
    EXPECT_EQ(Asked(), (std::vector<int>{0}));

    const ServerEntry stats = Stats(0);
    EXPECT_EQ(stats.attempts, 1.0);
    EXPECT_EQ(stats.errors, 0.0);
    EXPECT_EQ(stats.responses.count, 1);
    EXPECT_GT(stats.averageResponse, 0.0);
    EXPECT_EQ(stats.throughputs.count, 1);
    EXPECT_GT(stats.averageThroughput, 0.0);
    // After one sample the mean is that sample, and it replaced a best of 0, so the two doubles
    // are exactly equal.
    EXPECT_EQ(list_->MaxThroughput(), stats.averageThroughput);
    EXPECT_EQ(list_->TimeBudget(), static_cast<double>(kWaitMs));
}

TEST_F(MultiServerTest, AbsolutePathsAndMissingListsBypassTheServers) {
    // The list names server 1 while the URLs of the cases lead to server 0, so a request at server
    // 0 shows that the list was not used.
    Add(1);
    ServerList empty;
    // With a reference held here, balanced AddRef and Release calls during a download cannot bring
    // the count to zero, at which Release would delete an object that lives on the stack.
    empty.AddRef();
    struct Case {
        const char* name;
        ServerList* list;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"no list", nullptr, servers_.Url(0, "/data/file")},
        {"empty list", &empty, servers_.Url(0, "/data/file")},
        {"absolute path in capitals", list_,
         "HTTP://127.0.0.1:" + std::to_string(servers_.port(0)) + "/data/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.ClearRequests();
        System_Streaming::HttpCallback target;
        EXPECT_TRUE(DownloadFromServers(c.list, c.path.c_str(), &target, kWaitMs));
        EXPECT_EQ(target.Body(), kBody);
        EXPECT_EQ(Asked(), (std::vector<int>{0}));
    }
    EXPECT_EQ(Stats(1).attempts, 0.0);
}

TEST_F(MultiServerTest, SilentServerTimesOutAndTheNextOneAnswers) {
    Add(0);
    Add(1);
    // Server 0 is fresh, so it ranks first and is asked first unless it draws rank 0; the fixed
    // seed below makes the draws repeatable.
    MakePoor(1);
    DownloadServer::ServerOptions silent;
    silent.delayMs = 3 * kWaitMs;
    servers_.SetOptions(0, silent);
    std::srand(1);

    RecordingCallback target;
    target.synchronous = false;
    ASSERT_TRUE(DownloadFromServers(list_, "data/file", &target, kWaitMs));
    ASSERT_TRUE(target.WaitForCompletion());
    EXPECT_EQ(target.Result(), DOWNLOAD_OK);
    EXPECT_EQ(target.Body(), kBody);
    // Both servers got the same path: the second one's URL is joined like the first one's.
    EXPECT_EQ(Asked(), (std::vector<int>{0, 1}));
    EXPECT_EQ(Stats(0).timeouts, 1.0);
    EXPECT_EQ(Stats(0).attempts, 1.0);
    // Ten attempts come from MakePoor and one from this download.
    EXPECT_EQ(Stats(1).attempts, 11.0);

    // The silent server's late answer is cancelled and never reaches the target.
    ASSERT_TRUE(servers_.WaitForRequests(2, std::chrono::seconds(10)));
    ShutdownDownloadThread();
    EXPECT_EQ(target.Completions(), 1);
}

TEST_F(MultiServerTest, FailureWithinTheWaitEndsTheSearch) {
    Add(0);
    Add(1);
    MakePoor(1);
    DownloadServer::ServerOptions missing;
    missing.status = 404;
    servers_.SetOptions(0, missing);
    std::srand(1);

    System_Streaming::HttpCallback target;
    // The call returns true although the download failed: a 404 that arrives within the wait
    // becomes the target's result, and the second server is not asked.
    EXPECT_TRUE(DownloadFromServers(list_, "data/file", &target, kWaitMs));
    EXPECT_EQ(target.Result(), DOWNLOAD_NOT_FOUND);
    EXPECT_EQ(Asked(), (std::vector<int>{0}));
    EXPECT_EQ(Stats(0).errors, 1.0);
    EXPECT_EQ(Stats(0).throughputs.count, 0);
}

TEST_F(MultiServerTest, UsedNamesChooseTheFirstServer) {
    Add(0);
    Add(1);
    Add(2);
    // Servers 0 and 1 count as used, so server 2 is asked whatever its rank, and its name joins
    // the set.
    std::set<std::string> used = {Name(0), Name(1)};
    System_Streaming::HttpCallback target;
    EXPECT_TRUE(DownloadFromServerList(list_, "data/file", &target, &used, kWaitMs));
    EXPECT_EQ(target.Body(), kBody);
    EXPECT_EQ(Asked(), (std::vector<int>{2}));
    EXPECT_EQ(used, (std::set<std::string>{Name(0), Name(1), Name(2)}));

    // Every server used: the best-ranked one is asked.
    servers_.ClearRequests();
    target.ClearBody();
    EXPECT_TRUE(DownloadFromServerList(list_, "data/file", &target, &used, kWaitMs));
    EXPECT_EQ(target.Body(), kBody);
    const std::vector<int> asked = Asked();
    ASSERT_EQ(asked.size(), 1u);
    // The ranks are random, so the expected server is read from the list, which the call left in
    // the order it ranked.
    EXPECT_EQ(Name(asked[0]), list_->Snapshot().front().name);
}

}  // namespace
}  // namespace Corvalen::URL
