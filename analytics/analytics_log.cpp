/*
 * Makes each log source once, in a function-local static that is safe to initialize from several
 * threads, and leaves it allocated so that code running at program exit can still log.
 */
#include "analytics/analytics_log.h"

namespace qva::analytics {

ostv::log::LogSource& AnalyticsLog() {
    static ostv::log::LogSource* const source = new ostv::log::LogSource("Analytics", 1, 0);
    return *source;
}

ostv::log::LogSource& MeasurementProtocolLog() {
    static ostv::log::LogSource* const source = new ostv::log::LogSource("Analytics_MP", 1, 0);
    return *source;
}

}  // namespace qva::analytics
