// The core library's own crash and error reporter, apart from the program's crash handler
// (crash/handler). A program sets it up with its name, configuration, project and build; from
// then on a hardware fault on any thread, or an error reported with ReportError
// (error_record.h), fills the process's error record, runs the report handlers (by default:
// write an error report file, error_report.h, and start the error reporter with it) and ends the
// process with the record's exit code.
//
// Faults come through an exception port of platform/exception_port served by a thread of the
// reporter's own; the newest set-up's port takes them (as a newer exception handler takes them
// from the crash handler, and the other way round). While the fault is reported every other
// thread is held.
//
// The error reporter is "Error Reporter.app" in the resources of the companion application
// kCompanionBundleName, which lies in the folder that holds the program's bundle. Since a program
// found there is started with the report, it is taken only when that folder and every folder and
// file on the way to the reporter's executable belong to the user or the superuser and cannot be
// written by anyone else.
//
// Threads: set-up from any thread, not concurrently with itself. Handler additions are atomic;
// the table is read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/core/error_record.h"

namespace Corvalen::Debug {

inline constexpr char kCompanionBundleName[] = "Ostravel.app";
inline constexpr char kErrorReporterBundleName[] = "Error Reporter.app";

struct ReporterSettings {
    char reporterExecutable[1024];
    char baseFolder[1024];  // the folder holding the application bundle
    char applicationName[64];
    char configuration[64];  // "Release", ...
    int32_t project;
    int32_t build;
    int32_t inspectorProjectId;     // "Inspector.ProjectId"
    char inspectorBuildNumber[64];  // "Inspector.BuildNumber"
    char inspectorPriority[16];     // "Inspector.Priority"
    char inspectorPlatform[32];     // "Inspector.Platform"
    char inspectorModule[32];       // "Inspector.Module"
    char inspectorApplication[32];  // "Application"
};

// The process's settings (read by the report writer).
const ReporterSettings& GetReporterSettings();

using ReportHandler = void (*)(ErrorRecord* record);
using ReportFilter = bool (*)(ErrorRecord* record);

inline constexpr int kHandlerSlots = 16;  // of which at most 15 are used

// Setup(name, "Release", project - (project mod 10) + 1, build).
void SetupRelease(const char* applicationName, int32_t project, int32_t build);
// Fills the settings, installs the exception handler and adds the three default handlers.
// May be repeated: each time adds three more handlers (while the table has room) and a port.
void Setup(const char* applicationName, const char* configuration, int32_t project, int32_t build);
// As Setup, with a whole settings block given.
void SetupFromSettings(const ReporterSettings& settings);
void SetReporterExecutable(const char* path);
// WriteErrorReport, a handler that does nothing, LaunchErrorReporter.
void AddDefaultHandlers();
// False when the table is full.
bool AddHandler(ReportHandler handler);
bool AddHandlerWithFilter(ReportHandler handler, ReportFilter filter);
bool AlwaysTrue(ErrorRecord* record);
int HandlerCount();
// Runs every handler whose filter answers true, slot by slot.
void RunReportHandlers(ErrorRecord* record);
// Empties the table (tests).
void ClearHandlersForTesting();

// The summary text function of the set-up: "Project: %d\nBuild: %d\nProject Name: %s\n\n".
using SummaryTextFunction = bool (*)(char* buffer, size_t size);
bool SummaryText(char* buffer, size_t size);
SummaryTextFunction GetSummaryTextFunction();
// True when the record's file and line are those of the previous call.
bool RepeatFilter(ErrorRecord* record);

// The first of `names` that is an application bundle in `folder` with an existing executable;
// "" when none is.
void FindReporterExecutable(char* result, size_t size, const char* const* names, int count,
                            const char* folder);
// Clears the settings and fills the name, project, build, base folder and reporter executable.
void FillReporterSettings(const char* applicationName, int32_t project, int32_t build);
// The third default handler: starts the reporter with the last report file, when the record has
// a text area, a reporter is known and a report file was written.
void LaunchErrorReporter(ErrorRecord* record);

// The last report file written (error_report.h sets it once the file is open).
void SetLastReportPath(const char* path);
const char* GetLastReportPath();

// Installs the exception port and its server thread, unless the user default
// "DisableExceptionHandler" is true; false when nothing was installed.
bool InstallCoreExceptionHandler();

// Fills `record` with the registers of `thread`, which must be held or stopped
// (platform/thread_state); the thread port is set in every case.
void FillThreadRecord(ThreadRecord* record, uint32_t thread);
// "EXC_BAD_ACCESS (00000001)", ..., "UNKNOWN EXCEPTION (0000000c)" (at most 79 characters).
void FormatExceptionTitle(int32_t exception, char* buffer, size_t size);

}  // namespace Corvalen::Debug

// The raise routine of the core reporter's port: reports the fault of `thread` and ends the
// process with status 1 (at once, without a report, for a fault of the calling thread itself).
// Never returns.
extern "C" int corvalen_core_catch_exception_raise(int32_t exceptionPort, uint32_t thread,
                                                   int32_t task, int32_t exception,
                                                   const int32_t* codes, uint32_t codeCount);
