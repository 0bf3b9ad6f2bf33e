// Binary events and counting semaphores over POSIX named semaphores.
//
// An Event's semaphore is created under a fresh name that is removed again at once, so only the
// handle reaches it; a Semaphore keeps its name (one leading "/", as Linux wants) until
// DestroySemaphore, so another process can open it with OpenNamedSemaphore. Names are the
// prefix kSemaphoreNamePrefix, then ".event-" or ".sem-" and the name value as eight lower-case
// hexadecimal digits; the name value is the low 32 bits of the monotonic nanosecond clock.
//
// A record whose creation failed keeps handle == SEM_FAILED; every wait, signal or post on it
// fails at once (returns false or null) and destroying it does nothing.
//
// Waits are real waits in the kernel: an idle waiter costs nothing. Timed waits measure
// CLOCK_MONOTONIC; a time-out of 0 is one try without waiting.
//
// Threads: signalling, posting and waiting are safe from any thread at once; creation and
// destruction must not race with other use of the same record. Nothing here sets the last
// error.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Corvalen::Lock {

inline constexpr const char* kSemaphoreNamePrefix = "/com.ostravel.corvalen";
inline constexpr const char* kEventNameFormat = "/com.ostravel.corvalen.event-%08x";
inline constexpr const char* kSemaphoreNameFormat = "/com.ostravel.corvalen.sem-%08x";

struct SemaphoreRecord {
    sem_t* handle = SEM_FAILED;  // owned; SEM_FAILED when not created or creation failed
    uint32_t nameValue = 0;      // the value the name was made from
};

// At most one count: signalling an event that is already signalled leaves it signalled once
// (two threads signalling at the same instant may leave two counts; waiters tolerate that).
struct Event : SemaphoreRecord {};

// Counts up without limit.
struct Semaphore : SemaphoreRecord {};

// Creates a semaphore with count 0 under `nameFormat` (one "%08x" for the name value),
// drawing a new name value while the name exists already, then removes the name. Any other
// failure stops and leaves handle == SEM_FAILED. Returns whether it was created.
bool CreateNamedSemaphore(SemaphoreRecord* record, const char* nameFormat);

bool CreateEvent(Event* event);
void DestroyEvent(Event* event);
// Makes the event signalled (one count however often it is signalled from one thread).
bool SignalEvent(Event* event);
// Waits until the event is signalled and consumes the signal; a wait interrupted by a signal
// handler is resumed. False on any other failure.
bool WaitEvent(Event* event);

// Takes one count, waiting up to `timeoutMs` milliseconds (0: one try). Returns the record when
// a count was taken, null on time-out (never before `timeoutMs` has passed) or failure.
Event* TimedSemaphoreWait(uint32_t timeoutMs, Event* event);
Semaphore* TimedSemaphoreWait(uint32_t timeoutMs, Semaphore* semaphore);

// Like CreateNamedSemaphore with kSemaphoreNameFormat, but the name stays until
// DestroySemaphore.
bool CreateSemaphore(Semaphore* semaphore);
// Closes the semaphore and removes its name.
void DestroySemaphore(Semaphore* semaphore);
// Opens an existing named semaphore for reading and writing. `name` may come with or without
// its leading "/"; it must hold no other "/". Stores the handle in *out and returns it
// (SEM_FAILED on failure). The caller closes it with sem_close.
sem_t* OpenNamedSemaphore(sem_t** out, const char* name);
// Writes the system name of `semaphore` ("/...sem-xxxxxxxx") into `buffer` (capacity counts the
// terminator; the text is cut and always terminated). Returns false for a null buffer.
bool GetSemaphoreName(const Semaphore* semaphore, char* buffer, uint32_t capacity);
bool PostSemaphore(Semaphore* semaphore);
bool WaitSemaphore(Semaphore* semaphore);

// Test seam: replaces the source of name values (null restores the nanosecond clock).
using NameValueSource = uint32_t (*)();
void SetNameValueSourceForTesting(NameValueSource source);

}  // namespace Corvalen::Lock
