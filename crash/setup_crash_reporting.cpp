/*
 * Prepares crash reporting from the main bundle, so that little is left to do during a crash.
 * SetupCrashReporting derives the reporter's path, builds an Identity with MakeIdentity, publishes
 * it through an atomic pointer and then installs FillCrashReportInfo, which copies from it. The
 * version reader has to be registered before the set-up that should use it. Published identities
 * are never changed or freed.
 */
#include "crash/setup_crash_reporting.h"

#include <atomic>
#include <cstring>

#include "core/format/printf.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "platform/bundle/bundle.h"

namespace {

std::atomic<BundleVersionReader> g_versionReader{nullptr};

// What FillCrashReportInfo copies; written by the set-up before the handler that reads it is
// installed, and replaced whole afterwards.
struct Identity {
    const Identity* previous;  // the identity this one replaced, kept
    char application[256];
    char buildNumber[128];
};
std::atomic<const Identity*> g_identity{nullptr};

void CopyText(char* destination, size_t size, const char* source) {
    Corvalen::String::Copy(destination, source, static_cast<uint32_t>(size));
}

Identity* MakeIdentity(const std::string& bundle) {
    int32_t parts[4] = {-1, -1, -1, -1};
    if (const BundleVersionReader reader = g_versionReader.load()) {
        // The reader writes to a scratch array because it may change the parts and still return
        // false; the -1 values then stay.
        int32_t read[4] = {-1, -1, -1, -1};
        if (reader(bundle.c_str(), &read[0], &read[1], &read[2], &read[3]))
            std::memcpy(parts, read, sizeof parts);
    }
    auto* identity = new Identity();
    // The application name: the bundle's last component without its extension.
    char name[1024];
    Corvalen::File::SplitPath(bundle.c_str(), nullptr, 0, name, sizeof name);
    *Corvalen::File::FindExtension(name) = '\0';
    CopyText(identity->application, sizeof identity->application, name);
    Corvalen::String::SNPrintf(identity->buildNumber, sizeof identity->buildNumber, "%s%d.%d.%d.%d",
                               kSetupBuildPrefix, parts[0], parts[1], parts[2], parts[3]);
    return identity;
}

}  // namespace

void SetCrashReportVersionReader(BundleVersionReader reader) {
    g_versionReader.store(reader);
}

bool SetupCrashReporting(const std::string& /*folder*/, int32_t /*number*/) {
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return false;
    char candidate[1024];
    Corvalen::File::CombinePath(candidate, sizeof candidate, bundle.c_str(), "Contents");
    Corvalen::File::CombinePath(candidate, sizeof candidate, candidate, "MacOS");
    Corvalen::File::CombinePath(candidate, sizeof candidate, candidate, kCrashReporterBundleName);
    CrashReporter& reporter = CrashReporter::Instance();
    // A refused path ends the set-up before the identity or the handler is touched.
    if (!reporter.SetReporterPath(candidate))
        return false;
    // An earlier identity stays allocated: a crash may be copying it this moment.
    const Identity* current = g_identity.load(std::memory_order_acquire);
    Identity* identity = MakeIdentity(bundle);
    // Repeated set-ups with the same name and build number keep the published identity, so the
    // chain of kept ones grows only when something changed.
    if (current != nullptr && std::strcmp(current->application, identity->application) == 0 &&
        std::strcmp(current->buildNumber, identity->buildNumber) == 0) {
        delete identity;
    } else {
        identity->previous = current;
        // The release store pairs with the acquire load in FillCrashReportInfo: whoever sees the
        // pointer also sees the finished text. It comes before Install so that the callback finds
        // an identity.
        g_identity.store(identity, std::memory_order_release);
    }
    return reporter.Install(FillCrashReportInfo);
}

void FillCrashReportInfo(CrashReportInfo& info, CrashReportFile& /*file*/) {
    info.projectId = kSetupProjectId;
    if (const Identity* identity = g_identity.load(std::memory_order_acquire)) {
        CopyText(info.application, sizeof info.application, identity->application);
        CopyText(info.buildNumber, sizeof info.buildNumber, identity->buildNumber);
    } else {
        // The same text MakeIdentity produces without a version; the application name is left as
        // the caller passed it.
        CopyText(info.buildNumber, sizeof info.buildNumber, "Bootstrapper -1.-1.-1.-1");
    }
    CopyText(info.module, sizeof info.module, kSetupModule);
    info.priority = -1;
    info.platform = 2;
}

int32_t MakeInspectorProjectId(int32_t a, int32_t b) {
    // For example 115 and 23 give 19000011 + 15 * 10000 + 3 * 100 = 19150311.
    return 19000011 + (a % 100) * 10000 + (b % 10) * 100;
}

int32_t MakeSetupInspectorProjectId() {
    // Gives 19150011.
    return MakeInspectorProjectId(15, 0);
}
