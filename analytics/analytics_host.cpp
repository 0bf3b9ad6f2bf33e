/*
 * Holds the registered host in one atomic pointer; a later registration replaces the earlier, and
 * null removes it.
 */
#include "analytics/analytics_host.h"

#include <atomic>

namespace qva::analytics {
namespace {

std::atomic<AnalyticsHost*> g_host{nullptr};

}  // namespace

void SetAnalyticsHost(AnalyticsHost* host) {
    g_host.store(host);
}

AnalyticsHost* GetAnalyticsHost() {
    return g_host.load();
}

}  // namespace qva::analytics
