#include "analytics/analytics_manager.h"

#include "analytics/call_recorder.h"

namespace qva::analytics {

AnalyticsManager::AnalyticsManager() {
    RecordCall("AnalyticsManager", {});
}

AnalyticsManager::~AnalyticsManager() {
    RecordCall("~AnalyticsManager", {});
}

}  // namespace qva::analytics
