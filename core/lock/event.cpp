/*
 * Builds events and counting semaphores on the same record and the same create, wait and close
 * helpers. The two differ in whether the name outlives creation and in how a count is added: an
 * event drains before it posts, a semaphore just posts. A handle of SEM_FAILED marks a record as
 * closed, and the helpers test it before any system call. The stored name value is all that is
 * needed to rebuild a semaphore's name later.
 */
#include "core/lock/event.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/lock/sanitizer_hooks.h"
#include "core/lock/timed_wait.h"
#include "core/time/time.h"

namespace Corvalen::Lock {
namespace {

std::atomic<NameValueSource> g_nameValueSource{nullptr};

uint32_t NextNameValue() {
    if (NameValueSource source = g_nameValueSource.load())
        return source();
    // The low 32 bits of a nanosecond count wrap about every 4.29 seconds, so a value can come up
    // again while its name is in use.
    return static_cast<uint32_t>(Time::GetNanoseconds());
}

void FormatName(const char* nameFormat, uint32_t value, char* name, std::size_t capacity) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(name, capacity, nameFormat, static_cast<unsigned>(value));
#pragma GCC diagnostic pop
}

// Creates the semaphore under a fresh name, drawing again only while the name is taken.
bool CreateUnderFreshName(SemaphoreRecord* record, const char* nameFormat, bool keepName) {
    char name[256];
    for (;;) {
        const uint32_t value = NextNameValue();
        FormatName(nameFormat, value, name, sizeof name);
        // O_EXCL turns an existing name into EEXIST instead of joining another owner's semaphore;
        // the new one starts at count 0, open to the owner only.
        sem_t* handle = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        record->handle = handle;
        if (handle != SEM_FAILED) {
            record->nameValue = value;
            if (!keepName)
                sem_unlink(name);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
}

bool IsOpen(const SemaphoreRecord* record) {
    return record != nullptr && record->handle != SEM_FAILED;
}

bool WaitRecord(SemaphoreRecord* record) {
    if (!IsOpen(record))
        return false;
    for (;;) {
        if (sem_wait(record->handle) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool TimedWaitRecord(uint32_t timeoutMs, SemaphoreRecord* record) {
    if (!IsOpen(record))
        return false;
    if (timeoutMs == 0)
        return sem_trywait(record->handle) == 0;
    // An absolute deadline, computed once before the loop: a 100 ms wait interrupted after 60 ms
    // resumes with 40 ms left, not with 100.
    const timespec deadline = MonotonicDeadline(timeoutMs);
    for (;;) {
        if (sem_clockwait(record->handle, CLOCK_MONOTONIC, &deadline) == 0) {
            Sanitizer::SemaphoreAcquired(record->handle);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

void CloseRecord(SemaphoreRecord* record) {
    if (!IsOpen(record))
        return;
    sem_close(record->handle);
    // Makes a second close harmless; nameValue is left alone because DestroySemaphore still needs
    // it.
    record->handle = SEM_FAILED;
}

}  // namespace

bool CreateNamedSemaphore(SemaphoreRecord* record, const char* nameFormat) {
    return CreateUnderFreshName(record, nameFormat, false);
}

bool CreateEvent(Event* event) {
    return CreateNamedSemaphore(event, kEventNameFormat);
}

void DestroyEvent(Event* event) {
    CloseRecord(event);
}

bool SignalEvent(Event* event) {
    if (!IsOpen(event))
        return false;
    // Takes away a pending count, if there is one, so the post leaves 1 whether the count was 0 or
    // 1. Failure here just means the event was not signalled, so the result is ignored.
    sem_trywait(event->handle);
    return sem_post(event->handle) == 0;
}

bool WaitEvent(Event* event) {
    return WaitRecord(event);
}

Event* TimedSemaphoreWait(uint32_t timeoutMs, Event* event) {
    return TimedWaitRecord(timeoutMs, event) ? event : nullptr;
}

Semaphore* TimedSemaphoreWait(uint32_t timeoutMs, Semaphore* semaphore) {
    return TimedWaitRecord(timeoutMs, semaphore) ? semaphore : nullptr;
}

bool CreateSemaphore(Semaphore* semaphore) {
    return CreateUnderFreshName(semaphore, kSemaphoreNameFormat, true);
}

void DestroySemaphore(Semaphore* semaphore) {
    // Without this test, a record that was never created would go on to unlink the name made from
    // value 0, which could belong to someone else.
    if (!IsOpen(semaphore))
        return;
    CloseRecord(semaphore);
    char name[256];
    FormatName(kSemaphoreNameFormat, semaphore->nameValue, name, sizeof name);
    sem_unlink(name);
}

bool GetSemaphoreName(const Semaphore* semaphore, char* buffer, uint32_t capacity) {
    if (semaphore == nullptr || buffer == nullptr || capacity == 0)
        return false;
    FormatName(kSemaphoreNameFormat, semaphore->nameValue, buffer, capacity);
    return true;
}

sem_t* OpenNamedSemaphore(sem_t** out, const char* name) {
    sem_t* handle = SEM_FAILED;
    if (name != nullptr) {
        // Extra leading slashes are dropped too: "//x" is opened as "/x", while "//x/y" becomes
        // "x/y" and is refused for its inner slash.
        while (*name == '/')
            ++name;
        const std::size_t length = std::strlen(name);
        // Linux wants exactly one leading "/" and no other; NAME_MAX bounds the rest.
        if (length > 0 && length < 250 && std::strchr(name, '/') == nullptr) {
            char systemName[256];
            systemName[0] = '/';
            // The extra byte copies the terminator; the longest accepted name, 249 characters,
            // fills 251 of the 256 bytes.
            std::memcpy(systemName + 1, name, length + 1);
            // Without O_CREAT, a name that does not exist fails instead of making a new semaphore.
            handle = sem_open(systemName, 0);  // always opened for reading and writing
        }
    }
    if (out != nullptr)
        *out = handle;
    return handle;
}

bool PostSemaphore(Semaphore* semaphore) {
    return IsOpen(semaphore) && sem_post(semaphore->handle) == 0;
}

bool WaitSemaphore(Semaphore* semaphore) {
    return WaitRecord(semaphore);
}

void SetNameValueSourceForTesting(NameValueSource source) {
    g_nameValueSource.store(source);
}

}  // namespace Corvalen::Lock
