// A sink that writes each entry to a file as it arrives, on the thread that ended the record.
//
// Every line is written and flushed before WriteEntry returns, so the file is complete at any
// moment. A file that cannot be opened makes the sink discard everything, silently.
//
// Threads: as any sink, one call at a time (the registry's lock sees to that).
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "bootstrapper/log/sink.h"

namespace ostv::log {

class FileSink : public Sink {
public:
    // With `append` the file is opened for update at its end (an existing file keeps its
    // content; a missing one is created); otherwise it is created or truncated.
    FileSink(const std::string& path, bool append);
    // Flushes and closes the file.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void WriteEntry(const Entry& entry) override;
    void Flush() override;

    // Whether a file is open (false: everything is discarded).
    bool IsOpen() const { return file_.is_open(); }

private:
    std::ofstream file_;
    std::unique_ptr<Sink> inner_;  // a StreamSink over file_, or a NullSink when not open
};

}  // namespace ostv::log
