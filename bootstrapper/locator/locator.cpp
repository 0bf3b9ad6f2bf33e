/*
 * Works out where the setup program's folders lie and which language and region it starts with,
 * then hands out paths, names and the patch address derived from them. The constructor settles the
 * basic folders first, because the media search and the locale choice both start from the launch
 * folder, and the agent and setup folders may hang below the Ostravel folder. Several derived
 * values are built on first request and kept under one recursive mutex, as these getters call each
 * other. SetLanguage drops the product uid and patch address so that they are rebuilt. The region
 * lookup over the network runs outside the lock.
 */
#include "bootstrapper/locator/locator.h"

#include <cstdlib>

#include "archive/api/library_state.h"
#include "bootstrapper/archive_files/archive_files.h"
#include "bootstrapper/geoip/geoip.h"
#include "bootstrapper/locale/game_locale.h"
#include "bootstrapper/locator/locator_paths.h"
#include "bootstrapper/platform/preferences.h"
#include "bootstrapper/version/bundle_version.h"
#include "bootstrapper/version/versioned_app_scanner.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/path_forms.h"
#include "core/process/process_environment.h"
#include "core/string/ascii.h"
#include "crash/setup_crash_reporting.h"

namespace Bootstrapper {

using locator::Join;
using locator::JoinBelow;

namespace {

// Doubles as the answer when no languageCode function was supplied; the constructor then accepts a
// chosen "enUS" and nothing else.
constexpr char kDefaultLanguage[] = "enUS";
constexpr char kMediaProductFolder[] = "/Apps/Ostravel";
constexpr char kMediaAgentMarker[] = ".agent.db";
constexpr char kGameMapSetupName[] = "super.strapper";
constexpr char kMakerFolder[] = "Corvalen";
constexpr char kLogsFolder[] = "Logs";
constexpr char kLocalePreference[] = "Locale";
constexpr size_t kMediaPathLimit = 2047;

// Empty when the platform names no such folder; callers pass the result straight to JoinBelow.
std::string SharedUserDataFolder() {
    char folder[locator::kPathCapacity] = {};
    if (!Corvalen::Process::GetSharedUserDataFolder(folder, sizeof folder))
        return {};
    return folder;
}

// A region goes into the patch service's host name: one label of letters, digits and "-".
bool IsHostLabel(const std::string& text) {
    // 63 is the DNS limit for one label. Refusing the empty text also covers a region that could
    // not be found out. "EU" passes, while "eu.x" fails at the dot, so a region cannot add further
    // parts to the host name.
    if (text.empty() || text.size() > 63)
        return false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-')
            return false;
    }
    return true;
}

}  // namespace

Locator::Locator() : Locator(LocatorInputs{}) {}

// `settings` is kept as a pointer and read by later getters, so an object passed in must outlive
// the Locator.
Locator::Locator(LocatorInputs inputs)
    : options(inputs.options != nullptr ? *inputs.options : GetInstallerOptions()),
      settings(inputs.settings != nullptr ? inputs.settings : &Settings::Instance()),
      languageCode(std::move(inputs.languageCode)),
      languageRegion(std::move(inputs.languageRegion)) {
    char bundle[locator::kPathCapacity] = {};
    if (Corvalen::Process::GetMainBundlePath(bundle, sizeof bundle))
        bundlePath = bundle;
    for (char& c : bundlePath) {
        if (c == '\\')
            c = '/';
    }
    locator::Split(bundlePath, bundleFolder, bundleName);
    bundleFolder = locator::TrimTrailingBlanks(bundleFolder);

    tomePath = options.tomePath;
    mediaFolder = options.mediaDir;
    patchUrlOption = options.patchUrl;
    processPath = options.processPath;
    // These fields come from the option alone. LaunchFolder prefers processFolder over the
    // bundle's folder, and ChooseRegion derives a region from the language only when
    // hasProcessPath is set.
    if (!processPath.empty()) {
        locator::Split(processPath, processFolder, processName);
        hasProcessPath = true;
    }

    ostravelFolder = options.ostravelDir;
    // An explicit folder wins, then one found on the media, then the shared user data.
    // ostravelFolderGiven is set from the media search alone; an explicit folder skips this
    // branch.
    if (ostravelFolder.empty()) {
        ostravelFolderGiven = FindMediaOstravelFolder(ostravelFolder);
        if (!ostravelFolderGiven)
            ostravelFolder = JoinBelow(SharedUserDataFolder(), kProductFamilyFolder);
    }
    // Needs the final ostravelFolder, which is the parent of both folders unless their own options
    // are given.
    agentFolder = !options.agentDir.empty() ? options.agentDir : JoinBelow(ostravelFolder, "Agent");
    setupFolder = !options.setupDir.empty() ? options.setupDir : JoinBelow(ostravelFolder, "Setup");
    // Crash reports carry the program's version; its format is the engine's to read.
    SetCrashReportVersionReader(&ReadBundleFileVersion);
    SetupCrashReporting(agentFolder, 0);
    agentAppPath = JoinBelow(agentFolder, "Agent.app");
    // In force before ChooseLocale below, which may open the setup archive.
    ZFileSetRepairDisabled(true);

    const std::string chosen = ChooseLocale();
    if (!chosen.empty()) {
        // Example: if the table answers "enUS" for an unknown "xxYY", the code differs from the
        // choice and equals the default, so `locale` is not set. A chosen "enUS" matches itself
        // and is taken, and so is a different code that is not the default.
        const std::string code = languageCode ? languageCode(chosen) : kDefaultLanguage;
        // The table answers its default language for a locale it does not know.
        if (code == chosen || code != kDefaultLanguage)
            locale = code;
    }
    region = ChooseRegion();
    // A separate copy: GetPatchRegion may later fill patchRegion from the network while `region`
    // keeps what was configured. Empty here means that the lookup is still to be done.
    patchRegion = region;
}

// Both archives are released in the body, while the lock is held; the members' own destruction
// would run after the lock is gone.
Locator::~Locator() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    setupArchive.Reset();
    tomeSetupArchive.Reset();
}

std::string Locator::LaunchFolder() const {
    return !processFolder.empty() ? processFolder : bundleFolder;
}

// Tries two layouts: a launch folder at or below ".../Apps/Ostravel", confirmed by a marker file,
// and one that has such a folder beneath it, where the folder itself is enough. `out` is written
// only on success.
bool Locator::FindMediaOstravelFolder(std::string& out) const {
    std::string text = LaunchFolder();
    if (text.empty())
        return false;
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    if (text.size() > kMediaPathLimit)
        text.resize(kMediaPathLimit);

    // The last match counts, so with nested folders of this name the deepest one is used.
    const size_t found = Corvalen::String::Ascii::FindLastNoCase(text, kMediaProductFolder);
    if (found != std::string::npos) {
        // sizeof includes the closing zero, hence the - 1. For "/Volumes/Disc/Apps/Ostravel/x" the
        // match is at 13, the text is cut to 13 + 14 = 27 characters, and the marker is looked for
        // in "/Volumes/Disc/".
        text.resize(found + sizeof kMediaProductFolder - 1);
        // The media's root, the "/" before "Apps" included, holds the marker.
        if (locator::IsRegularFile(text.substr(0, found + 1) + kMediaAgentMarker)) {
            out = text;
            return true;
        }
    }
    const std::string folder = Join(text, kMediaProductFolder);
    if (locator::IsFolder(folder)) {
        out = folder;
        return true;
    }
    return false;
}

std::string Locator::GetLauncherDbPath() const {
    return JoinBelow(LaunchFolder(), kLauncherLocaleFile);
}

// Accepts exactly four bytes, such as "deDE". A missing, unreadable or shorter file gives an empty
// text, which sends ChooseLocale on to its next source. Whether the four bytes name a known locale
// is left to the constructor.
std::string Locator::ReadLocaleFile(const std::string& path) {
    std::string text;
    if (Corvalen::File::ReadSmallFile(path.c_str(), 4, &text) !=
            Corvalen::File::SmallFileResult::kRead ||
        text.size() != 4)
        return {};
    return text;
}

// The first source with an answer wins: the option, the locale files, the setup archive, the
// default setting, the installed game, and last the saved preference. The order is the priority. A
// text the language table turns out not to know still ends the search, since the constructor does
// not come back for the next source.
std::string Locator::ChooseLocale() {
    if (!options.language.empty())
        return options.language;
    if (settings->usesGameMap) {
        const std::string text = ReadLocaleFile(JoinBelow(options.gamePath, kLauncherLocaleFile));
        if (!text.empty())
            return text;
    }
    if (std::string text = ReadLocaleFile(GetLauncherDbPath()); !text.empty())
        return text;

    {
        ArchiveFiles& files = GetArchiveFiles();
        void* data = nullptr;
        if (files.LoadFile(OpenSetupArchive(), kLauncherLocaleFile, &data, nullptr, 1, 0)) {
            // Copied before UnloadFile takes the buffer back; the unload comes ahead of the
            // emptiness check so that both outcomes release it.
            const std::string text = static_cast<const char*>(data);
            files.UnloadFile(data);
            if (!text.empty())
                return text;
        }
    }

    if (!settings->DefaultLocale.empty())
        return settings->DefaultLocale;

    const std::string gameFolder = !options.gamePath.empty() ? options.gamePath : LaunchFolder();
    if (std::string detected;
        DetectGameLocale(*settings, gameFolder, detected) && !detected.empty())
        return detected;

    std::string saved;
    if (GetPreference(GetPreferenceGroup(), kLocalePreference, saved) && saved.size() == 4)
        return saved;
    return {};
}

std::string Locator::ChooseRegion() const {
    if (!options.region.empty())
        return options.region;
    if (!settings->DefaultRegion.empty())
        return settings->DefaultRegion;
    // The language speaks for the region only if it was given as an option, along with a process
    // path and no positive command version. Otherwise the region stays empty and GetPatchRegion
    // looks it up when needed.
    if (!options.language.empty() && hasProcessPath && options.commandVersion <= 0 &&
        languageRegion) {
        return languageRegion(options.language);
    }
    return {};
}

// The product uid may contain the language, so it must not survive a change. Setting the same
// language again keeps the stored values. The setup paths stay, as they are built without the
// language.
void Locator::SetLanguage(const std::string& language) {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (language == currentLanguage)
        return;
    currentLanguage = language;
    patchUrlBase.clear();
    agentUid.clear();
}

std::string Locator::GetCurrentLanguage() const {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return currentLanguage;
}

std::string Locator::GetPatchRegion() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        if (!patchRegion.empty())
            return patchRegion;
    }
    // The request may take seconds: the other getters must not wait for it.
    const std::string asked = qva::GetGeoIpInfo(qva::GeoIpUrlForHost(settings->GeoIpHost)).region;
    // Another thread may have stored a region during the request; the first one stored stands, and
    // both callers return it. An empty answer leaves patchRegion empty, so the next call asks
    // again.
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (patchRegion.empty())
        patchRegion = asked;
    return patchRegion;
}

// With locale-specific uids, "VQ9" and "deDE" give "vq9_dede"; otherwise just "vq9". Kept until
// SetLanguage clears it.
std::string Locator::GetProductUid() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (agentUid.empty()) {
        std::string uid = settings->ProductUid;
        if (settings->HasLocaleSpecificUid)
            uid += "_" + currentLanguage;
        agentUid = Corvalen::String::Ascii::ToLower(uid);
    }
    return agentUid;
}

// Leaves the language out, unlike GetProductUid: ChooseLocale reads the saved locale from this
// group while the language is still being decided.
std::string Locator::GetPreferenceGroup() const {
    const std::string uid = Corvalen::String::Ascii::ToLower(settings->ProductUid);
    return uid.empty() ? std::string(kPreferenceGroup) : std::string(kPreferenceGroup) + "\\" + uid;
}

std::string Locator::GetProductSetupFolder() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (productSetupFolder.empty()) {
        const std::string name = settings->usesGameMap ? kGameMapSetupName : settings->ProductUid;
        productSetupFolder = JoinBelow(setupFolder, Corvalen::String::Ascii::ToLower(name));
    }
    return productSetupFolder;
}

std::string Locator::GetSetupAppPath() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    // GetProductSetupFolder locks the same mutex again, which works only because it is recursive.
    if (setupAppPath.empty())
        setupAppPath = JoinBelow(GetProductSetupFolder(), settings->BaseSetupName + ".app");
    return setupAppPath;
}

std::string Locator::GetProductSetupArchivePath() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (productSetupArchivePath.empty())
        productSetupArchivePath = JoinBelow(GetProductSetupFolder(), kSetupArchiveName);
    return productSetupArchivePath;
}

std::string Locator::GetAgentSetupArchivePath() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (agentSetupArchivePath.empty())
        agentSetupArchivePath = JoinBelow(agentFolder, kSetupArchiveName);
    return agentSetupArchivePath;
}

int32_t Locator::GetInstalledSetupBuild() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (installedSetupBuild == -1) {
        VersionQuad version;
        installedSetupBuild =
            ReadVersionFromBundlePath(GetSetupAppPath(), &version) ? version[3] : 0;
    }
    return installedSetupBuild;
}

// -1 means there is no agent app, 0 that it exists but the scan found no version. Nothing is
// stored, so each call looks at the disk afresh.
int32_t Locator::GetInstalledAgentBuild(int32_t kindMask) {
    if (agentAppPath.empty() ||
        Corvalen::File::GetFileType(agentAppPath.c_str()) == Corvalen::File::FILE_TYPE_NONE)
        return -1;
    VersionedAppScanner scanner(kindMask);
    FindVersionedAppFolder(&scanner, agentAppPath.c_str());
    return scanner.Found() ? scanner.result.build : 0;
}

std::string Locator::GetClientProductCode() const {
    return settings->ClientProductCode;
}

// The second folder always derives from the shared user data, even if ostravelFolder came from an
// option or the media, so the two may lie in unrelated places.
std::vector<std::pair<std::string, int32_t>> Locator::GetPermissionCheckFolders() const {
    return {{ostravelFolder, -1}, {JoinBelow(SharedUserDataFolder(), kMakerFolder), 2}};
}

std::string Locator::GetPatchUrl(const std::string& path) {
    std::string base;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        if (patchUrlBase.empty() && !patchUrlOption.empty())
            patchUrlBase = patchUrlOption;
        base = patchUrlBase;
    }
    if (base.empty()) {
        // Called with the mutex free: the lookup may be slow, and holding the recursive lock here
        // would make other threads wait through it.
        const std::string where = GetPatchRegion();
        if (settings->PatchHostSuffix.empty() || !IsHostLabel(where))
            return {};
        base = "http://" + Corvalen::String::Ascii::ToLower(where) + settings->PatchHostSuffix +
               ":" + std::to_string(kPatchServicePort);
        std::lock_guard<std::recursive_mutex> hold(mutex);
        // The lock was released meanwhile, so a base stored by another thread takes precedence.
        // The failing return above stores nothing, which lets a later call try again.
        if (patchUrlBase.empty())
            patchUrlBase = base;
        base = patchUrlBase;
    }
    return base + "/" + path;
}

std::string Locator::GetLogFolder() {
    const char* folder = std::getenv(kLogFolderVariable);
    // A variable that is set but empty counts as unset.
    if (folder != nullptr && folder[0] != '\0')
        return folder;
    return JoinBelow(GetProductSetupFolder(), kLogsFolder);
}

bool Locator::IsInProductFolders(const std::string& path) const {
    if (path.empty() || path.front() != '/')
        return false;  // a relative path is the working folder's, whatever it spells
    // A product folder that is empty or relative is skipped and so cannot match; if all three are,
    // the answer is false.
    for (const std::string* folder : {&ostravelFolder, &agentFolder, &setupFolder}) {
        if (!folder->empty() && folder->front() == '/' &&
            Corvalen::File::IsPathInside(folder->c_str(), path.c_str()))
            return true;
    }
    return false;
}

}  // namespace Bootstrapper
