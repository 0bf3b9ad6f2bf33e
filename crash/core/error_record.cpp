/*
 * Fills one process-wide error record, turns it into the texts of a crash report, runs the report
 * handlers and ends the process. The record belongs to whichever thread holds the claim:
 * AcquireErrorRecord tries for it once, while ReportError waits a limited time. ProcessErrorRecord
 * does its work a single time per process and does not return from it, so a caller that gets an
 * answer knows its record was not processed. Names, paths and the time zone offset are best
 * gathered early through PrepareErrorTexts, because otherwise the first text that needs them
 * gathers them in the middle of the report.
 */
#include "crash/core/error_record.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/format/printf.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "crash/core/core_reporter.h"
#include "crash/core/debug_output.h"
#include "crash/output/report_output.h"
#include "platform/bundle/bundle.h"
#include "platform/machine_name/machine_name.h"
#include "platform/process_facts/process_facts.h"
#include "platform/thread_state/thread_state.h"

namespace Corvalen::Debug {
namespace {

// Fixed storage, so that a report needs no heap for its record. Both objects may be written only
// while the claim is held.
ErrorRecord g_record;
ErrorText g_text;
// The claim: the kernel thread id of the holder, 0 while free (a word the kernel can wait on).
std::atomic<uint32_t> g_claim{0};
// Threads that are in, or just about to enter, the wait for the claim; AwaitClaimWaiter watches
// it.
std::atomic<uint32_t> g_claimWaiters{0};
// Set by the first record to be processed and not cleared again.
std::atomic<bool> g_processed{false};
std::atomic<int32_t> g_reports{0};

// What the texts need at crash time, worked out ahead.
struct Prepared {
    char programPath[1024];
    char applicationName[64];
    char folder[1024];
    char userName[256];
    char computerName[256];
    // Local time minus UTC as it was when prepared, 3600 for one hour ahead; a later change to or
    // from summer time is not seen.
    int64_t localOffsetSeconds;
};
Prepared g_prepared;
std::atomic<bool> g_preparedReady{false};

void Copy(char* destination, size_t size, const char* source) {
    String::Copy(destination, source, static_cast<uint32_t>(size));
}

// For a wait, `value` is what the word must still hold, or the kernel returns at once; for a wake,
// it is the largest number of threads to wake. The cast relies on the atomic being laid out as a
// plain 32-bit word.
long Futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, timeout, nullptr,
                   0);
}

// The monotonic clock keeps a change of the system time from stretching or cutting short the wait
// for the claim.
int64_t NowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Wipes what an earlier holder left, which includes the link to the text, so that is set again
// afterwards. The title ends up empty, which later asks for the default one. Line -1 for a fatal
// exception keeps a line number out of the error line.
void ClearRecord(uint32_t type) {
    std::memset(&g_text, 0, sizeof g_text);
    std::memset(&g_record, 0, sizeof g_record);
    g_record.text = &g_text;
    g_record.type = type;
    if (type == kFatalException) {
        g_record.line = -1;
        g_record.exitCode = 1;
    }
}

// Takes the claim for the calling thread, waiting up to kClaimWaitSeconds for another holder.
bool ClaimWaiting() {
    const uint32_t self = Platform::ThreadState::CurrentThread();
    const int64_t deadline = NowSeconds() + kClaimWaitSeconds;
    for (;;) {
        // A failed exchange overwrites `holder` with the current owner's id, so it has to start
        // from 0 again in each round.
        uint32_t holder = 0;
        if (g_claim.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
            return true;
        if (holder == self)
            return false;  // this thread holds it: waiting would never end
        const int64_t left = deadline - NowSeconds();
        if (left <= 0)
            return false;
        timespec timeout{static_cast<time_t>(left), 0};
        g_claimWaiters.fetch_add(1, std::memory_order_acq_rel);
        g_claimWaiters.notify_all();
        // If the claim is released between the failed exchange and this call, the word no longer
        // equals `holder` and the kernel does not sleep, so that wake-up cannot be missed. Being
        // woken, timing out and being interrupted by a signal are treated alike: the loop tries
        // the claim again and checks the time left.
        Futex(&g_claim, FUTEX_WAIT_PRIVATE, holder, &timeout);
        g_claimWaiters.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void PrepareNow() {
    // Collected in a local first; whatever cannot be found out stays an empty string. The
    // std::string values used here may allocate, which is a reason to run this before anything has
    // gone wrong.
    Prepared prepared{};
    std::string bundle;
    if (Platform::Bundle::GetMainBundlePath(&bundle)) {
        Copy(prepared.programPath, sizeof prepared.programPath, bundle.c_str());
        char folder[1024];
        char name[256];
        File::SplitPath(bundle.c_str(), folder, sizeof folder, name, sizeof name);
        const size_t length = std::strlen(folder);
        // Drops the slash at the end, so "/opt/" becomes "/opt", but leaves the root folder "/"
        // alone.
        if (length > 1 && folder[length - 1] == '/')
            folder[length - 1] = '\0';
        Copy(prepared.folder, sizeof prepared.folder, folder);
        Copy(prepared.applicationName, sizeof prepared.applicationName, name);
    }
    std::string text;
    if (Platform::ProcessFacts::GetUserName(&text))
        Copy(prepared.userName, sizeof prepared.userName, text.c_str());
    text.clear();
    if (Platform::MachineName::GetMachineName(&text))
        Copy(prepared.computerName, sizeof prepared.computerName, text.c_str());
    const Time::Timestamp now = Time::GetTime();
    prepared.localOffsetSeconds = (Time::ToLocalTime(now) - now) / Time::kNanosecondsPerSecond;
    // The flag is down while the structure is copied and goes up last, so a reader that sees it
    // set also sees the finished copy.
    g_preparedReady.store(false, std::memory_order_release);
    g_prepared = prepared;
    g_preparedReady.store(true, std::memory_order_release);
}

const Prepared& GetPrepared() {
    // The fallback for a process that never called PrepareErrorTexts.
    if (!g_preparedReady.load(std::memory_order_acquire))
        PrepareNow();
    return g_prepared;
}

}  // namespace

// Does not wait: a record held by any thread, the calling one included, gives null. The claim
// comes first and the clearing second, so a losing caller leaves the holder's data untouched.
ErrorRecord* AcquireErrorRecord(uint32_t type) {
    uint32_t expected = 0;
    if (!g_claim.compare_exchange_strong(expected, Platform::ThreadState::CurrentThread(),
                                         std::memory_order_acq_rel))
        return nullptr;
    ClearRecord(type);
    return &g_record;
}

// Ignores a foreign pointer and a claim that is already free. It does not compare the thread id,
// so the claim can be given back from another thread.
void ReleaseErrorRecord(ErrorRecord* record) {
    if (record != &g_record || g_claim.load(std::memory_order_acquire) == 0)
        return;
    // The word must be 0 before the wake-up, or the woken threads would find the old holder and go
    // back to sleep.
    g_claim.store(0, std::memory_order_release);
    Futex(&g_claim, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

bool IsErrorRecordClaimed() {
    return g_claim.load(std::memory_order_acquire) != 0;
}

bool ReportError(uint32_t type, const char* file, int32_t line, const char* expression,
                 int32_t exitCode) {
    if (!ClaimWaiting())
        return false;
    ClearRecord(type);
    // The file and expression pointers are stored, not copied, so both texts must stay valid while
    // the record is processed.
    g_record.file = file;
    g_record.line = line;
    g_record.expression = expression;
    g_record.exitCode = exitCode;
    const bool processed = ProcessErrorRecord(&g_record);
    // Reached only when the record was turned down, since processing ends the process; the claim
    // is then passed on to the next waiter.
    ReleaseErrorRecord(&g_record);
    return processed;
}

void internal::AwaitClaimWaiter() {
    // wait returns once the count differs from the value read, and the loop reads it again because
    // a waiter may have come and gone meanwhile.
    for (uint32_t waiters = g_claimWaiters.load(); waiters == 0; waiters = g_claimWaiters.load())
        g_claimWaiters.wait(waiters);
}

bool ProcessErrorRecord(ErrorRecord* record) {
    bool expected = false;
    // Null is tested first, so that such a call does not use up the process's one chance. Among
    // several threads the exchange lets a single one through.
    if (record == nullptr ||
        !g_processed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return false;
    if (ErrorText* text = record->text) {
        // The order matters: the report folder is built from the folder found here, and the error
        // line and critical text both quote the title.
        BundlePaths(text->programPath, sizeof text->programPath, text->applicationName,
                    sizeof text->applicationName, text->folder, sizeof text->folder);
        FormatLocalTimestamp(text->timestamp, sizeof text->timestamp);
        File::CombinePath(text->reportFolder, sizeof text->reportFolder, text->folder, "Errors");
        // When "Errors" cannot be made, the reports go into the application's own folder.
        if (!MakeDirectory(text->reportFolder))
            Copy(text->reportFolder, sizeof text->reportFolder, text->folder);
        // A title set by the record's holder beforehand is kept.
        if (text->title[0] == '\0')
            FormatDefaultTitle(record);
        FormatErrorLine(record);
        PrintIfDebuggerAttached(text->errorLine);
        FormatCriticalText(record);
    }
    RunReportHandlers(record);
    ExitProcess(record->exitCode);
}

const char* ErrorTypeName(uint32_t type) {
    switch (type) {
        case kFatalException:
            return "Fatal Exception";
        case kAssertionFailure:
            return "Assertion Failure";
        default:
            return "Unknown Error";
    }
}

void FormatDefaultTitle(ErrorRecord* record) {
    if (record == nullptr || record->text == nullptr)
        return;
    // Shows the low 16 bits in decimal and the whole type in hexadecimal: 0x00010005 starts as
    // "ERROR #5 (0x00010005)".
    String::SNPrintf(record->text->title, sizeof record->text->title, "ERROR #%u (0x%08x) %s",
                     record->type & 0xFFFFu, record->type, ErrorTypeName(record->type));
}

void FormatErrorLine(ErrorRecord* record) {
    if (record == nullptr || record->text == nullptr)
        return;
    ErrorText& text = *record->text;
    char* line = text.errorLine;
    const uint32_t size = sizeof text.errorLine;
    Copy(line, size, record->file != nullptr ? record->file : "");
    char part[64];
    if (record->line > 0) {
        String::SNPrintf(part, sizeof part, "(%u)", static_cast<unsigned>(record->line));
        String::Append(line, part, size);
    }
    String::SNPrintf(part, sizeof part, " : error %u: ", record->type);
    String::Append(line, part, size);
    String::Append(line, text.title, size);
}

void FormatCriticalText(ErrorRecord* record) {
    if (record == nullptr || record->text == nullptr)
        return;
    ErrorText& text = *record->text;
    char* out = text.criticalText;
    const uint32_t size = sizeof text.criticalText;
    // Each piece is cut to this size before it is appended, and the whole text then to its own
    // buffer.
    char part[2048];
    String::SNPrintf(out, size, "This application has encountered a critical error:\n\n%s\n",
                     text.title);
    String::SNPrintf(part, sizeof part, "Program:\t%s\n", text.programPath);
    String::Append(out, part, size);
    const char* expression = record->expression != nullptr ? record->expression : "";
    const char* file = record->file != nullptr ? record->file : "";
    if (record->type == kAssertionFailure) {
        String::SNPrintf(part, sizeof part, "File:\t%s\nLine:\t%d\n", file, record->line);
        String::Append(out, part, size);
        String::SNPrintf(part, sizeof part, "Expression:\t%s\n", expression);
    } else {
        // Outside assertions the `file` field is shown as the exception's description, not as a
        // source path.
        String::SNPrintf(part, sizeof part, "Exception:\t%s\n", file);
        String::Append(out, part, size);
        String::SNPrintf(part, sizeof part, "\n%s\n\n", expression);
    }
    String::Append(out, part, size);
    // ReportError leaves this null, so its texts have no thread line.
    if (record->threadRecord != nullptr) {
        String::SNPrintf(part, sizeof part, "Crashed Thread:\t0x%08x\n",
                         record->threadRecord->threadPort);
        String::Append(out, part, size);
    }
}

void PrepareErrorTexts() {
    PrepareNow();
}

void BundlePaths(char* programPath, size_t programSize, char* applicationName, size_t nameSize,
                 char* folder, size_t folderSize) {
    const Prepared& prepared = GetPrepared();
    // Without a known bundle the buffers are left as they were, so callers should pass them in
    // already emptied. Each output may also be null when it is not wanted.
    if (prepared.programPath[0] == '\0')
        return;
    if (programPath != nullptr)
        Copy(programPath, programSize, prepared.programPath);
    if (applicationName != nullptr)
        Copy(applicationName, nameSize, prepared.applicationName);
    if (folder != nullptr)
        Copy(folder, folderSize, prepared.folder);
}

void FormatLocalTimestamp(char* buffer, size_t size) {
    const int64_t offset = GetPrepared().localOffsetSeconds;
    Time::CalendarTime fields{};
    // Adds the stored offset and then splits the sum as if it were UTC, so no time zone lookup is
    // needed now: 14:07:09 UTC with an offset of 3600 gives "15.07.09".
    Time::ToCalendar(Time::GetTime() + offset * Time::kNanosecondsPerSecond, fields);
    String::SNPrintf(buffer, static_cast<uint32_t>(size), "%04d-%02d-%02d %02d.%02d.%02d",
                     fields.year, fields.month, fields.day, fields.hour, fields.minute,
                     fields.second);
}

// An unknown name gives false and an empty buffer, not an untouched one.
bool GetUserName(char* buffer, size_t size) {
    const Prepared& prepared = GetPrepared();
    Copy(buffer, size, prepared.userName);
    return prepared.userName[0] != '\0';
}

bool GetComputerName(char* buffer, size_t size) {
    const Prepared& prepared = GetPrepared();
    Copy(buffer, size, prepared.computerName);
    return prepared.computerName[0] != '\0';
}

// Each call needs a LeaveReport, or IsReportActive stays true.
void EnterReport() {
    g_reports.fetch_add(1, std::memory_order_acq_rel);
}

void LeaveReport() {
    g_reports.fetch_sub(1, std::memory_order_acq_rel);
}

// Raises the same counter and returns the new value, 1 for the first report, so it too keeps
// IsReportActive true until a LeaveReport.
int32_t CountReport() {
    return g_reports.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool IsReportActive() {
    return g_reports.load(std::memory_order_acquire) > 0;
}

void ExitProcess(int32_t status) {
    // Skips exit handlers, static destructors and the flushing of stdio buffers, which could hang
    // or fail in a damaged process.
    _exit(status);
}

bool IsReadable(uint64_t address, size_t length) {
    return Platform::ThreadState::IsReadable(address, length);
}

bool MakeDirectory(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return false;
    if (mkdir(path, 0777) == 0)
        return true;
    struct stat info;
    // An existing directory counts as made. errno is tested first because lstat may change it, and
    // lstat does not follow links, so a symbolic link to a directory gives false.
    return errno == EEXIST && lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool Spawn(const char* path, const char* argument) {
    // Argument lists of this kind end at the first null, so a null `argument` leaves the program
    // with its path alone.
    char* arguments[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
    return Crash::SpawnWithDefaultSignals(path, arguments);
}

}  // namespace Corvalen::Debug
