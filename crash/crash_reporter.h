// The process-wide crash reporter: on a crash it writes one report file ("Errors" beside the
// application bundle, see crash_report_file.h) in Inspector blocks, starts the crash-reporter
// application with the report's path and ends the process with status 1.
//
// Threads: Instance may be called from any thread (its creation is thread-safe); the setters take
// the reporter's own lock, so the set-up (main thread or the engine's thread) and the engine's
// read-back may overlap. The report itself runs on the thread that handles a crash while every
// other thread is parked: it takes no lock and allocates nothing, using only what the setters
// and Install prepared (the launch arguments are rebuilt whenever a setter changes them). The
// report-info callback runs then too and must keep to the same rules. Nothing here throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "crash/crash_report_file.h"
#include "crash/handler/crash_handler.h"

// What a report says about the program; fields in the order the report uses them.
struct CrashReportInfo {
    int32_t projectId = -1;                 // "Inspector.ProjectId", left out while -1
    char application[256] = {};             // "Application"
    char buildNumber[128] = {};             // "Inspector.BuildNumber"
    char module[128] = {};                  // "Inspector.Module"
    char language[64] = {};                 // "Inspector.Language"
    char reportPath[kReportPathSize] = {};  // the report file, first argument of the reporter
    int32_t omitIssueType = 0;              // not 0: no "Inspector.IssueType" block
    int32_t priority = -1;                  // index into the priority names
    int32_t platform = 2;                   // index into the platform names
};

// Fills in the program's identity before a report is written; runs at crash time (see above).
using CrashReportInfoCallback = void (*)(CrashReportInfo& info, CrashReportFile& file);

// "All", "All PC", "All Mac" for 0 to 2, else "None".
const char* GetPlatformName(int32_t index);
// "1 - Critical", "2 - High", "3 - Medium", "4 - Low" for 0 to 3, else "None".
const char* GetPriorityName(int32_t index);

class CrashReporter {
public:
    // The one instance, created on first use with no callback, no attachments and an empty
    // reporter path, never destroyed.
    static CrashReporter& Instance();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Keeps `path` as the reporter application and returns true when it names an existing
    // folder (an application bundle); otherwise changes nothing and returns false. The bundle's
    // executable is looked up here, once, for the launch.
    bool SetReporterPath(const std::string& path);
    // A copy of the reporter path; empty when none was kept.
    std::string GetReporterPath() const;

    // Appends a file to hand to the crash-reporter application with every report.
    void AddAttachment(const std::string& path);

    // Stores the callback, prepares the report (its folder, memory, time offset) and installs
    // the crash handler with ReportCrashAndExit. True when the handler is in place.
    bool Install(CrashReportInfoCallback callback);

    // WriteCrashReport, then LaunchCrashReporter; true when both succeed.
    bool Report(const CrashEvent& event);

    // What a launch needs, made ahead of the crash.
    struct Launch {
        const Launch* previous;  // the block this one replaced, kept (see RebuildLaunch)
        char executable[kReportPathSize];
        int attachmentCount;
        char attachments[32][kReportPathSize + 16];  // "-attachment <path>"
    };

private:
    friend bool WriteCrashReport(const CrashEvent& event, CrashReportInfo* info);
    friend bool LaunchCrashReporter(const CrashReportInfo& info);

    CrashReporter() = default;
    void RebuildLaunch();  // with lock_ held

    mutable std::mutex lock_;   // guards the three fields below
    std::string reporterPath_;  // empty until SetReporterPath succeeds
    std::string executable_;    // the reporter bundle's executable; empty when it has none
    std::vector<std::string> attachments_;
    std::atomic<const Launch*> launch_{nullptr};  // replaced whole, never freed
    std::atomic<CrashReportInfoCallback> callback_{nullptr};
};

// Writes the report of `event` into a new report file and fills *info (its reportPath the file's
// path). False when the file cannot be made or a write fails (what was written stays).
bool WriteCrashReport(const CrashEvent& event, CrashReportInfo* info);
// Starts the crash-reporter application with the report path, "-simple" and one
// "-attachment <path>" per attachment. False for a projectId of -1, a report path that is a
// folder, no reporter or a failed start.
bool LaunchCrashReporter(const CrashReportInfo& info);
// The crash handler's callback: the report, then _Exit(1). Never returns.
int32_t ReportCrashAndExit(const CrashEvent& event);
