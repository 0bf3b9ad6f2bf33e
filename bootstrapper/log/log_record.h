// One log statement: a record built on the stack, streamed into, and dispatched when it ends.
//
//     OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO) << "Entering main loop.";
//
// Threads: a record belongs to the thread that built it. Its text is formatted without any
// lock; only its end takes the registry's lock (log_registry.h).
#pragma once

#include <cstdint>
#include <sstream>

#include "bootstrapper/log/log_entry.h"
#include "bootstrapper/log/log_source.h"

namespace ostv::log {

// The calling thread's tag. While logging is initialised, a record takes its tag from here
// instead of from its source and writes it back when it ends.
struct ThreadState {
    int32_t tag = 0;
};

// The calling thread's state, made with tag 0 when missing; valid for the thread's life. The
// thread may change its tag through it.
ThreadState* GetThreadState();
// Forgets the calling thread's state (the next GetThreadState starts again at 0).
void FreeThreadLoggingState();

class LogRecord {
public:
    LogRecord(const LogSource& source, int level);
    // `file` may be null (then the entry carries no file, as with the other constructor).
    LogRecord(const LogSource& source, int level, const char* file, int line);
    // Takes the streamed text as the message and dispatches the entry. Never throws: a record
    // that cannot be finished (out of memory) is dropped.
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    // What the statement writes its message into.
    std::ostringstream stream;

private:
    ThreadState* threadState_;  // the calling thread's, or null when logging is not initialised
    Entry entry_;
};

}  // namespace ostv::log
