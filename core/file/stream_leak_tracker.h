// The registry of open file streams. The POSIX file layer adds every record it opens and
// removes it when it closes it; the file module's shutdown reports what is still open as
//     Leaked N8Corvalen4File12StreamRecordE 0803A2F0 {"/path/of/the/stream"}
// one line per stream, on standard error.
//
// Threads: see core/leak/leak_registry.h (add and remove from any thread; report and shutdown
// only when no other thread opens or closes streams).
#pragma once

namespace Corvalen::File {

struct StreamRecord;  // core/file/file_types.h

// False when the record is already registered.
bool TrackOpenStream(const StreamRecord* stream);
// True when the record was registered.
bool UntrackOpenStream(const StreamRecord* stream);
// True when no stream is registered; otherwise prints one line per stream and answers false.
bool ReportLeakedStreams();
// ReportLeakedStreams, then tears the registry down (the next use starts an empty one).
bool ShutdownStreamTracker();

}  // namespace Corvalen::File

// Creates the stream registry when it does not exist; every operation above calls it.
void InitStreamLeakRegistry();
