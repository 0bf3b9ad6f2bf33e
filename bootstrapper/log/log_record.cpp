#include "bootstrapper/log/log_record.h"

#include "bootstrapper/log/log_format.h"
#include "bootstrapper/log/log_registry.h"

namespace ostv::log {
namespace {

// Trivially destructible, so it stays usable for the whole life of its thread.
struct ThreadStateSlot {
    bool present;
    ThreadState state;
};
thread_local ThreadStateSlot t_threadState{false, {}};

}  // namespace

ThreadState* GetThreadState() {
    if (!t_threadState.present) {
        t_threadState.state.tag = 0;
        t_threadState.present = true;
    }
    return &t_threadState.state;
}

void FreeThreadLoggingState() {
    t_threadState.present = false;
}

LogRecord::LogRecord(const LogSource& source, int level) : LogRecord(source, level, nullptr, 0) {}

LogRecord::LogRecord(const LogSource& source, int level, const char* file, int line)
    : threadState_(IsLoggingInitialised() ? GetThreadState() : nullptr) {
    entry_.thread = CurrentThreadTag();
    entry_.source = source.GetName() ? source.GetName() : "";
    entry_.time = MakeLogTimestamp();
    entry_.level = level;
    if (file) {
        entry_.file = file;
        entry_.line = line;
    }
    entry_.tag = threadState_ ? threadState_->tag : source.GetTag();
}

LogRecord::~LogRecord() {
    try {
        entry_.message = stream.str();
        DispatchEntry(entry_);
    } catch (...) {
        // Out of memory while finishing: the record is lost, the statement must not fail.
    }
    if (threadState_)
        threadState_->tag = entry_.tag;
}

}  // namespace ostv::log
