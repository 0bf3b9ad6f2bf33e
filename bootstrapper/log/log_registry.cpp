#include "bootstrapper/log/log_registry.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "bootstrapper/log/log_record.h"

namespace ostv::log {
namespace {

struct LogSinkRegistry {
    std::vector<Sink*> sinks;  // owned, in the order they were added
    Mutex* mutex;              // owned; guards sinks, early and every call into a sink
    // What was logged before logging was initialised, while no sink was there, oldest first.
    std::vector<Entry> early;
};

// Made on first use under the language's once-only static initialisation (so the first uses
// may race) and never freed: a thread that logs during or after shutdown, or while static
// objects are destroyed, still finds a live registry and lock.
LogSinkRegistry& Registry() {
    static LogSinkRegistry* const registry = new LogSinkRegistry{{}, new LogMutex, {}};
    return *registry;
}

std::atomic<bool> g_initialised{false};

class RegistryLock {
public:
    explicit RegistryLock(LogSinkRegistry& registry) : mutex_(*registry.mutex) { mutex_.Lock(); }
    ~RegistryLock() { mutex_.Unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace

void AddSink(Sink* sink) {
    if (!sink)
        return;
    sink->Start();
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) == registry.sinks.end()) {
        registry.sinks.push_back(sink);
    }
}

void AddSinkWithEarlyEntries(Sink* sink) {
    if (!sink)
        return;
    sink->Start();
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    for (const Entry& entry : registry.early)
        sink->SubmitEntry(entry);
    registry.early.clear();
    registry.early.shrink_to_fit();
    if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) == registry.sinks.end()) {
        registry.sinks.push_back(sink);
    }
}

void DiscardEarlyEntries() {
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    registry.early.clear();
    registry.early.shrink_to_fit();
}

void RemoveSink(Sink* sink) {
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    auto found = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
    if (found == registry.sinks.end())
        return;
    sink->Stop();
    *found = registry.sinks.back();
    registry.sinks.pop_back();
}

void DispatchEntry(const Entry& entry) {
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    if (registry.sinks.empty()) {
        if (!g_initialised.load(std::memory_order_acquire) &&
            registry.early.size() < kEarlyEntryLimit) {
            registry.early.push_back(entry);
        }
        return;
    }
    for (Sink* sink : registry.sinks)
        sink->SubmitEntry(entry);
}

void MarkLoggingInitialised() {
    g_initialised.store(true, std::memory_order_release);
}

bool IsLoggingInitialised() {
    return g_initialised.load(std::memory_order_acquire);
}

void ShutdownLogging() {
    if (!g_initialised.exchange(false, std::memory_order_acq_rel))
        return;
    LogSinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    for (Sink* sink : registry.sinks) {
        sink->Stop();
        delete sink;
    }
    registry.sinks.clear();
}

void FinishLogging() {
    ShutdownLogging();
    FreeThreadLoggingState();
}

}  // namespace ostv::log
