// AnalyticsLogger: one analytics event. It lives on the stack of the reporting function, which
// asks it for sinks by type ("GA", "BI"), sets the hit type and the fields on every sink it got
// (the applicators of applicators.h), and lets it go out of scope: its destruction dispatches
// every sink to the current facade's processor.
//
//     AnalyticsLogger logger;
//     for (const auto& sink : logger.SetSinkType("GA")) {
//         if (sink) {
//             ApplyHitType(*sink, "pageview");
//             ApplyStringField(*sink, {"pageview", "/install/landing/"});
//         }
//     }
//
// Without a current facade no sink is created and nothing is dispatched; a logger that ends
// without sinks logs "No sinks available for dispatch" (level W, "Analytics").
//
// Threads: a logger and its sinks belong to the thread that made them.
#pragma once

#include <memory>
#include <string>

#include "analytics/sink_registry.h"

namespace qva::analytics {

class AnalyticsLogger {
public:
    AnalyticsLogger() = default;
    // Dispatches the sinks (in list order) and releases them (last first). An exception while
    // dispatching ends the program.
    ~AnalyticsLogger();
    AnalyticsLogger(const AnalyticsLogger&) = delete;
    AnalyticsLogger& operator=(const AnalyticsLogger&) = delete;

    // Creates a sink of `type` from the facade's registry, gives it the facade's options and
    // appends it; returns the whole list. An unknown type logs "Unable to set sink type on
    // logger, sink type unknown. type=" and the type (level E, "Analytics"); an empty factory
    // throws std::bad_function_call.
    SinkList& SetSinkType(const std::string& type);
    // Gives `sink` the facade's options (when there is a facade) and appends it.
    void AddSink(std::shared_ptr<Sink> sink);

    const SinkList& sinks() const { return sinks_; }

private:
    SinkList sinks_;
};

}  // namespace qva::analytics
