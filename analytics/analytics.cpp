/*
 * Keeps one process-wide pointer to the current facade, which the constructor claims and the
 * destructor clears, so that reporting code can find the facade without being handed it.
 */
#include "analytics/analytics.h"

#include <atomic>
#include <cstdlib>

#include "analytics/analytics_log.h"

namespace qva::analytics {
namespace {

std::atomic<Analytics*> g_current{nullptr};

}  // namespace

Analytics::Analytics(RequestProcessor* processor, const SinkRegistry* sinkTypes,
                     SinkOptions options)
    : processor_(processor), sinkTypes_(sinkTypes), options_(options) {
    Analytics* expected = nullptr;
    // The exchange succeeds only from null, which makes check and claim one atomic step: of two
    // racing constructors one ends the program.
    if (!g_current.compare_exchange_strong(expected, this)) {
        OSTV_LOG(AnalyticsLog(), ostv::log::LEVEL_FATAL) << "An Analytics instance already exists";
        std::abort();
    }
}

Analytics::~Analytics() {
    g_current.store(nullptr);
}

Analytics* Analytics::Current() {
    return g_current.load();
}

}  // namespace qva::analytics
