// Crash-reporting set-up, called by the engine while it starts (its constructor, its environment
// check and its update handler), each time with a folder of its own.
//
// The crash-reporter application "Corvalen Error.app" is taken only from inside the running
// program's own bundle, next to its executable (Contents/MacOS/Corvalen Error.app): a copy beside
// the bundle, one folder further up or in `folder` could be put there by anyone who can write to
// those folders, and it would be started with the report. When it is there, it becomes
// CrashReporter's reporter path and crash reporting is installed with FillCrashReportInfo;
// otherwise nothing is installed, the reporter path stays as it was and the process keeps the
// system's default treatment of crashes. `folder` and `number` are not read.
//
// The report identity (application name, build number with the bundle's version) is read here,
// ahead of any crash, through the version reader the engine registers (it owns the version
// format); without one the version is -1.-1.-1.-1.
//
// Threads: any thread; the engine calls it from the main thread and from its own thread.
#pragma once

#include <cstdint>
#include <string>

#include "crash/crash_reporter.h"

inline constexpr char kCrashReporterBundleName[] = "Corvalen Error.app";
inline constexpr int32_t kSetupProjectId = 127;
inline constexpr char kSetupModule[] = "Devevad Adizodid";
inline constexpr char kSetupBuildPrefix[] = "Bootstrapper ";

// True when the reporter was found and crash reporting is installed.
bool SetupCrashReporting(const std::string& folder, int32_t number);

// Reads the four version parts of the bundle at `bundlePath`; true when it gave a version (the
// parts may be written even on false).
using BundleVersionReader = bool (*)(const char* bundlePath, int32_t* major, int32_t* minor,
                                     int32_t* build, int32_t* revision);
// Registers the reader used by the next set-ups; null removes it.
void SetCrashReportVersionReader(BundleVersionReader reader);

// The report-info callback of the set-up (runs at crash time; copies what the set-up prepared).
void FillCrashReportInfo(CrashReportInfo& info, CrashReportFile& file);

// 19000011 + (a mod 100) * 10000 + (b mod 10) * 100, the remainders keeping the sign of a and b.
int32_t MakeInspectorProjectId(int32_t a, int32_t b);
int32_t MakeSetupInspectorProjectId();
