/*
 * Keeps one process-wide recorder, created on first use, and guards both its replacement and its
 * calls with one mutex.
 */
#include "analytics/call_recorder.h"

#include <mutex>
#include <utility>

namespace qva::analytics {
namespace {

std::mutex& RecorderLock() {
    static std::mutex lock;
    return lock;
}

CallRecorder& Recorder() {
    static CallRecorder recorder;
    return recorder;
}

}  // namespace

void SetCallRecorderForTesting(CallRecorder recorder) {
    std::lock_guard<std::mutex> hold(RecorderLock());
    Recorder() = std::move(recorder);
}

void RecordCall(const char* function, std::vector<std::string> arguments) {
    // Held during the callback too, so a recorder must not call RecordCall or
    // SetCallRecorderForTesting: the mutex is not recursive.
    std::lock_guard<std::mutex> hold(RecorderLock());
    if (Recorder())
        Recorder()(RecordedCall{function, std::move(arguments)});
}

}  // namespace qva::analytics
