/*
 * Gathers the sinks of one event and hands them to the facade's processor when the logger is
 * destroyed. The facade is looked up anew at each step, so it must still exist when the logger
 * ends; otherwise the sinks are released undelivered.
 */
#include "analytics/analytics_logger.h"

#include <utility>

#include "analytics/analytics.h"
#include "analytics/analytics_log.h"

namespace qva::analytics {

AnalyticsLogger::~AnalyticsLogger() {
    if (sinks_.empty()) {
        OSTV_LOG(AnalyticsLog(), ostv::log::LEVEL_WARNING) << "No sinks available for dispatch";
    } else if (Analytics* facade = Analytics::Current()) {
        for (const std::shared_ptr<Sink>& sink : sinks_) {
            // Null entries are possible, as SetSinkType and AddSink append whatever they are
            // given.
            if (sink)
                sink->Dispatch(facade->processor());
        }
    }
    // Popping from the back fixes the order of release rather than leaving it to the list's own
    // destruction.
    while (!sinks_.empty())
        sinks_.pop_back();
}

SinkList& AnalyticsLogger::SetSinkType(const std::string& type) {
    Analytics* facade = Analytics::Current();
    if (facade == nullptr)
        return sinks_;
    const SinkRegistry& registry = facade->sinkTypes();
    const auto found = registry.find(type);
    if (found == registry.end()) {
        OSTV_LOG(AnalyticsLog(), ostv::log::LEVEL_ERROR)
            << "Unable to set sink type on logger, sink type unknown. type=" << type;
        return sinks_;
    }
    // Called before the list is touched, so a factory that throws leaves the earlier sinks as they
    // were.
    std::shared_ptr<Sink> sink = found->second();
    if (sink)
        sink->SetOptions(facade->options());
    sinks_.push_back(std::move(sink));
    return sinks_;
}

void AnalyticsLogger::AddSink(std::shared_ptr<Sink> sink) {
    if (Analytics* facade = Analytics::Current(); facade != nullptr && sink)
        sink->SetOptions(facade->options());
    sinks_.push_back(std::move(sink));
}

}  // namespace qva::analytics
