/*
 * Forwards the tracking, reporting and teardown of thread records to one process-wide leak
 * registry slot, which holds the callback that turns a record into text.
 */
#include "core/thread/thread_leak_tracker.h"

#include <cstdint>

#include "core/format/printf.h"
#include "core/leak/leak_registry.h"
#include "core/thread/thread.h"

namespace {

// A template so that it takes both function and data pointers; 0x7F120803A2F0 gives 0x0803A2F0.
template <typename T>
uint32_t Low32(T value) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

// Reads the record's fields and the name stored behind it, so a record must be untracked before
// its memory is freed.
void DescribeThread(const void* object, char* description) {
    const auto* record = static_cast<const Corvalen::Thread::ThreadRecord*>(object);
    Corvalen::String::Printf(description,
                             "pthread_t=%08X, threadFunc=%08X, threadParam=%08X, name=\"%s\"",
                             static_cast<uint32_t>(static_cast<uint64_t>(record->thread)),
                             Low32(record->entry), Low32(record->userData), record->Name());
}

// constinit rules out dynamic initialisation, so static initialisers in other files can't run
// before this slot is constructed.
constinit Corvalen::Leak::LeakRegistrySlot g_threads("N8Corvalen6Thread12ThreadRecordE",
                                                     &DescribeThread);

}  // namespace

void InitThreadLeakRegistry() {
    g_threads.Init();
}

namespace Corvalen::Thread {

bool TrackThreadRecord(const ThreadRecord* record) {
    return g_threads.Add(record);
}
bool UntrackThreadRecord(const ThreadRecord* record) {
    return g_threads.Remove(record);
}
bool ReportLeakedThreads() {
    return g_threads.Report();
}
bool ShutdownThreadTracker() {
    return g_threads.Shutdown();
}

}  // namespace Corvalen::Thread
