#include "crash/setup_crash_reporting.h"

bool SetupCrashReporting(const std::string& /*folder*/, int32_t /*number*/) {
    // Without a crash handler to install, pointing the reporter at an application would promise
    // reports that never come; so nothing is looked up or kept.
    return false;
}
