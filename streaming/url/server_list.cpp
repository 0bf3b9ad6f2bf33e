/*
 * Keeps servers with their response, error and throughput statistics and orders them so that
 * better ones tend to come first while chance still varies the order. Each ranking multiplies a
 * random rank by a score computed from those statistics, then rebuilds the entries in that order.
 * Threads share the entries under one lock, while the best throughput and the time budget are
 * atomics read without it. A URL can also be split into server prefixes, which fill such a list,
 * and the path to join to them.
 */
#include "streaming/url/server_list.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace Corvalen::URL {

// Once the ring is full a new sample overwrites the oldest: with capacity 20, the 21st goes to
// index 0. Until then the sum is divided by the count, so 10 and 20 give 15 and the unused zeros
// do not lower the mean.
double SampleRing::Add(double sample) {
    samples[static_cast<size_t>(count % capacity)] = sample;
    ++count;
    const int32_t valid = std::min(capacity, count);
    double sum = 0;
    for (int32_t i = 0; i < valid; ++i)
        sum += samples[static_cast<size_t>(i)];
    return sum / valid;
}

double ServerScore(const ServerEntry& entry, double maxThroughput, double timeBudgetMs) {
    if (entry.attempts == 0)
        return kFreshServerScore;
    const double budgetNs = timeBudgetMs * 1000000.0;
    // The 1.1 offset keeps the factor above zero: a mean of half the budget gives 60, one at the
    // budget about 10, and slower ones stay at that floor.
    double score = budgetNs < entry.averageResponse
                       ? 10.000000000000009
                       : (1.1 - entry.averageResponse / budgetNs) * 100.0;
    score = (1.1 - entry.errors / entry.attempts) * score;
    score = (1.1 - entry.timeouts / entry.attempts) * score;
    if (entry.averageThroughput == 0) {
        // Without a measured throughput the server is treated like the best one, whose ratio of 1
        // also gives 1.1.
        score *= 1.1;
    } else if (maxThroughput == 0) {
        score *= 0.1;
    } else {
        score *= entry.averageThroughput / maxThroughput + 0.1;
    }
    return score;
}

bool CompareServerScores(const ServerEntry& a, const ServerEntry& b, double maxThroughput,
                         double timeBudgetMs) {
    return a.rank * ServerScore(a, maxThroughput, timeBudgetMs) >
           b.rank * ServerScore(b, maxThroughput, timeBudgetMs);
}

void ServerList::AddServer(const std::string& name) {
    std::lock_guard<Lock::Mutex> hold(lock_);
    if (FindServer(name) == nullptr)
        entries_.emplace_back(name);
}

bool ServerList::SetServerHost(const std::string& name, const std::string& host) {
    return WithEntry(name, [&host](ServerEntry& entry) { entry.host = host; });
}

// Takes no lock. The pointer leads into the vector, so adding a server, clearing or ranking can
// make it dangle.
ServerEntry* ServerList::FindServer(const std::string& name) {
    for (ServerEntry& entry : entries_) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

bool ServerList::WithEntry(const std::string& name, const std::function<void(ServerEntry&)>& use) {
    std::lock_guard<Lock::Mutex> hold(lock_);
    ServerEntry* entry = FindServer(name);
    if (entry == nullptr)
        return false;
    use(*entry);
    return true;
}

std::vector<ServerEntry> ServerList::Snapshot() {
    std::lock_guard<Lock::Mutex> hold(lock_);
    return entries_;
}

void ServerList::Clear() {
    std::lock_guard<Lock::Mutex> hold(lock_);
    entries_.clear();
    maxThroughput_.store(0.0, std::memory_order_relaxed);
}

bool ServerList::IsEmpty() {
    std::lock_guard<Lock::Mutex> hold(lock_);
    return entries_.empty();
}

std::string ServerList::StripServerPrefix(const std::string& text) {
    std::lock_guard<Lock::Mutex> hold(lock_);
    for (const ServerEntry& entry : entries_) {
        if (entry.name.empty())
            return text;
        const size_t found = text.find(entry.name);
        if (found != std::string::npos)
            return text.substr(found + entry.name.size());
    }
    return text;
}

void ServerList::UpdateMaxThroughput(double value) {
    double current = maxThroughput_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop ends once this value is stored or another
    // thread has stored one at least as large.
    while (value > current &&
           !maxThroughput_.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void ServerList::RankServers() {
    if (!lock_.TryLock())
        return;
    // A draw of 0 makes the product 0 and puts the entry behind those with a positive product.
    for (ServerEntry& entry : entries_)
        entry.rank = std::rand() % 100;
    const double maxThroughput = MaxThroughput();
    const double budget = TimeBudget();
    // Scores are computed once: the comparison must see one consistent order.
    std::vector<std::pair<double, size_t>> order;
    order.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        order.emplace_back(entries_[i].rank * ServerScore(entries_[i], maxThroughput, budget), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ServerEntry> sorted;
    sorted.reserve(entries_.size());
    // `index` refers to the old positions, so the entries move into a second vector and the old
    // one keeps its layout until the end.
    for (const auto& [score, index] : order)
        sorted.push_back(std::move(entries_[index]));
    entries_ = std::move(sorted);
    lock_.Unlock();
}

ServerListURL::ServerListURL(const std::string& url) : url_(url), servers_(new ServerList()) {
    servers_->AddRef();
    SplitAtLastSlash();
}

ServerListURL::ServerListURL(const std::string& url, const std::string& hostList)
    : url_(url), servers_(new ServerList()) {
    servers_->AddRef();
    std::vector<std::string> hosts;
    size_t start = 0;
    for (;;) {
        const size_t bar = hostList.find('|', start);
        // Without a further bar the length wraps to a huge value and substr stops at the end of
        // the text. An empty list thus yields one empty host, found at 0, which leads to the split
        // at the last slash.
        hosts.push_back(hostList.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    for (const std::string& host : hosts) {
        const size_t found = url.find(host);
        if (found == std::string::npos)
            continue;
        const std::string prefix = url.substr(0, found);
        if (prefix.empty())
            break;
        path_ = url.substr(found + host.size());
        for (const std::string& each : hosts)
            servers_->AddServer(prefix + each);
        return;
    }
    SplitAtLastSlash();
}

ServerListURL::~ServerListURL() {
    servers_->Release();
}

void ServerListURL::SplitAtLastSlash() {
    const size_t slash = url_.rfind('/');
    if (slash == std::string::npos) {
        servers_->AddServer(url_);
        path_.clear();
        return;
    }
    servers_->AddServer(url_.substr(0, slash + 1));
    path_ = url_.substr(slash + 1);
}

}  // namespace Corvalen::URL
