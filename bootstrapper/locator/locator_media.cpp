// The Locator's install media and setup archive.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "bootstrapper/archive_files/archive_files.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/locator/locator_paths.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "core/file/file_utils.h"
#include "core/string/ascii.h"

namespace Bootstrapper {

using locator::Join;

namespace {

// Open priority and flags of setup archives.
constexpr int32_t kSetupArchivePriority = 1;
constexpr uint32_t kSetupArchiveOpenFlags = Corvalen::Kovex::kOpenLoadTables;
// The enumerator flags that report files and folders.
constexpr int32_t kFilesAndFolders =
    Corvalen::Kovex::kEnumFiles | Corvalen::Kovex::kEnumDirectories;
constexpr uint32_t kNameBufferSize = 1025;
// "Setup.db" is a few lines of text; anything far larger is not such a file.
constexpr size_t kMaxMediaDescriptionSize = 64 * 1024;

// The value of the first "expansion" or "majorinstallver" line: the rest of that line.
std::string MatchInstallVersion(const std::string& text) {
    // The pattern is compiled on the first call and kept for the life of the process.
    // Initialisation of a function-local static is thread-safe, so two first callers cannot
    // compile it twice.
    static pcre2_code* const pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>("(expansion|majorinstallver)\\s*=\\s*(.*)"),
            PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset, nullptr);
    }();
    if (pattern == nullptr)
        return {};
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
    // The pattern has two groups, so a match returns 3 (the whole match and both groups). No match
    // and errors are negative, so one comparison covers every failure.
    if (!match || pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                              match.get(), nullptr) < 3) {
        return {};
    }
    const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match.get());
    // Offsets come in pairs, so group 2 is entries 4 and 5. For "Expansion = 3\r\n" it starts at
    // the "3", and since "." stops before "\n" but takes "\r", the result is "3\r".
    return text.substr(groups[4], groups[5] - groups[4]);
}

}  // namespace

// The encrypted name is tried first, so it wins when both tomes stand in the folder. Both outputs
// are reset before the search, which CheckInstallMedia relies on.
bool Locator::FindInstallerTome(const std::string& folder, std::string& path, int32_t& kind) {
    path.clear();
    kind = kNoTome;
    for (const auto& [name, found] : {std::pair{kEncryptedInstallerTome, kEncryptedTome},
                                      std::pair{kInstallerTome, kPlainTome}}) {
        const std::string candidate = Join(folder, name);
        if (locator::IsRegularFile(candidate)) {
            path = candidate;
            kind = found;
            return true;
        }
    }
    return false;
}

// The three sources are tried in order: the disc marker, a tome path already given, then a search
// of the media folder. With a disc marker no tome is looked for, so the kind stays kPlainTome even
// beside an encrypted tome. A given path that is no regular file also leaves kPlainTome, with the
// network as source. Only a failed search gives kNoTome, because FindInstallerTome overwrites the
// default set here.
void Locator::CheckInstallMedia() {
    if (mediaChecked)
        return;
    mediaChecked = true;
    tomeKind = kPlainTome;
    installSource = kInstallFromNetwork;
    if (mediaFolder.empty())
        mediaFolder = LaunchFolder();

    if (locator::IsRegularFile(Join(mediaFolder, kDiscMarker))) {
        installSource = kInstallFromMedia;
        discIdFound = true;
    } else if (!tomePath.empty()) {
        if (locator::IsRegularFile(tomePath)) {
            installSource = kInstallFromMedia;
            std::string folder, name;
            locator::Split(tomePath, folder, name);
            // The kind follows from the name alone; the tome is not opened. A name other than the
            // encrypted one, in whatever case, counts as plain.
            tomeKind = Corvalen::String::Ascii::EqualNoCase(name, kEncryptedInstallerTome)
                           ? kEncryptedTome
                           : kPlainTome;
        }
    } else if (FindInstallerTome(mediaFolder, tomePath, tomeKind)) {
        installSource = kInstallFromMedia;
    }
}

int32_t Locator::GetInstallSource() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    CheckInstallMedia();
    return installSource;
}

int32_t Locator::GetTomeKind() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    CheckInstallMedia();
    return tomeKind;
}

// Being const, this does not run CheckInstallMedia; until that has run the answer is false even on
// a disc.
bool Locator::IsDiscMedia() const {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return discIdFound;
}

std::string Locator::GetMediaFolder() const {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return mediaFolder;
}

// The search covers the launch folder, not the media folder, and runs once: an empty result is
// kept too. The kind found here is dropped, so tomeKind still describes what CheckInstallMedia
// saw.
std::string Locator::FindInstallerTomePath() {
    if (!installerTomePathFound) {
        installerTomePathFound = true;
        if (!tomePath.empty() && locator::IsRegularFile(tomePath)) {
            installerTomePath = tomePath;
        } else {
            int32_t kind = kNoTome;
            FindInstallerTome(LaunchFolder(), installerTomePath, kind);
        }
    }
    return installerTomePath;
}

std::string Locator::GetInstallerTomePath() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return !tomePath.empty() ? tomePath : FindInstallerTomePath();
}

// mediaFolder can be empty until CheckInstallMedia fills it in, and then no file is looked for.
// Only a value that is not empty stops later calls from reading the file again.
std::string Locator::GetMediaInstallVersion() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (mediaInstallVersion.empty() && !mediaFolder.empty()) {
        std::string text;
        if (Corvalen::File::ReadSmallFile(Join(mediaFolder, kMediaDescriptionFile).c_str(),
                                          kMaxMediaDescriptionSize,
                                          &text) == Corvalen::File::SmallFileResult::kRead) {
            mediaInstallVersion = MatchInstallVersion(text);
        }
    }
    return mediaInstallVersion;
}

// `path` names a program, not an archive: for "/L/X.app" the candidates are "/L/SetupOSX.zqv" and
// then the copy in that bundle's resources. The first that opens is held in setupArchive.
HZARCHIVE Locator::TryOpenSetupArchiveAt(const std::string& path) {
    std::string folder, name;
    locator::Split(path, folder, name);
    if (folder.size() > static_cast<size_t>(locator::kPathCapacity - 1))
        folder.resize(locator::kPathCapacity - 1);
    for (const std::string& candidate :
         {Join(folder, kSetupArchiveName), GetBundleResourcePath(path, kSetupArchiveName)}) {
        if (candidate.empty())
            continue;
        if (GetArchiveFiles().OpenArchive(candidate.c_str(), kSetupArchivePriority,
                                          kSetupArchiveOpenFlags, setupArchive.out())) {
            setupArchivePath = candidate;
            return setupArchive.get();
        }
        // Only the first refused file is kept, across all calls, so a later candidate does not
        // hide it. It stays recorded even when another place then supplies a good archive.
        if (refusedSetupArchivePath.empty() && locator::IsRegularFile(candidate))
            refusedSetupArchivePath = candidate;
    }
    return 0;
}

// At most one of the two holders is filled, and later calls return it without searching. A failed
// search is not remembered, so the next call looks everywhere again.
HZARCHIVE Locator::OpenSetupArchive() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (setupArchive)
        return setupArchive.get();
    if (tomeSetupArchive)
        return tomeSetupArchive.get();

    HZARCHIVE archive = 0;
    if (!processPath.empty()) {
        archive = TryOpenSetupArchiveAt(processPath);
        std::string openedFrom;
        if (archive == 0 && OpenSetupZQVFromInstallerTome(Join(processFolder, kInstallerTome),
                                                          tomeSetupArchive.out(), &openedFrom)) {
            archive = tomeSetupArchive.get();
        }
        if (archive == 0)
            archive = TryOpenSetupArchiveAt(bundlePath);
    } else {
        archive = TryOpenSetupArchiveAt(bundlePath);
    }
    // An archive from a tome has already been logged by OpenSetupZQVFromInstallerTome; comparing
    // the handles keeps it from getting a second line here.
    if (archive != 0 && archive == setupArchive.get()) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
            << "Setup archive (" << kSetupArchiveName << ") opened at " << setupArchivePath;
    }
    return archive;
}

std::string Locator::GetSetupArchivePath() const {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return setupArchivePath;
}

std::string Locator::GetRefusedSetupArchivePath() const {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    return refusedSetupArchivePath;
}

// The lock is held only inside OpenSetupArchive. The enumeration runs without it, on a handle that
// stays open until the Locator is destroyed.
bool Locator::SetupArchiveHasClient() {
    const HZARCHIVE archive = OpenSetupArchive();
    if (archive == 0)
        return false;
    ArchiveFiles& files = GetArchiveFiles();
    ArchiveEnumerator enumerator = nullptr;
    if (!files.OpenEnumerator(archive, kProductFamilyFolder, kFilesAndFolders, &enumerator))
        return false;
    char name[kNameBufferSize];
    // Starting with the deleted code enters the loop, which then passes over deleted names. One
    // live file or folder settles the answer; an end or error code gives false.
    int32_t code = Corvalen::Kovex::kEnumDeletedName;
    while (code == Corvalen::Kovex::kEnumDeletedName)
        code = files.EnumeratorNext(enumerator, name, sizeof name);
    files.CloseEnumerator(enumerator);
    return code == Corvalen::Kovex::kEnumFile || code == Corvalen::Kovex::kEnumDirectory;
}

bool OpenSetupZQVFromInstallerTome(const std::string& tomePath, HZARCHIVE* archive,
                                   std::string* openedFrom) {
    if (archive == nullptr)
        return false;
    *archive = 0;
    ArchiveFiles& files = GetArchiveFiles();
    ScopedArchive tome;
    if (!files.OpenArchive(tomePath.c_str(), kSetupArchivePriority, kSetupArchiveOpenFlags,
                           tome.out())) {
        return false;
    }
    // Declared after `tome`, so it is destroyed first: the inner file is closed before the tome it
    // was opened from, on every way out.
    ScopedArchiveFile file;
    if (files.OpenFile(tome.get(), kSetupArchiveName, 0, file.out()) == 0)
        return false;
    if (!files.OpenArchiveFromFile(file.get(), kSetupArchiveName, kSetupArchivePriority,
                                   kSetupArchiveOpenFlags, archive)) {
        return false;
    }
    if (openedFrom != nullptr)
        *openedFrom = tomePath;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
        << "Setup archive (" << kSetupArchiveName << ") opened from within " << tomePath;
    return true;
}

}  // namespace Bootstrapper
