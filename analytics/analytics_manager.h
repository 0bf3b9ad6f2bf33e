// The analytics manager: owner of everything analytics needs for one run (sinks, the
// "Analytics" thread). The engine's bootstrap creates exactly one, holds it through a shared
// pointer and destroys it with itself.
//
// Analytics are disabled: the manager builds no sinks and starts no thread, and every event
// function of setup_events.h returns without sending.
//
// Threads: construct and destroy on the thread that owns the bootstrap (the main thread).
#pragma once

namespace qva::analytics {

class AnalyticsManager {
public:
    AnalyticsManager();
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;
};

}  // namespace qva::analytics
