// The registry of live thread records, reported by the thread module's shutdown as
//     Leaked N8Corvalen6Thread12ThreadRecordE 0803A2F0 {pthread_t=..., threadFunc=...,
//     threadParam=..., name="..."}
// (one line per record, on standard error; the three values are the low 32 bits of the OS
// handle, the entry function and the user parameter).
//
// Threads: see core/leak/leak_registry.h.
#pragma once

namespace Corvalen::Thread {

struct ThreadRecord;  // core/thread/thread.h

bool TrackThreadRecord(const ThreadRecord* record);
bool UntrackThreadRecord(const ThreadRecord* record);
bool ReportLeakedThreads();
bool ShutdownThreadTracker();

}  // namespace Corvalen::Thread

// Creates the thread-record registry when it does not exist; every operation above calls it.
void InitThreadLeakRegistry();
