// The start-up sequence of the "Bootstrapper" thread, before its main loop, and the folder, log
// and permission operations it uses. Exceptions thrown here go straight to the error screen.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent/json/document.h"
#include "agent/json/reader.h"
#include "analytics/setup_events.h"
#include "archive/signature/signature.h"
#include "bootstrapper/base64/base64.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/permissions/permission_repair.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/platform/uuid.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "core/error/error.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/hash/tables.h"
#include "core/process/process_environment.h"
#include "core/thread/thread.h"
#include "crash/crash_reporter.h"

namespace Bootstrapper {
namespace {

constexpr size_t kProgramPathLimit = 1024;
constexpr char kUnusableSettingsMessage[] =
    "The settings of this setup program cannot be read. Please download the setup program "
    "again.";

ostv::log::LogSource& Main() {
    return ostv::log::MainSource();
}

intptr_t DebugCrashThreadMain(void* seconds) {
    Corvalen::Thread::Sleep(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seconds)) * 1000);
    __builtin_trap();
}

// The embedded data resource as the start-up reads it: the text, and its members "session"
// and "client_id"; all empty when it is missing, no JSON object, or expired.
struct EmbeddedData {
    std::string text;
    std::string session;
    std::string clientId;
};

// A non-empty decimal text with an optional sign; false for anything else.
bool ParseExpiry(const std::string& text, long long* value) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

EmbeddedData ReadEmbedded() {
    EmbeddedData data;
    const std::string text = ReadEmbeddedData();
    if (text.empty())
        return data;
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const json::Exception&) {
        return data;
    }
    if (!object.is_object())
        return data;
    const auto expires = object.find("expires_at");
    if (expires != object.end() && expires->is_string()) {
        long long limit = 0;
        if (ParseExpiry(expires->get<std::string>(), &limit)) {
            timespec clock{};
            clock_gettime(CLOCK_REALTIME, &clock);
            const long long now =
                static_cast<long long>(clock.tv_sec) * 1000000 + clock.tv_nsec / 1000;
            if (now >= limit)
                return data;
        }
    }
    data.text = text;
    const auto session = object.find("session");
    if (session != object.end() && session->is_string())
        data.session = session->get<std::string>();
    const auto clientId = object.find("client_id");
    if (clientId != object.end() && clientId->is_string())
        data.clientId = clientId->get<std::string>();
    return data;
}

// The key downloaded archives must be signed with: the settings' when they name one, else the
// built-in one. A key the settings name but that cannot be used leaves the built-in key: an
// archive signed with anything else is refused either way.
void ApplyArchiveSignatureKey(const Settings& settings) {
    if (settings.ArchiveSignatureModulus.empty() && settings.ArchiveSignatureExponent.empty())
        return;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    if (Corvalen::Hash::ParseHexBytes(settings.ArchiveSignatureModulus, &modulus) &&
        Corvalen::Hash::ParseHexBytes(settings.ArchiveSignatureExponent, &exponent) &&
        Corvalen::Kovex::ZFileSetSignatureKey(modulus.data(), modulus.size(), exponent.data(),
                                              exponent.size())) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Downloaded archives are checked with the signature key of the settings ("
            << modulus.size() * 8 << " bits).";
        return;
    }
    OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
        << "The archive signature key of the settings is not usable (ArchiveSignatureModulus and "
           "ArchiveSignatureExponent must both be hexadecimal bytes); the built-in key is used.";
}

std::string EncodeBase64(const std::string& text) {
    size_t length = Base64EncodedSize(text.size()) + 1;
    std::string out(length, '\0');
    if (!Base64Encode(out.data(), &length, reinterpret_cast<const uint8_t*>(text.data()),
                      text.size()))
        return std::string();
    out.resize(length);
    return out;
}

}  // namespace

void Bootstrap::RunStartup() {
    const InstallerOptions& options = GetInstallerOptions();
    if (options.crashDelay > 0) {
        OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
            << "A crash delay ws set via command line argument.";
        Corvalen::Thread::ThreadRecord* crashThread = nullptr;
        if (Corvalen::Thread::Create(
                &DebugCrashThreadMain,
                reinterpret_cast<void*>(static_cast<uintptr_t>(options.crashDelay)), &crashThread,
                "Debug Crash Thread", 0, 0)) {
            Corvalen::Thread::Release(crashThread);
        }
    }

    std::vector<char> bundle(3073, '\0');
    Corvalen::Process::GetMainBundlePath(bundle.data(), static_cast<int32_t>(bundle.size()));
    if (std::string(bundle.data()).size() >= kProgramPathLimit)
        throw BootstrapperException(kProgramPathTooLongCode);

    CreateProductFolder();
    OpenLogFile();

    OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Ostravel " << (IsSetupMode() ? "Setup" : "Launcher")
                                            << " " << locator->GetVersionText() << " started. ";
    OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Running from: " << locator->bundlePath;
    OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
        << "Configuration: locale=" << locator->GetCurrentLanguage()
        << " uid=" << locator->GetProductUid()
        << " productCode=" << SettingsReader::Instance()->GetSetupProductCode();

    // A bundle whose settings cannot be used names no product: nothing the run would do with
    // it (install, update, launch "nothing") can succeed, so it ends here, on its error screen.
    if (!Settings::IsUsable()) {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
            << "The settings of this setup program cannot be used; the run ends.";
        throw BootstrapperException(kUnexpectedErrorCode, {{"message", kUnusableSettingsMessage}});
    }
    ApplyArchiveSignatureKey(Settings::Instance());

    const std::string reporter = CrashReporter::Instance().GetReporterPath();
    if (reporter.empty()) {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR) << "Couldn't find error reporter.";
    } else {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Crash reporter found at: " << reporter;
    }

    if (Settings::Instance().usesGameMap && (options.game.empty() || options.gamePath.empty())) {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
            << "Zuduziderizuv launched without the proper arguments!";
        throw NativeException(kGameArgumentsMissingCode);
    }
    if (IsProcessElevated())
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Running as admin";

    ResolveEmbeddedDataAndSession();

    // Errors asked for on the command line, to show their screens without reaching them.
    if (options.errorCode > 0) {
        OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
            << "An error code is set via command line argument. Raising that error now";
        throw BootstrapperException(options.errorCode);
    }
    if (options.agentErrorCode > 0) {
        OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
            << "An agent error code is set via command line argument. Raising that error now";
        throw AgentException(options.agentErrorCode);
    }
}

void Bootstrap::ResolveEmbeddedDataAndSession() {
    const InstallerOptions& options = GetInstallerOptions();
    const EmbeddedData embedded = ReadEmbedded();
    if (!options.metadata.empty()) {
        embeddedData = options.metadata;
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Embedded data found on command line: " << embeddedData;
    } else {
        embeddedData = embedded.text.empty() ? std::string() : EncodeBase64(embedded.text);
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Embedded data found in binary: " << embeddedData;
    }
    locator->externalMetadata = embeddedData;

    bool generated = false;
    if (!options.session.empty()) {
        sessionHash = options.session;
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Session hash found: " << sessionHash;
    } else {
        if (IsSetupMode())
            sessionHash = embedded.session;
        if (!sessionHash.empty()) {
            OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
                << "Session hash extracted from process. hash=" << sessionHash;
        } else {
            char hash[32] = {};
            FormatNewUuidHash(hash, sizeof hash);
            sessionHash = hash;
            generated = true;
            OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
                << "Session hash generated. hash=" << sessionHash;
        }
    }
    qva::analytics::SetSessionUuid(embedded.clientId);
    qva::analytics::StartAnalyticsSession(
        generated, locator->GetCurrentLanguage(), locator->GetPatchRegion(), sessionHash,
        locator->ostravelFolderGiven, false, SettingsReader::Instance()->GetSetupProductCode());
}

bool Bootstrap::CreateProductFolder() {
    const std::string& folder = locator->ostravelFolder;
    if (folder.empty())
        return false;
    const uint32_t type = Corvalen::File::GetFileType(folder.c_str());
    if (type == Corvalen::File::FILE_TYPE_FILE)
        throw BootstrapperException(kProductFolderIsFileCode, {{"filename", folder}});
    if (type == Corvalen::File::FILE_TYPE_NONE && !CreateDirectoryChecked(folder)) {
        if (!NeedsElevation() || !CanElevate() || GetInstallerOptions().elevated)
            throw BootstrapperException(kProductFolderFailedCode, {{"directory", folder}});
        qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible,
                                          "Failed to create Ostravel directory", "");
        TriggerRestart(RESTART_ELEVATE);
    }
    return Corvalen::File::IsDirectory(folder.c_str());
}

bool Bootstrap::CreateDirectoryChecked(const std::string& path) {
    Corvalen::File::ClearFailure();
    // The product family's folders are shared by the machine's users: their mode is given, not
    // left to the user's mask (which the program keeps).
    if (Corvalen::File::CreateDirectoryWithMode(path.c_str(), true, kSharedFolderMode))
        return true;
    // A full volume, or a used-up quota, however the failing step reported it.
    const bool outOfSpace = Corvalen::File::IsOutOfSpace();
    if (Corvalen::File::IsDirectory(path.c_str()))
        return true;
    if (outOfSpace)
        throw BootstrapperException(kDiskFullCode);
    return false;
}

bool Bootstrap::CheckPermissions(const std::string& path, int32_t depth) {
    const bool elevated = GetInstallerOptions().elevated;
    if (RepairPermissions(path, depth, elevated))
        return false;
    if (NeedsElevation() && CanElevate() && !elevated) {
        OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
        << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

void Bootstrap::OpenLogFile() {
    const std::string folder = GetLogFolder();
    if (folder.empty())
        return;  // no folder known: the run logs nowhere
    const uint32_t type = Corvalen::File::GetFileType(folder.c_str());
    if (locator->IsInProductFolders(folder)) {
        // The product's own folder: its permissions are repaired, a plain file in its place is
        // replaced and missing parents are made.
        if (CheckPermissions(folder, 0))
            TriggerRestart(RESTART_ELEVATE);
        if (type == Corvalen::File::FILE_TYPE_NONE ||
            (type == Corvalen::File::FILE_TYPE_FILE && Corvalen::File::Delete(folder.c_str()))) {
            Corvalen::File::CreateDirectoryWithMode(folder.c_str(), true, kSharedFolderMode);
        }
    } else if (type == Corvalen::File::FILE_TYPE_NONE) {
        // A folder named from outside ($OSTV_LOG_FOLDER) is somebody else's place: only the
        // folder itself is made, in a parent that exists; a file there is never deleted and
        // modes there are never changed. A file log that cannot be made says so once, on
        // standard error, and the run keeps no log.
        Corvalen::File::CreateDirectoryWithMode(folder.c_str(), false, kSharedFolderMode);
    }
    ostv::log::AddFileLog(folder, ostv::log::RunLogFileName(!IsSetupMode()));
    ostv::log::RotateLogFiles(folder, ostv::log::kRunLogBaseNames);
}

}  // namespace Bootstrapper
