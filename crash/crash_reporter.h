// The process-wide crash reporter: where the crash-reporter application lives and which files
// go with a report.
//
// Threads: Instance may be called from any thread (its creation is thread-safe); the other
// members take the reporter's own lock, so the set-up (main thread or the engine's thread) and
// the engine's read-back may overlap. Nothing here throws.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class CrashReporter {
public:
    // The one instance, created on first use with no attachments and an empty reporter path,
    // never destroyed.
    static CrashReporter& Instance();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Keeps `path` as the reporter application and returns true when it names an existing
    // folder (an application bundle); otherwise changes nothing and returns false.
    bool SetReporterPath(const std::string& path);
    // A copy of the reporter path; empty when none was kept.
    std::string GetReporterPath() const;

    // Appends a file to hand to the crash-reporter application with every report.
    void AddAttachment(const std::string& path);

private:
    CrashReporter() = default;

    mutable std::mutex lock_;   // guards the two fields below
    std::string reporterPath_;  // empty until SetReporterPath succeeds
    std::vector<std::string> attachments_;
};
