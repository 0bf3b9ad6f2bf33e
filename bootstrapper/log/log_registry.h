// The process-wide sink registry and the logger's life cycle.
//
// Logging is safe from any thread at any time, also while and after ShutdownLogging runs: the
// registry and its lock are made once (thread-safely) and never freed, so a record ended during
// shutdown is either written before the sinks go or dropped, never handed to a freed sink.
// Entries reach each sink one at a time, in the order their records ended.
//
// The registry's lock is not recursive: no code may log while it holds it (sinks included).
#pragma once

#include <cstddef>
#include <mutex>

#include "bootstrapper/log/log_entry.h"
#include "bootstrapper/log/sink.h"

namespace ostv::log {

// Lock interface of the logger.
class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

// A Mutex over one plain (non-recursive) standard mutex.
class LogMutex : public Mutex {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Takes ownership of `sink` (null is ignored). Calls its Start outside the lock, then appends
// it unless the same pointer is registered already (a second add only starts it again).
void AddSink(Sink* sink);
// AddSink that first hands `sink` the entries kept from before logging was initialised (see
// DispatchEntry), oldest first, and forgets them; nothing logged meanwhile comes between.
void AddSinkWithEarlyEntries(Sink* sink);
// Forgets the entries kept from before logging was initialised.
void DiscardEarlyEntries();
// Stops `sink` and takes it out of the registry when present; ownership returns to the caller
// (the sink is not deleted).
void RemoveSink(Sink* sink);
// Hands `entry` to every sink's SubmitEntry in the order they were added. With no sink it is
// kept, up to kEarlyEntryLimit entries, while logging is not initialised (the lines of the
// start-up before the run's log file opens, which AddFileLog writes first), and dropped once it
// is.
void DispatchEntry(const Entry& entry);
inline constexpr size_t kEarlyEntryLimit = 1000;

// Sets the initialised flag: from now on records carry the per-thread tag, and ShutdownLogging
// has something to do. AddFileLog sets it.
void MarkLoggingInitialised();
bool IsLoggingInitialised();

// Does nothing unless logging is initialised. Otherwise clears the flag and, under the
// registry's lock, stops and deletes every sink in order and empties the registry. Records
// ended afterwards are dropped until a sink is added again. Safe against concurrent logging
// and against a second, concurrent call (only one does the work).
void ShutdownLogging();
// ShutdownLogging, then frees the calling thread's logging state (its per-thread tag starts
// again at 0). Other threads may go on logging; their records are dropped.
void FinishLogging();

}  // namespace ostv::log
