// The log sources of analytics: "Analytics" (the facade and the business-intelligence sinks)
// and "Analytics_MP" (the measurement-protocol sink). Made on first use, never destroyed.
#pragma once

#include "bootstrapper/log/log.h"

namespace qva::analytics {

ostv::log::LogSource& AnalyticsLog();
ostv::log::LogSource& MeasurementProtocolLog();

}  // namespace qva::analytics
