#include "bootstrapper/update/extractor.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/setup_events.h"
#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/permissions/permission_repair.h"
#include "bootstrapper/update/free_space.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/path_forms.h"
#include "core/hash/md5.h"
#include "core/thread/thread.h"

namespace Bootstrapper {
namespace {

using qva::analytics::kErrorInvisible;
using qva::analytics::ReportBootstrapperError;
using qva::analytics::ReportErrorString;

constexpr uint32_t kNameCapacity = 1025;
constexpr size_t kPathLimit = 2047;
constexpr int32_t kEnumerateEverything = Corvalen::Kovex::kEnumRecursive |
                                         Corvalen::Kovex::kEnumFiles |
                                         Corvalen::Kovex::kEnumDirectories;
// A file written on disk replaces what is there; a file read back for its digest is only
// looked for on disk, never in an archive.
constexpr uint32_t kDiskFileCreateFlags =
    Corvalen::Kovex::kFindLooseByName | Corvalen::Kovex::kFindLooseByLeaf;
constexpr uint32_t kDiskFileLoadFlags =
    Corvalen::Kovex::kFindLooseByName | Corvalen::Kovex::kFindLooseOnly;
// The priority of the view a sub-path opens on the archive.
constexpr int32_t kSubPathViewPriority = 2;
// An enumerator never returns 5; it counts among the failures like its neighbours.
constexpr int kEnumUnusedResult = 5;
constexpr char kTemporaryExtension[] = ".temp";
constexpr char kTrashExtension[] = ".trash";

ostv::log::LogSource& Log() {
    static ostv::log::LogSource* source = new ostv::log::LogSource("Extractor", 1, 0);
    return *source;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string AppendSeparator(std::string folder) {
    if (!folder.empty() && !IsSeparator(folder.back()))
        folder += folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder;
}

// The extension from the last "." of the name on, compared byte for byte.
bool HasExtension(const char* name, const char* extension) {
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && std::strcmp(dot, extension) == 0;
}

// "a\\b", "a\" and the like: a name the writer never makes, refused like a climbing one.
bool HasEmptyComponent(const std::string& name) {
    bool afterSeparator = true;  // a leading separator is an empty first component
    for (char c : name) {
        const bool separator = IsSeparator(c);
        if (separator && afterSeparator)
            return true;
        afterSeparator = separator;
    }
    return afterSeparator;
}

// Whether the archive name sits directly in a bundle's "Contents/MacOS" folder.
bool IsBundleProgram(const std::string& name) {
    const size_t last = name.find_last_of("/\\");
    if (last == std::string::npos)
        return false;
    const std::string folder = name.substr(0, last);
    static const char kMacOS[] = "Contents/MacOS";
    const size_t length = sizeof(kMacOS) - 1;
    if (folder.size() < length)
        return false;
    const size_t start = folder.size() - length;
    if (start > 0 && !IsSeparator(folder[start - 1]))
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = folder[start + i];
        if (kMacOS[i] == '/' ? !IsSeparator(c) : c != kMacOS[i])
            return false;
    }
    return true;
}

// Creates `folder` with its parents, each with the shared folder mode (whatever the user's
// mask); fine when it is a folder already.
bool MakeFolder(const std::string& folder) {
    Corvalen::File::ClearFailure();
    return Corvalen::File::CreateDirectoryWithMode(folder.c_str(), true, kSharedFolderMode) ||
           Corvalen::File::IsDirectory(folder.c_str());
}

// A full volume (or a used-up quota) is error 12 whatever was being written when it struck: the
// user's remedy is the same.
[[noreturn]] void ThrowDiskFull(const std::string& what) {
    OSTV_LOG(Log(), ostv::log::LEVEL_ERROR) << "No room left on the volume to write " << what;
    ReportBootstrapperError(kErrorInvisible, kDiskFullCode, what);
    throw BootstrapperException(kDiskFullCode);
}

// `outOfSpace`: IsOutOfSpace, asked right after the creation failed.
[[noreturn]] void ThrowDirectoryError(const std::string& folder, bool outOfSpace) {
    if (outOfSpace)
        ThrowDiskFull(folder);
    ReportBootstrapperError(kErrorInvisible, kCreateDirectoryFailedCode, folder);
    throw BootstrapperException(kCreateDirectoryFailedCode, {{"directory", folder}});
}

// The path with this system's separator only: archive names carry "\", which the file layer
// turns into "/" before the system sees them, so that is what the path on disk (and in a
// message) is.
std::string WithNativeSeparators(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

struct RootEntry {
    std::string name;
    bool isDirectory = false;
};

bool CollectEntry(Corvalen::File::DirEntry* entry) {
    static_cast<std::vector<RootEntry>*>(entry->userData)
        ->push_back({entry->name, entry->isDirectory != 0});
    return true;
}

// Runs `action` on every entry of the root folder (one level, links not followed) with the
// entry's full path; false when the folder cannot be listed or an action fails, which ends the
// walk. The entries are listed first: renaming while the folder is being read could skip some.
bool Walk(const std::string& root,
          const std::function<bool(const RootEntry&, const std::string& path)>& action) {
    std::vector<RootEntry> entries;
    // A root that is not there holds nothing to act on (an archive that gave no entry).
    if (Corvalen::File::GetFileType(root.c_str()) == Corvalen::File::FILE_TYPE_NONE)
        return true;
    if (!Corvalen::File::ProcessDirFast(root.c_str(), &entries, &CollectEntry, 1))
        return false;
    const std::string folder = AppendSeparator(root);
    for (const RootEntry& entry : entries) {
        if (!action(entry, folder + entry.name))
            return false;
    }
    return true;
}

// The entries of `root` ending in ".trash" whose own name is free again go back there: what a
// failed renaming moved aside is the user's agent as it was.
void RestoreTrash(const std::string& root) {
    Walk(root, [](const RootEntry& entry, const std::string& path) {
        if (!HasExtension(entry.name.c_str(), kTrashExtension))
            return true;
        const std::string original = path.substr(0, path.size() - (sizeof(kTrashExtension) - 1));
        if (Corvalen::File::GetFileType(original.c_str()) == Corvalen::File::FILE_TYPE_NONE)
            Corvalen::File::Move(path.c_str(), original.c_str());
        return true;
    });
}

bool MoveConflictToTrash(const RootEntry&, const std::string& path) {
    const std::string temporary = path + kTemporaryExtension;
    if (Corvalen::File::GetFileType(temporary.c_str()) == Corvalen::File::FILE_TYPE_NONE)
        return true;
    return Corvalen::File::Move(path.c_str(), (path + kTrashExtension).c_str());
}

bool RenameTemporaryEntry(const RootEntry& entry, const std::string& path) {
    if (!HasExtension(entry.name.c_str(), kTemporaryExtension))
        return true;
    const std::string final = path.substr(0, path.size() - (sizeof(kTemporaryExtension) - 1));
    return Corvalen::File::Move(path.c_str(), final.c_str());
}

}  // namespace

Extractor::Extractor(std::string root, HZARCHIVE archive, QuitQuery quitRequested)
    : root(std::move(root)), archive(archive), quitRequested(std::move(quitRequested)) {}

Extractor::~Extractor() = default;

std::string Extractor::MakeTemporaryPath(const std::string& relativePath) const {
    const size_t separator = relativePath.find_first_of("/\\");
    std::string path = AppendSeparator(root);
    if (separator == std::string::npos) {
        path += relativePath + kTemporaryExtension;
    } else {
        path += relativePath.substr(0, separator) + kTemporaryExtension +
                relativePath.substr(separator);
    }
    if (path.size() > kPathLimit)
        path.resize(kPathLimit);
    return WithNativeSeparators(std::move(path));
}

void Extractor::CreateParentDirectory(const std::string& fullPath) {
    const size_t separator = fullPath.find_last_of("/\\");
    std::string folder =
        separator == std::string::npos ? std::string() : fullPath.substr(0, separator + 1);
    if (folder.size() > kPathLimit)
        folder.resize(kPathLimit);
    if (folder.empty() || MakeFolder(folder))
        return;
    const bool outOfSpace = Corvalen::File::IsOutOfSpace();
    OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
        << "Failed to create parent directory. fullPath=" << fullPath << " directory=" << folder;
    ThrowDirectoryError(folder, outOfSpace);
}

bool Extractor::OpenArchiveEnumerator(const std::string& subPath,
                                      Corvalen::Kovex::ScopedEnumerator& out) {
    if (!subPath.empty()) {
        HZARCHIVE view = 0;
        const bool opened =
            ZFileOpenArchiveView(archive, subPath.c_str(), kSubPathViewPriority, &view);
        // The view replaces the archive it was opened on: a view opened by an earlier sub-path
        // is ours to close, the caller's archive is closed as the view takes its place.
        if (ownedView.get() == archive)
            ownedView.Reset();
        else
            ZFileCloseArchive(archive);
        archive = opened ? view : 0;
        ownedView.Reset(archive);
    }
    if (archive == 0 || !ZFileOpenArchiveEnumerator(archive, "", kEnumerateEverything, out.out()))
        return false;
    if (!namePattern.empty())
        ZFileSetArchiveEnumeratorPattern(out.get(), namePattern.c_str());
    return true;
}

ExtractResult Extractor::ExtractArchive(const std::string& subPath) {
    DeleteByExtension(root, kTemporaryExtension);
    DeleteByExtension(root, kTrashExtension);

    bool complete = false;
    try {
        Corvalen::Kovex::ScopedEnumerator enumerator;
        if (!OpenArchiveEnumerator(subPath, enumerator)) {
            OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                << "Failed to open enumerator subpath for " << subPath;
            throw BootstrapperException(kEnumerateArchiveFailedCode);
        }
        complete = ExtractFiles(enumerator.get());
    } catch (const BootstrapperException&) {
        // What was written of a failed extraction is of no use to anybody: it goes as the
        // failure is reported, not at the next run (which may never come).
        DeleteByExtension(root, kTemporaryExtension);
        throw;
    }
    if (!complete)
        return ExtractResult::kStopped;

    if (verifyBeforeRename) {
        Corvalen::Kovex::ScopedEnumerator verifier;
        const bool verified =
            OpenArchiveEnumerator("", verifier) && VerifyFiles(verifier.get(), true);
        verifier.Reset();
        if (QuitRequested())
            return ExtractResult::kStopped;
        if (!verified) {
            DeleteByExtension(root, kTemporaryExtension);
            return ExtractResult::kNotVerified;
        }
    }

    for (int attempt = 0; !QuitRequested(); ++attempt) {
        try {
            RenameTemporaryFiles(root);
        } catch (const BootstrapperException&) {
            if (attempt + 1 >= kRenameAttempts) {
                // The entries moved aside go back where nothing new took their place, and the
                // new ones that did not get there go.
                RestoreTrash(root);
                DeleteByExtension(root, kTemporaryExtension);
                DeleteByExtension(root, kTrashExtension);
                throw;
            }
            Corvalen::Thread::Sleep(kRenameRetryMs);
            continue;
        }
        if (attempt > 0) {
            ReportErrorString(kErrorInvisible,
                              "Retry rename temporary files succeeded after failing", "");
        }
        return ExtractResult::kInPlace;
    }
    return ExtractResult::kStopped;
}

bool Extractor::ExtractFiles(Corvalen::Kovex::Enumerator* enumerator) {
    char name[kNameCapacity];
    for (;;) {
        if (QuitRequested())
            return false;
        name[0] = '\0';
        const int result = ZFileArchiveEnumeratorNext(enumerator, name, kNameCapacity);
        switch (result) {
            case Corvalen::Kovex::kEnumEnd:
                return true;
            case Corvalen::Kovex::kEnumFile:
                OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG) << "Extracting file: " << name;
                ExtractFile(name);
                break;
            case Corvalen::Kovex::kEnumDirectory:
                OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG) << "Creating directory: " << name;
                CreateTemporaryDirectory(name);
                break;
            case Corvalen::Kovex::kEnumEndIncomplete:
            case Corvalen::Kovex::kEnumDeletedName:
            case kEnumUnusedResult:
            case Corvalen::Kovex::kEnumTooLong:
                OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                    << "An error occurred while enumerating archive. result=" << result;
                ReportErrorString(kErrorInvisible,
                                  "Enumerate Archive Failure: " + std::to_string(result), "");
                throw BootstrapperException(kExtractFailedCode);
            default:
                break;
        }
    }
}

std::string Extractor::ResolveEntry(const std::string& name) const {
    char path[kPathLimit + 1];
    if (!HasEmptyComponent(name) &&
        Corvalen::File::ResolveInside(root.c_str(), name.c_str(), path, sizeof(path)))
        return path;
    OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
        << "Archive entry leaves the destination folder. name=" << name << " root=" << root;
    ReportErrorString(kErrorInvisible, "Archive Entry Outside Destination", name);
    throw BootstrapperException(kExtractFailedCode);
}

void Extractor::ExtractFile(const std::string& name) {
    ResolveEntry(name);
    const std::string temporary = MakeTemporaryPath(name);

    void* content = nullptr;
    uint32_t size = 0;
    if (!ZFileLoadFile(archive, name.c_str(), &content, &size, 0, 0)) {
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Tried to extract file from archive, but failed. file=" << name;
        ReportBootstrapperError(kErrorInvisible, kReadArchiveFileFailedCode, name);
        throw BootstrapperException(kReadArchiveFileFailedCode);
    }
    struct Unload {
        void* content;
        ~Unload() { ZFileUnloadFile(content); }
    } unload{content};
    // Closed before the loaded bytes are given back.
    Corvalen::Kovex::ScopedFile file;

    CreateParentDirectory(temporary);
    // Unknown free space is no reason to stop: the write itself tells when the volume is full.
    const std::optional<int64_t> free = QueryFreeSpace(temporary);
    if (free && *free < static_cast<int64_t>(size)) {
        ReportBootstrapperError(kErrorInvisible, kDiskFullCode, std::to_string(size));
        throw BootstrapperException(kDiskFullCode);
    }
    Corvalen::File::ClearFailure();
    if (!ZFileCreateFile(0, temporary.c_str(), size, kDiskFileCreateFlags, file.out())) {
        // Asked before anything else can change the thread's last error.
        if (Corvalen::File::IsOutOfSpace())
            ThrowDiskFull(temporary);
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Failed to create file on disk during extraction: " << temporary;
        ReportBootstrapperError(kErrorInvisible, kCreateFileFailedCode, temporary);
        throw BootstrapperException(kCreateFileFailedCode, {{"file", temporary}});
    }
    Corvalen::File::ClearFailure();
    if (!ZFileWriteFile(file.get(), content, size)) {
        if (Corvalen::File::IsOutOfSpace())
            ThrowDiskFull(temporary);
        ReportBootstrapperError(kErrorInvisible, kWriteFileFailedCode, temporary);
        throw BootstrapperException(kWriteFileFailedCode, {{"file", temporary}});
    }
    // The agent is shared by the machine's users: its modes are given, not left to the mask.
    chmod(temporary.c_str(), IsBundleProgram(name) ? kSharedProgramMode : kSharedFileMode);
    ++filesExtracted;
}

void Extractor::CreateTemporaryDirectory(const std::string& relativePath) {
    ResolveEntry(relativePath);
    const std::string temporary = MakeTemporaryPath(relativePath);
    if (MakeFolder(temporary))
        return;
    const bool outOfSpace = Corvalen::File::IsOutOfSpace();
    OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
        << "Failed to create temporary directory. relativePath=" << relativePath
        << " tempPath=" << temporary;
    ThrowDirectoryError(temporary, outOfSpace);
}

void Extractor::RenameTemporaryFiles(const std::string& root) {
    Corvalen::File::ClearFailure();
    if (!Walk(root, &MoveConflictToTrash)) {
        const bool outOfSpace = Corvalen::File::IsOutOfSpace();
        ReportErrorString(kErrorInvisible, "Rename Conflicting Files Failure", root);
        if (outOfSpace)
            ThrowDiskFull(root);
        throw BootstrapperException(kRenameFailedCode);
    }
    Corvalen::File::ClearFailure();
    if (!Walk(root, &RenameTemporaryEntry)) {
        const bool outOfSpace = Corvalen::File::IsOutOfSpace();
        ReportErrorString(kErrorInvisible, "Rename Temp Files Failure", root);
        if (outOfSpace)
            ThrowDiskFull(root);
        throw BootstrapperException(kRenameFailedCode);
    }
    DeleteByExtension(root, kTrashExtension);
}

bool Extractor::DeleteByExtension(const std::string& root, const char* extension) {
    return Walk(root, [extension](const RootEntry& entry, const std::string& path) {
        if (!HasExtension(entry.name.c_str(), extension))
            return true;
        if (entry.isDirectory)
            return Corvalen::File::DeleteDirectoryTree(path.c_str(), true);
        return Corvalen::File::Delete(path.c_str());
    });
}

bool Extractor::VerifyArchive(const std::string& subPath) {
    Corvalen::Kovex::ScopedEnumerator enumerator;
    return OpenArchiveEnumerator(subPath, enumerator) && VerifyFiles(enumerator.get(), false);
}

std::string Extractor::DiskPathOf(const std::string& name, bool temporary) const {
    char path[kPathLimit + 1];
    if (HasEmptyComponent(name) ||
        !Corvalen::File::ResolveInside(root.c_str(), name.c_str(), path, sizeof(path)))
        return std::string();
    return temporary ? MakeTemporaryPath(name) : std::string(path);
}

bool Extractor::VerifyFiles(Corvalen::Kovex::Enumerator* enumerator, bool temporary) {
    char name[kNameCapacity];
    for (;;) {
        if (QuitRequested())
            return false;
        name[0] = '\0';
        const int result = ZFileArchiveEnumeratorNext(enumerator, name, kNameCapacity);
        switch (result) {
            case Corvalen::Kovex::kEnumEnd:
                return true;
            case Corvalen::Kovex::kEnumFile:
                if (!VerifyFile(name, temporary)) {
                    ReportErrorString(kErrorInvisible, "Verify File failure", name);
                    return false;
                }
                break;
            case Corvalen::Kovex::kEnumDirectory: {
                const std::string path = DiskPathOf(name, temporary);
                if (path.empty() || !Corvalen::File::IsDirectory(path.c_str())) {
                    ReportErrorString(kErrorInvisible, "No Directory Found", name);
                    return false;
                }
                break;
            }
            case Corvalen::Kovex::kEnumEndIncomplete:
            case Corvalen::Kovex::kEnumDeletedName:
            case kEnumUnusedResult:
            case Corvalen::Kovex::kEnumTooLong:
                OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                    << "Error while enumerating archive: " << result;
                return false;
            default:
                break;
        }
    }
}

bool Extractor::VerifyFile(const std::string& name, bool temporary) {
    const std::string diskPath = DiskPathOf(name, temporary);
    if (diskPath.empty())
        return false;
    const char* path = diskPath.c_str();
    uint8_t digest[16] = {};
    uint32_t loadedSize = 0;
    if (Corvalen::File::GetFileType(path) == Corvalen::File::FILE_TYPE_FILE) {
        void* content = nullptr;
        if (ZFileLoadFile(0, path, &content, &loadedSize, 0, kDiskFileLoadFlags)) {
            Corvalen::Hash::MD5Buffer(digest, content, static_cast<int32_t>(loadedSize));
            ZFileUnloadFile(content);
        }
    }
    static const uint8_t kZero[16] = {};
    if (std::memcmp(digest, kZero, sizeof digest) == 0)
        return false;

    Corvalen::Kovex::ScopedFile file;
    if (ZFileOpenFile(archive, name.c_str(), 0, file.out()) == 0)
        return false;
    uint8_t stored[16] = {};
    return ZFileGetFileSize(file.get()) == static_cast<int64_t>(loadedSize) &&
           ZFileGetFileMD5(file.get(), stored) && std::memcmp(stored, digest, sizeof digest) == 0;
}

}  // namespace Bootstrapper
