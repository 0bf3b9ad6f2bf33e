// The download servers of a multi-server download (multi_server.h) with their running
// statistics, and their ranking before every download.
//
// A ServerList is reference-counted (Corvalen::Lock::RefCounted: created with no reference, each
// holder adds one, the last Release deletes it). Its entries are kept in ranking order.
// Statistics only ever grow; only Clear resets them.
//
// Ranking: every entry draws a new rank, rand() % 100, and the entries are sorted by
// rank × ServerScore, greatest first. A server never asked scores kFreshServerScore; a server's
// score falls with its mean response time against the list's time budget, its share of errors
// and of time-outs, and rises with its throughput against the best the list has seen.
//
// Threads: every member may be called from any thread. The entries and their statistics change
// only under the list's recursive lock (Lock/Unlock for callers that walk them, WithEntry for
// one entry); RankServers never waits for it. The time budget and the best throughput are
// atomic values read and written without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/lock/mutex.h"
#include "core/lock/ref_counted.h"

namespace Corvalen::URL {

// The score of a server without attempts (the formula's value for all-zero statistics).
inline constexpr double kFreshServerScore = 146.41000000000008;
inline constexpr int32_t kSampleRingSize = 20;

// A ring of the last kSampleRingSize samples: sample n is stored at n % capacity.
struct SampleRing {
    int32_t capacity = kSampleRingSize;
    int32_t count = 0;  // samples taken so far
    std::vector<double> samples = std::vector<double>(kSampleRingSize, 0.0);

    // Stores the sample and answers the mean of the valid ones (the first min(capacity, count)).
    double Add(double sample);
};

struct ServerEntry {
    explicit ServerEntry(std::string serverName) : name(std::move(serverName)) {}

    std::string name;      // URL prefix of the server; unique within the list
    SampleRing responses;  // ns from a request's start to its first 2xx response
    double averageResponse = 0;
    SampleRing throughputs;  // bytes per second of completed requests
    double averageThroughput = 0;
    double errors = 0;    // attempts that ended with a failure result
    double attempts = 0;  // attempts started
    double timeouts = 0;  // attempts abandoned for giving no response in time
    double maxAverageResponse = 0;
    double maxAverageThroughput = 0;
    int32_t rank = 100;  // random weight, redrawn at every ranking
    std::string host;    // value of a Host header for this server; empty sends none
};

// The score of one entry before the rank is applied (see the header comment).
double ServerScore(const ServerEntry& entry, double maxThroughput, double timeBudgetMs);
// Whether `a` ranks before `b`: its rank × score is greater.
bool CompareServerScores(const ServerEntry& a, const ServerEntry& b, double maxThroughput,
                         double timeBudgetMs);

class ServerList : public Lock::RefCounted {
public:
    static constexpr double kDefaultTimeBudgetMs = 1000.0;

    ServerList() = default;

    // Appends a fresh entry unless one of exactly that name exists.
    void AddServer(const std::string& name);
    // Sets the Host header value of the named entry; false when there is none.
    bool SetServerHost(const std::string& name, const std::string& host);
    // The entry of exactly that name, or null. The caller holds the lock while it uses it.
    ServerEntry* FindServer(const std::string& name);
    // Runs `use` on the named entry under the lock; false (nothing run) when there is none.
    bool WithEntry(const std::string& name, const std::function<void(ServerEntry&)>& use);
    // A copy of the entries in their current order (under the lock).
    std::vector<ServerEntry> Snapshot();
    // Removes every entry and forgets the best throughput.
    void Clear();
    bool IsEmpty();

    // The text after the first occurrence of the first entry name (in list order) found in it;
    // an empty name matches at the start; the text itself when nothing matches.
    std::string StripServerPrefix(const std::string& text);

    void Lock() { lock_.Lock(); }
    void Unlock() { lock_.Unlock(); }
    // The entries in ranking order; only with the lock held.
    std::vector<ServerEntry>& Entries() { return entries_; }

    // The best throughput becomes the larger of itself and `value`.
    void UpdateMaxThroughput(double value);
    double MaxThroughput() const { return maxThroughput_.load(std::memory_order_relaxed); }
    void SetTimeBudget(double milliseconds) {
        timeBudgetMs_.store(milliseconds, std::memory_order_relaxed);
    }
    double TimeBudget() const { return timeBudgetMs_.load(std::memory_order_relaxed); }

    // Redraws the ranks and sorts; returns at once, changing nothing, while another thread
    // holds the lock.
    void RankServers();

private:
    Lock::Mutex lock_;
    std::vector<ServerEntry> entries_;  // under lock_
    std::atomic<double> maxThroughput_{0.0};
    std::atomic<double> timeBudgetMs_{kDefaultTimeBudgetMs};
};

// A URL split into servers and a path relative to them, for a multi-server download.
//
// From a URL alone: one server, the URL up to and including its last "/", and the rest as the
// path (a URL without "/" is the server and the path is empty). With a host list ("a|b"): the
// first host found in the URL decides; the servers are the text before it followed by each
// host in turn, and the path is the rest of the URL after it (starting with "/"); when no host
// is found, or nothing stands before it, the URL is split as above.
class ServerListURL {
public:
    explicit ServerListURL(const std::string& url);
    ServerListURL(const std::string& url, const std::string& hostList);
    ~ServerListURL();
    ServerListURL(const ServerListURL&) = delete;
    ServerListURL& operator=(const ServerListURL&) = delete;

    const std::string& url() const { return url_; }
    const std::string& path() const { return path_; }
    ServerList* servers() const { return servers_; }  // one reference held by this object

private:
    void SplitAtLastSlash();

    std::string url_;
    std::string path_;
    ServerList* servers_;
};

}  // namespace Corvalen::URL
