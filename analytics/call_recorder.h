// Test seam: records the calls the rest of the program makes into analytics, so that tests of
// the engine can check which events it reports and in which order.
//
// Threads: install and remove the recorder while no other thread reports events; the recorder
// itself is called on the reporting thread, under an internal lock (one call at a time).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qva::analytics {

// One call: the function's name ("SetBootstrapperState", "AnalyticsManager",
// "~AnalyticsManager", ...) and its arguments as text, in order (bools as "1"/"0").
struct RecordedCall {
    std::string function;
    std::vector<std::string> arguments;
};

using CallRecorder = std::function<void(const RecordedCall&)>;

// Installs `recorder` (an empty one removes it).
void SetCallRecorderForTesting(CallRecorder recorder);

// Hands one call to the installed recorder, if any.
void RecordCall(const char* function, std::vector<std::string> arguments);

}  // namespace qva::analytics
