// Assertions and the small output functions of the core crash reporter.
//
// A failed assertion goes to the process's assertion handler. The default one writes
//
//   2024/03/05 14:07:09  core/file.cpp(12) : Assertion failed: p != 0  "bad"
//
// (UTC; the source path without its registered build-tree prefix, see core/file/path_prefix.h;
// the message as given) to standard error and appends it to "Errors/Assert.log" in the folder
// that holds the application bundle, gives an attached debugger the chance to stop, and aborts.
// The log is opened without following a symbolic link (the folder may be shared); a log that
// cannot be made is skipped.
//
// An assertion that fails while another one is handled, on any thread, is dropped.
//
// Threads: any thread. The handler is one process-wide pointer; set it at start-up.
#pragma once

#include <sys/types.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Corvalen::Debug {

// Gets the failed expression, the message (not formatted: the arguments follow in `arguments`),
// the source file and line.
using AssertionHandler = void (*)(const char* expression, const char* message, const char* file,
                                  int32_t line, va_list arguments);

// Replaces the handler; null makes failed assertions do nothing.
void SetAssertionHandler(AssertionHandler handler);
AssertionHandler GetAssertionHandler();

// Reports a failed assertion without a message (the handler gets "").
void Assert(const char* expression, const char* file, int32_t line);
// The same with a message and its arguments, passed on unchanged.
void AssertFormatted(const char* expression, const char* message, const char* file, int32_t line,
                     ...);

// The process's first handler; see above. Does not return.
[[noreturn]] void DefaultAssertionHandler(const char* expression, const char* message,
                                          const char* file, int32_t line, va_list arguments);

// The assertion line of the default handler, without writing it anywhere (`utcSeconds` is the
// time shown); cut to `size` - 1.
void FormatAssertionLine(char* buffer, size_t size, int64_t utcSeconds, const char* expression,
                         const char* message, const char* file, int32_t line);
// The path of the assertion log ("<application folder>/Errors/Assert.log"), creating the folder;
// false when the application folder is not known.
bool GetAssertionLogPath(char* buffer, size_t size);

// The file path as assertion lines show it: "\" turned into "/" (511 characters at most; "" for
// none), the first registered source-path prefix it begins with (ignoring case) taken off, cut
// to `size` - 1. Returns `buffer`.
char* FormatSourcePath(const char* file, char* buffer, size_t size);

// Writes the message (when given) to standard error, gives an attached debugger the chance to
// stop, and aborts.
[[noreturn]] void FatalError(const char* message);
// Stops in an attached debugger (SIGTRAP); nothing without one.
void BreakIntoDebugger();

// Writes the text to standard error; nothing for null.
void PrintToStderr(const char* text);
// Formats into a 4096-byte buffer ("%I64" accepted, see core/format/printf.h) and hands the text
// to the callback; the callback's result.
using PrintCallback = int (*)(const char* text);
int PrintToCallback(PrintCallback callback, const char* format, ...);
// Plain vsnprintf; its result.
int VFormat(char* buffer, size_t size, const char* format, va_list arguments);
// Writes the text and a line end to standard output when a debugger was attached the first time
// this was called (the answer is kept for the process).
void PrintIfDebuggerAttached(const char* text);
// True when a debugger (any tracer) is attached now; false when that cannot be told.
bool IsDebuggerPresent();
// One write; *written (may be null) gets its result. True unless the write failed.
bool WriteDescriptor(int descriptor, const void* bytes, size_t length, ssize_t* written);

}  // namespace Corvalen::Debug
