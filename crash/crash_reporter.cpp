#include "crash/crash_reporter.h"

#include <sys/stat.h>

CrashReporter& CrashReporter::Instance() {
    // Deliberately leaked: a crash may be reported while static objects are being destroyed.
    static CrashReporter* const instance = new CrashReporter();
    return *instance;
}

bool CrashReporter::SetReporterPath(const std::string& path) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    reporterPath_ = path;
    return true;
}

std::string CrashReporter::GetReporterPath() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reporterPath_;
}

void CrashReporter::AddAttachment(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    attachments_.push_back(path);
}
