// qva::analytics::Analytics, the facade: the event processor, the sink-type registry and the
// options through which events reach their sinks. At most one exists at a time; it is the
// current facade from its construction to its destruction. The analytics manager owns it.
//
// Threads: constructed and destroyed on the thread that owns the manager, while no other
// thread reports events; Current() is read by every reporting thread.
#pragma once

#include "analytics/sink.h"
#include "analytics/sink_registry.h"

namespace qva::analytics {

class Analytics {
public:
    // Becomes the current facade. A second one while one exists is a programming error: it
    // logs "An Analytics instance already exists" (level F, "Analytics") and ends the program.
    Analytics(RequestProcessor* processor, const SinkRegistry* sinkTypes, SinkOptions options);
    // Clears the current facade, whatever it names.
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // The current facade, or null.
    static Analytics* Current();

    RequestProcessor* processor() const { return processor_; }
    const SinkRegistry& sinkTypes() const { return *sinkTypes_; }
    const SinkOptions& options() const { return options_; }

private:
    RequestProcessor* processor_;    // not owned
    const SinkRegistry* sinkTypes_;  // not owned
    SinkOptions options_;
};

}  // namespace qva::analytics
