// Log sinks: where finished entries go.
//
// The registry (log_registry.h) owns every sink added to it: it calls Start when the sink is
// added (outside its lock), SubmitEntry for every entry and Stop before it deletes the sink,
// each under its lock, so a sink never sees two entries at once from the registry. A sink must
// not log while it handles an entry (the registry's lock is not recursive) and must not throw.
#pragma once

#include <sstream>

#include "bootstrapper/log/log_entry.h"

namespace ostv::log {

class Sink {
public:
    virtual ~Sink() = default;
    // Writes one entry somewhere.
    virtual void WriteEntry(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    // Writes out whatever is pending.
    virtual void Flush() {}
    // Hands one entry to the sink; by default writes it at once on the calling thread.
    virtual void SubmitEntry(const Entry& entry) { WriteEntry(entry); }
};

// Discards everything.
class NullSink : public Sink {
public:
    void WriteEntry(const Entry&) override {}
};

// Writes each entry's line and a line end to standard error and flushes it.
class DebugSink : public Sink {
public:
    void WriteEntry(const Entry& entry) override;

private:
    std::ostringstream line_;  // reused line buffer; guarded by the registry's lock
};

}  // namespace ostv::log
