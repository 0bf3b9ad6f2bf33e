// Crash-reporting set-up, called by the engine while it starts (its constructor, its environment
// check and its update handler), each time with a folder of its own.
//
// Contract: looks for the crash-reporter application "Corvalen Error.app" (inside the running
// bundle next to its executable, beside the bundle, one folder further up, then in `folder`),
// keeps the first existing one as CrashReporter's reporter path and installs the crash handlers;
// returns true then. Returns false, installing nothing and leaving the reporter path as it was,
// when no reporter is found or no crash handler is available.
//
// With no crash handler to install, the set-up installs nothing and returns false, so the
// process keeps the system's default treatment of crashes. `number` is not read.
//
// Threads: any thread; the engine calls it from the main thread and from its own thread.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kCrashReporterBundleName[] = "Corvalen Error.app";

bool SetupCrashReporting(const std::string& folder, int32_t number);
