// The core crash reporter's error record: the one record of the process that a fatal exception
// or a reported error fills, the texts derived from it, and its processing, which runs the report
// handlers (core_reporter.h) and ends the process with the record's exit code.
//
// The record is guarded by a claim. ReportError waits (bounded) while another thread holds the
// claim instead of taking over a record that is being reported; it refuses when the claim stays
// held or is held by its own thread. The first record to reach ProcessErrorRecord is processed;
// any later one returns at once.
//
// Crash time: ProcessErrorRecord may run while every other thread is held, so it takes no lock
// and allocates nothing. What would need either (the bundle's paths, the user's and the computer's
// names, the local time offset) is worked out ahead, by PrepareErrorTexts (the set-up calls it).
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Debug {

inline constexpr uint32_t kFatalException = 0x13370001;
inline constexpr uint32_t kAssertionFailure = 0x13370002;

// Register entry flags: valid, and the width of the value.
inline constexpr uint8_t kRegisterValid = 0x01;
inline constexpr uint8_t kRegisterByte = 0x08;
inline constexpr uint8_t kRegisterTwoBytes = 0x10;
inline constexpr uint8_t kRegisterFourBytes = 0x20;
inline constexpr uint8_t kRegisterEightBytes = 0x40;

struct RegisterEntry {
    uint8_t flags;
    char name[7];  // up to 6 characters
    uint64_t value;
};

inline constexpr uint32_t kMaxRegisterEntries = 128;

// The state of one thread (FillThreadRecord, core_reporter.h).
struct ThreadRecord {
    uint64_t stackPointer;
    uint64_t framePointer;
    uint64_t instructionPointer;
    uint32_t registerCount;
    RegisterEntry registers[kMaxRegisterEntries];
    uint32_t threadPort;   // the kernel thread id
    uint64_t crashMarker;  // not 0: the record describes a crashed thread
};

// The record's text area.
struct ErrorText {
    char errorLine[128];
    char title[128];
    char criticalText[2048];
    char programPath[1024];    // the application bundle
    char folder[1024];         // the folder that holds it
    char applicationName[64];  // the bundle's folder name
    char timestamp[64];        // "%04d-%02d-%02d %02d.%02d.%02d", local time
    char reportFolder[1024];   // "<folder>/Errors", or the folder when that cannot be made
};

struct ErrorRecord {
    const char* file;            // source file; "short exception" for a fatal exception
    int32_t line;                // -1 for a fatal exception
    uint32_t type;               // kFatalException, kAssertionFailure, anything else: unknown
    int32_t exitCode;            // the process ends with it; 1 for a fatal exception
    const char* expression;      // the failed expression; the exception's title
    ThreadRecord* threadRecord;  // the crashed thread's state, or null
    ErrorText* text;
};

// Claims the record: cleared, its text area linked, the type set (a fatal exception gets line -1
// and exit code 1). Null when the record is claimed already.
ErrorRecord* AcquireErrorRecord(uint32_t type);
// Gives the claim up when it holds `record`.
void ReleaseErrorRecord(ErrorRecord* record);
// True while the record is claimed.
bool IsErrorRecordClaimed();

// How long ReportError waits for a claim held by another thread.
inline constexpr int kClaimWaitSeconds = 60;

// Claims the record (see above), fills it and processes it: the process ends with `exitCode`.
// Returns (false) only when the claim could not be had or another record was processed first.
bool ReportError(uint32_t type, const char* file, int32_t line, const char* expression,
                 int32_t exitCode);

namespace internal {
// Returns once some thread waits in ReportError for a claim held by another (tests).
void AwaitClaimWaiter();
}  // namespace internal

// Fills the record's texts, runs the report handlers and ends the process with the record's
// exit code. Runs once per process: a later call returns false at once.
bool ProcessErrorRecord(ErrorRecord* record);

// "Fatal Exception", "Assertion Failure", else "Unknown Error".
const char* ErrorTypeName(uint32_t type);

// The record's error line (128 bytes): the file, "(<line>)" for a line above 0, " : error
// <type>: " and the title.
void FormatErrorLine(ErrorRecord* record);
// The record's critical-error text (2048 bytes).
void FormatCriticalText(ErrorRecord* record);
// The title the record gets when it has none: "ERROR #<type & 0xFFFF> (0x<type>) <type name>".
void FormatDefaultTitle(ErrorRecord* record);

// Works out ahead what the texts need at crash time (see above). May be called again.
void PrepareErrorTexts();
// The main bundle's path, its folder name and the folder holding it (each output may be null);
// nothing when the bundle is not known.
void BundlePaths(char* programPath, size_t programSize, char* applicationName, size_t nameSize,
                 char* folder, size_t folderSize);
// "%04d-%02d-%02d %02d.%02d.%02d" of the present local time.
void FormatLocalTimestamp(char* buffer, size_t size);
// The user's full name, the computer's name; false when there is none.
bool GetUserName(char* buffer, size_t size);
bool GetComputerName(char* buffer, size_t size);

// Reports in progress: counted while a report writer runs.
void EnterReport();
void LeaveReport();
int32_t CountReport();
bool IsReportActive();

// Ends the process at once with `status`.
[[noreturn]] void ExitProcess(int32_t status);
// True when `length` bytes at `address` can be read.
bool IsReadable(uint64_t address, size_t length);
// Creates the folder (mode 0777 before the user's mask); true when it was made or was there.
bool MakeDirectory(const char* path);
// Starts the program with one argument (no shell; every signal at its default in the child);
// false when it could not be started.
bool Spawn(const char* path, const char* argument);

}  // namespace Corvalen::Debug
