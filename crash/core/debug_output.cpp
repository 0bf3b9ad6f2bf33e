/*
 * Turns failed checks into one handler call and gives the crash code its plain output functions.
 * Assert and AssertFormatted both end in Report, which counts the calls in progress and runs the
 * process-wide handler for the outermost one alone. The default handler builds its line in a stack
 * buffer, sends it to standard error and then to the log with plain write calls, and ends the
 * process the way FatalError does. Source paths are shortened by FormatSourcePath on the way into
 * the line.
 */
#include "crash/core/debug_output.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/file/file_api.h"
#include "core/file/path_prefix.h"
#include "core/format/printf.h"
#include "core/process/application_folder.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "platform/process_facts/process_facts.h"

namespace Corvalen::Debug {
namespace {

// Room for a whole assertion line with its line end and terminating null; a longer line loses its
// tail, the line end included.
constexpr size_t kLineSize = 2048;
constexpr size_t kShownPathSize = 256;
constexpr size_t kPathSize = 512;

std::atomic<AssertionHandler> g_handler{DefaultAssertionHandler};
// Report calls in progress on all threads together; the one that raises it from 0 may run the
// handler.
std::atomic<int32_t> g_nesting{0};

// call_once finishes the write to the mark before any caller gets past it, so the mark itself can
// be a plain bool.
std::once_flag g_debuggerOnce;
bool g_debuggerMark = false;

void Copy(char* destination, size_t size, const char* source) {
    String::Copy(destination, source, static_cast<uint32_t>(size));
}

// A write may take just part of the text: if 20 of 60 bytes go out, the next round starts at byte
// 20 with 40 left. An error ends the loop, and the caller is not told.
void WriteAll(int descriptor, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(descriptor, text, length);
        if (wrote <= 0)
            return;
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

void Slashes(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\\')
            *text = '/';
    }
}

// The nesting counter is given back on every way out of the handler, a thrown exception too.
struct Nesting {
    // fetch_add gives the value before the addition, so the outermost call sees 0 and a nested one
    // 1. Both raise the counter, which lets the destructor subtract without a condition.
    Nesting() : first(g_nesting.fetch_add(1, std::memory_order_acq_rel) == 0) {}
    ~Nesting() { g_nesting.fetch_sub(1, std::memory_order_acq_rel); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    const bool first;
};

void Report(const char* expression, const char* message, const char* file, int32_t line,
            va_list arguments) {
    // Lives until the handler has returned, so an assertion failing inside it finds the count at
    // 1. A dropped assertion simply returns, and its caller runs on past the failed check.
    const Nesting nesting;
    const AssertionHandler handler = g_handler.load(std::memory_order_acquire);
    if (nesting.first && handler != nullptr)
        handler(expression, message, file, line, arguments);
}

// The empty "..." exists to obtain a valid va_list, which the handler's signature demands even
// when there are no arguments.
void ReportWithoutArguments(const char* expression, const char* message, const char* file,
                            int32_t line, ...) {
    va_list arguments;
    va_start(arguments, line);
    Report(expression, message, file, line, arguments);
    va_end(arguments);
}

}  // namespace

void SetAssertionHandler(AssertionHandler handler) {
    g_handler.store(handler, std::memory_order_release);
}

AssertionHandler GetAssertionHandler() {
    return g_handler.load(std::memory_order_acquire);
}

void Assert(const char* expression, const char* file, int32_t line) {
    ReportWithoutArguments(expression, "", file, line);
}

void AssertFormatted(const char* expression, const char* message, const char* file, int32_t line,
                     ...) {
    va_list arguments;
    va_start(arguments, line);
    Report(expression, message, file, line, arguments);
    va_end(arguments);
}

void FormatAssertionLine(char* buffer, size_t size, int64_t utcSeconds, const char* expression,
                         const char* message, const char* file, int32_t line) {
    // Times outside the 32-bit range are shown as its nearest end, so the year stays between 1901
    // and 2038 and fits the four digits.
    if (utcSeconds > INT32_MAX)
        utcSeconds = INT32_MAX;
    if (utcSeconds < INT32_MIN)
        utcSeconds = INT32_MIN;
    const time_t seconds = static_cast<time_t>(utcSeconds);
    tm fields{};
    gmtime_r(&seconds, &fields);
    char shown[kShownPathSize];
    FormatSourcePath(file, shown, sizeof shown);
    // Taking the smaller size first also keeps a huge `size` from losing its upper bits in the
    // cast. tm counts years from 1900 and months from 0: 124 and 2 become 2024/03.
    String::SNPrintf(buffer, static_cast<uint32_t>(size < kLineSize ? size : kLineSize),
                     "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                     fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                     fields.tm_min, fields.tm_sec, shown, line,
                     expression != nullptr ? expression : "", message != nullptr ? message : "");
}

bool GetAssertionLogPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = '\0';
    char folder[kPathSize];
    if (!File::GetApplicationFolder(folder, sizeof folder))
        return false;
    char errors[kPathSize];
    File::CombinePath(errors, sizeof errors, folder, "Errors");
    // The result is not looked at: if the folder cannot be made, opening the log fails later and
    // the default handler goes on without it.
    File::CreateDirectoryEx(errors, true, true);
    String::Append(errors, "/Assert.log", sizeof errors);
    Slashes(errors);
    Copy(buffer, size < kPathSize ? size : kPathSize, errors);
    return true;
}

void DefaultAssertionHandler(const char* expression, const char* message, const char* file,
                             int32_t line, va_list) {
    const int64_t seconds = Time::ToUnixTime(Time::GetTime());
    char text[kLineSize];
    FormatAssertionLine(text, sizeof text, seconds, expression, message, file, line);
    const size_t length = std::strlen(text);
    // Standard error comes first, so the line is out even when the log's path or the log itself
    // cannot be had.
    WriteAll(STDERR_FILENO, text, length);
    char log[kPathSize];
    if (GetAssertionLogPath(log, sizeof log)) {
        const int descriptor =
            open(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            WriteAll(descriptor, text, length);
            close(descriptor);
        }
    }
    // If a debugger stops here and lets the process continue, abort still ends it.
    BreakIntoDebugger();
    abort();
}

char* FormatSourcePath(const char* file, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return buffer;
    char path[kPathSize];
    // Works on a copy, so the caller's text stays as it is. With "src/" registered,
    // "src\core\file.c" becomes "src/core/file.c" and then loses 4 characters; the slashes must be
    // turned before the prefix is matched.
    Copy(path, sizeof path, file != nullptr ? file : "");
    Slashes(path);
    const size_t prefix = File::MatchPathPrefix(path);
    Copy(buffer, size, path + prefix);
    return buffer;
}

void FatalError(const char* message) {
    if (message != nullptr)
        PrintToStderr(message);
    BreakIntoDebugger();
    abort();
}

void BreakIntoDebugger() {
    // Without a tracer to catch it, SIGTRAP would by default kill the process.
    if (IsDebuggerPresent())
        raise(SIGTRAP);
}

void PrintToStderr(const char* text) {
    if (text != nullptr)
        WriteAll(STDERR_FILENO, text, std::strlen(text));
}

int PrintToCallback(PrintCallback callback, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    String::VSNPrintf(text, sizeof text, format, arguments);
    va_end(arguments);
    text[sizeof text - 1] = '\0';
    // The text is formatted even without a callback; the result is then 0.
    return callback != nullptr ? callback(text) : 0;
}

int VFormat(char* buffer, size_t size, const char* format, va_list arguments) {
    return vsnprintf(buffer, size, format, arguments);
}

void PrintIfDebuggerAttached(const char* text) {
    // A debugger attached after the first call is not noticed here, unlike in IsDebuggerPresent.
    std::call_once(g_debuggerOnce, [] { g_debuggerMark = IsDebuggerPresent(); });
    if (g_debuggerMark && text != nullptr)
        std::puts(text);
}

bool IsDebuggerPresent() {
    return Platform::ProcessFacts::IsBeingTraced();
}

bool WriteDescriptor(int descriptor, const void* bytes, size_t length, ssize_t* written) {
    const ssize_t result = write(descriptor, bytes, length);
    if (written != nullptr)
        *written = result;
    // A short write counts as success too, so a caller that needs all bytes out must compare
    // *written with `length`.
    return result >= 0;
}

}  // namespace Corvalen::Debug
