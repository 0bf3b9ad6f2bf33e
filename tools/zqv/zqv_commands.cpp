/*
 * Turns a command line into one operation on an archive: Run parses the words and calls a command
 * function, which returns the exit status and writes results to out and errors to err. Disk paths
 * are first made absolute, and the file names given to Add, Remove and Rename are put in backslash
 * form. List, Extract and Verify collect the names with Walk before they look at a file. Add,
 * Remove and Rename open the archive writable and have their changes written by CloseChanged; Add
 * and Rename call Abandon when a step fails, while Remove keeps what succeeded.
 */
#include "tools/zqv/zqv_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <vector>

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/file_properties.h"
#include "archive/api/scoped_handles.h"
#include "archive/open/archive_context.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_changes.h"
#include "archive/write/archive_copy.h"
#include "archive/write/archive_create.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/file/path_forms.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"

namespace Zqv {
namespace {

namespace Kovex = Corvalen::Kovex;

// Exit statuses. kFailed also covers a run that did part of its work, such as an extraction with
// one refused name; kUsage also covers an archive that does not open or a path with no absolute
// form.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr uint32_t kPathCapacity = 4096;

// A name as it may be printed: bytes outside printable ASCII as \xHH, so a hostile name cannot
// drive the terminal.
std::string Printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        // The backslash is printable and passes unchanged, so docs\a.txt stays readable; byte 0x1B
        // comes out as \x1B.
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string NewestMessage() {
    const Corvalen::Error::ErrorEntry* head = Corvalen::Error::GetErrorChain();
    return head != nullptr && head->message != nullptr ? head->message : "";
}

// Every name, files and the folders they imply, in block order.
constexpr int32_t kWalkFlags =
    Kovex::kEnumRecursive | Kovex::kEnumFiles | Kovex::kEnumDirectories | Kovex::kEnumBlockOrder;

// Run parses these forms by hand, so a change to a command or option has to be made in both
// places.
constexpr const char kUsageText[] =
    "usage: zqv create <archive> [--sector-size=N] [--version=1|3] [--chunk-md5=N]\n"
    "                  [--compress-tables]\n"
    "       zqv add <archive> <path> [name] [--stored]\n"
    "       zqv remove <archive> <name>...\n"
    "       zqv rename <archive> <old> <new>\n"
    "       zqv list <archive> [pattern]\n"
    "       zqv extract <archive> <folder> [pattern]\n"
    "       zqv verify <archive>\n"
    "       zqv --help\n";

constexpr uint32_t kReplace = Kovex::kFindLooseByName;  // create: replace a file of that name
constexpr uint32_t kZCompSectors = 0x200;
constexpr uint32_t kStoredFormBits =
    Kovex::kBlockCompressionMask | Kovex::kBlockEncryptionMask | Kovex::kBlockSingleUnit;

// A name as the archive keeps it: "\" between its parts.
std::string ArchiveName(std::string name) {
    // Converted before the strip below, so a leading slash goes too: /docs/a.txt becomes
    // \docs\a.txt and then docs\a.txt. A name of separators alone ends up empty, which AddFile
    // refuses.
    for (char& c : name) {
        if (c == '/')
            c = '\\';
    }
    while (!name.empty() && name.front() == '\\')
        name.erase(name.begin());
    return name;
}

// `path` made absolute against the working directory, as the user means it (the engine would
// join a relative name it cannot find to its own base path instead); "" (reported) when it has
// no absolute form that fits.
std::string AbsoluteFromWorkingDirectory(const std::string& path, std::ostream& err) {
    std::vector<char> absolute(kPathCapacity);
    // The length test refuses a result that reaches the end of the buffer, since it could have
    // been cut: of 4096 bytes at most 4094 characters are accepted.
    if (path.empty() ||
        !Corvalen::File::GetAbsolutePath(path.c_str(), absolute.data(),
                                         static_cast<int32_t>(absolute.size()), false) ||
        std::strlen(absolute.data()) + 1 >= absolute.size()) {
        err << "zqv: cannot make " << path << " an absolute path\n";
        return "";
    }
    std::string result = absolute.data();
    // NoLinkOnTheWay takes the folder's length as the place of the next separator, so /tmp/out/
    // must become /tmp/out. The size test keeps the root folder / itself.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

// Opens the archive at `path` for the length of a command; false (reported) when it does not
// open or names a folder (which the engine would open as a folder of loose files).
bool OpenGivenArchive(const std::string& path, Kovex::ScopedArchive* archive, std::ostream& err,
                      uint32_t flags = Kovex::kOpenLoadTables) {
    const std::string absolute = AbsoluteFromWorkingDirectory(path, err);
    if (absolute.empty())
        return false;
    if (Corvalen::File::GetFileType(absolute.c_str()) == Corvalen::File::FILE_TYPE_DIRECTORY) {
        err << "zqv: cannot open " << path << ": it is a folder, not an archive\n";
        return false;
    }
    if (!ZFileOpenArchive(absolute.c_str(), 0, flags, archive->out())) {
        err << "zqv: cannot open " << path << ": error " << ZFileGetLastError() << " ("
            << NewestMessage() << ")\n";
        return false;
    }
    return true;
}

struct Walked {
    std::string name;
    bool directory;
};

// Every name below the root in block order (files and the folders they imply), filtered by the
// pattern. *complete is false when the list file leaves files unnamed.
bool Walk(HZARCHIVE archive, const std::string& pattern, std::vector<Walked>* names, bool* complete,
          std::ostream& err) {
    Kovex::Enumerator* enumerator = nullptr;
    if (!ZFileOpenArchiveEnumerator(archive, "", kWalkFlags, &enumerator)) {
        err << "zqv: cannot list the archive: error " << ZFileGetLastError() << "\n";
        return false;
    }
    ZFileSetArchiveEnumeratorPattern(enumerator, pattern.c_str());
    std::vector<char> buffer(kPathCapacity);
    int code;
    // Each turn overwrites buffer, so the name is copied into the list. Any code other than file
    // or directory ends the loop, and the code kept from the last call tells why.
    while ((code = ZFileArchiveEnumeratorNext(enumerator, buffer.data(), kPathCapacity)) ==
               Kovex::kEnumFile ||
           code == Kovex::kEnumDirectory)
        names->push_back({buffer.data(), code == Kovex::kEnumDirectory});
    ZFileCloseArchiveEnumerator(enumerator);
    *complete = code == Kovex::kEnumEnd;
    // Too long is the one ending of the loop that returns false. An incomplete list file only
    // clears *complete and still returns true, so callers work on the names they have and then
    // report kFailed.
    if (code == Kovex::kEnumTooLong) {
        err << "zqv: a name is too long to list\n";
        return false;
    }
    if (!*complete)
        err << "zqv: the list file does not name every file of the archive\n";
    return true;
}

// The name's path below `folder`, or "" (reported) when the name would leave it.
std::string PathInside(const std::string& folder, const std::string& name, std::ostream& err) {
    std::vector<char> path(kPathCapacity);
    // The name comes from the archive and may hold parts such as "..", so it is resolved against
    // the folder rather than simply joined to it.
    if (!Corvalen::File::ResolveInside(folder.c_str(), name.c_str(), path.data(),
                                       static_cast<int32_t>(path.size()))) {
        err << "zqv: refused " << Printable(name) << ": it leaves the folder\n";
        return "";
    }
    return path.data();
}

// No existing entry between `folder` and `path` is a symbolic link (one planted there could
// lead a write out of the folder).
bool NoLinkOnTheWay(const std::string& folder, const std::string& path) {
    // For folder /out and path /out/a/b.txt this looks at /out, then at /out/a; the lstat after
    // the loop looks at /out/a/b.txt itself. The folder counts too, so one that is itself a link
    // is refused.
    for (size_t at = folder.size(); at != std::string::npos && at <= path.size();
         at = path.find('/', at + 1)) {
        struct stat info {};
        const std::string part = path.substr(0, at);
        // lstat describes the link itself, where stat would follow it. A part that does not exist
        // yet makes the call fail and counts as no link.
        if (::lstat(part.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
        if (at == path.size())
            break;
    }
    struct stat info {};
    return !(::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
}

// Copies the archive file to `path` in pieces; false (reported) on any failure.
bool CopyOut(HZARCHIVE archive, const std::string& name, const std::string& path,
             std::vector<uint8_t>* piece, std::ostream& err) {
    Kovex::ScopedFile in;
    if (ZFileOpenFile(archive, name.c_str(), 0, in.out()) == 0) {
        err << "zqv: cannot open " << Printable(name) << ": error " << ZFileGetLastError() << "\n";
        return false;
    }
    const int64_t size = ZFileGetFileSize(in.get());
    Kovex::ScopedFile out;
    // The cast would turn a negative size into a huge one, so size is tested first; such a file is
    // reported as one that cannot be created.
    bool copied =
        size >= 0 && ZFileCreateFile(0, path.c_str(), static_cast<uint32_t>(size),
                                     Kovex::kFindLooseByName | Kovex::kFindLooseByLeaf, out.out());
    if (!copied)
        err << "zqv: cannot create " << path << "\n";
    // With a piece of 100 bytes, a file of 250 goes in steps of 100, 100 and 50. An empty file
    // skips the loop and counts as copied once it is created.
    int64_t left = size;
    while (copied && left > 0) {
        const uint32_t wanted = left < static_cast<int64_t>(piece->size())
                                    ? static_cast<uint32_t>(left)
                                    : static_cast<uint32_t>(piece->size());
        uint32_t count = 0;
        // A short read counts as a failure: the request never exceeds what is left, so fewer bytes
        // mean that the data ended early or could not be read.
        copied = ZFileReadFile(in.get(), piece->data(), wanted, &count) && count == wanted &&
                 ZFileWriteFile(out.get(), piece->data(), count);
        left -= wanted;
        if (!copied)
            err << "zqv: cannot copy " << Printable(name) << "\n";
    }
    return copied;
}

// What "(attributes)" keeps for a file: its MD5 (all zero: none) and, when the archive has the
// column, its CRC-32.
struct Kept {
    uint8_t md5[16] = {};
    bool hasCrc32 = false;
    uint32_t crc32 = 0;
};

bool FindKept(HZARCHIVE archive, const std::string& name, Kept* kept) {
    Kovex::ArchiveContext* context = nullptr;
    Kovex::BlockEntry entry{};
    if (!ZFileFindFileEntry(archive, name.c_str(), nullptr, 0, nullptr, &context, &entry))
        return false;
    std::memcpy(kept->md5, entry.md5, sizeof kept->md5);
    // Read before the release below, since context must not be used after it. Bit 0 of
    // attributesPresent tells whether the CRC-32 column exists; without it the crc32 value says
    // nothing.
    kept->hasCrc32 = (context->attributesPresent & 1) != 0;
    kept->crc32 = entry.crc32;
    Kovex::ReleaseArchivePtr(context);
    return true;
}

bool IsZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// Closes a changed archive: the change is written then. False (reported) when that failed.
bool CloseChanged(Kovex::ScopedArchive* archive, const std::string& path, std::ostream& err) {
    // release() takes the handle out of the wrapper, so its destructor does not close it a second
    // time. Closing here rather than in the destructor is what lets a failed write reach the exit
    // status.
    if (ZFileCloseArchive(archive->release()))
        return true;
    err << "zqv: cannot write the changes to " << path << ": the archive is left as it was\n";
    return false;
}

// Gives up a change: nothing of it is written, and the archive is put back as it was at once
// (from its journal), so no later read finds the change pending.
void Abandon(Kovex::ScopedArchive* archive, const std::string& path) {
    ZFileCloseArchiveNoCommit(archive->release());
    Kovex::ScopedArchive restored;
    std::ostringstream ignored;
    OpenGivenArchive(path, &restored, ignored, Kovex::kOpenWritable);
}

// Copies the disk file at `path` into the archive as `name`.
bool AddFile(HZARCHIVE archive, const std::string& path, const std::string& name, bool stored,
             std::ostream& out, std::ostream& err) {
    Kovex::ScopedFile source;
    if (ZFileOpenFile(0, path.c_str(), Kovex::kFindLooseByName | Kovex::kFindLooseOnly,
                      source.out()) == 0) {
        err << "zqv: cannot open " << path << "\n";
        return false;
    }
    const int64_t size = ZFileGetFileSize(source.get());
    // With --stored the sector compression bit is left out. kReplace is set in both cases, so a
    // file the archive already holds under this name gives way to the new one.
    const uint32_t flags = (stored ? 0u : kZCompSectors) | kReplace;
    if (name.empty() || !ZFileCopyFileSlow(source.get(), archive, name.c_str(), flags, 0)) {
        err << "zqv: cannot add " << path << " as " << Printable(name) << ": error "
            << ZFileGetLastError() << "\n";
        return false;
    }
    out << "added " << Printable(name) << " (" << size << " bytes)\n";
    return true;
}

}  // namespace

int Create(const std::string& archivePath, const CreateOptions& options, std::ostream& out,
           std::ostream& err) {
    const std::string absolute = AbsoluteFromWorkingDirectory(archivePath, err);
    if (absolute.empty())
        return kUsage;
    // Anything at this path stops the command, a folder as well as a file, so create never
    // overwrites.
    if (Corvalen::File::GetFileType(absolute.c_str()) != Corvalen::File::FILE_TYPE_NONE) {
        err << "zqv: " << archivePath << " exists already\n";
        return kFailed;
    }
    Kovex::ArchiveSettings settings;
    settings.sectorSize = options.sectorSize;
    settings.wantVersion3 = options.version == 3;
    settings.rawChunkSize = options.chunkMD5;
    settings.compressTables = options.compressTables;
    HZARCHIVE handle = 0;
    if (!ZFileCreateArchiveBasic(absolute.c_str(), 0, 0, &handle, &settings)) {
        err << "zqv: cannot create " << archivePath << ": error " << ZFileGetLastError() << "\n";
        return kFailed;
    }
    // From here the wrapper owns the handle; CloseChanged then closes it at once, so the success
    // line is printed only after the write succeeded.
    Kovex::ScopedArchive archive(handle);
    if (!CloseChanged(&archive, archivePath, err))
        return kFailed;
    out << "created " << archivePath << "\n";
    return kDone;
}

int Add(const std::string& archivePath, const std::string& path, const std::string& name,
        bool stored, std::ostream& out, std::ostream& err) {
    // The source is checked and listed before the archive is opened, so a wrong path cannot leave
    // a change to undo.
    const std::string source = AbsoluteFromWorkingDirectory(path, err);
    if (source.empty())
        return kUsage;
    namespace fs = std::filesystem;
    std::error_code error;
    // What to add: the file itself, or every regular file below the folder, in name order.
    std::vector<std::pair<std::string, std::string>> files;  // disk path, archive name
    if (fs::is_directory(source, error)) {
        // For a folder the name is a prefix: photos added as pics turns photos/2020/x.jpg into
        // pics\2020\x.jpg. Without a name it is 2020\x.jpg, and the folder's own name is not kept.
        const std::string prefix = name.empty() ? "" : ArchiveName(name) + "\\";
        // Both the start and each step take an error_code, so a folder that cannot be read ends
        // the loop instead of throwing, and is reported after it. Links to folders are not
        // followed by default.
        for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_regular_file(error))
                files.emplace_back(it->path().string(),
                                   prefix + ArchiveName(fs::relative(it->path(), source).string()));
        }
        // The order in which the file system lists entries is not specified; sorting by archive
        // name makes the same folder give the same order each time.
        std::sort(files.begin(), files.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        if (error) {
            err << "zqv: cannot list " << path << "\n";
            return kFailed;
        }
    } else if (fs::is_regular_file(source, error)) {
        files.emplace_back(source,
                           ArchiveName(name.empty() ? fs::path(source).filename().string() : name));
    } else {
        err << "zqv: " << path << " is neither a file nor a folder\n";
        return kFailed;
    }
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err,
                          Kovex::kOpenLoadTables | Kovex::kOpenWritable))
        return kUsage;
    bool added = true;
    // AddFile stands first so that it runs even after an earlier failure: each bad file is then
    // reported in one run. A folder without files gives an empty list, and the command succeeds
    // without adding anything.
    for (const auto& [disk, archived] : files)
        added = AddFile(archive.get(), disk, archived, stored, out, err) && added;
    if (!added) {
        // Nothing of a failed add is kept.
        Abandon(&archive, archivePath);
        err << "zqv: nothing was added\n";
        return kFailed;
    }
    return CloseChanged(&archive, archivePath, err) ? kDone : kFailed;
}

int Remove(const std::string& archivePath, const std::vector<std::string>& names, std::ostream& out,
           std::ostream& err) {
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err,
                          Kovex::kOpenLoadTables | Kovex::kOpenWritable))
        return kUsage;
    // A missing name does not undo the others: for a, x and b with no x in the archive, both a and
    // b are removed and the status is kFailed.
    int status = kDone;
    for (const std::string& given : names) {
        const std::string name = ArchiveName(given);
        if (ZFileDeleteFile(archive.get(), name.c_str(), 0) == 1) {
            out << "removed " << Printable(name) << "\n";
        } else {
            err << "zqv: no file " << Printable(name) << " in " << archivePath << "\n";
            status = kFailed;
        }
    }
    return CloseChanged(&archive, archivePath, err) ? status : kFailed;
}

int Rename(const std::string& archivePath, const std::string& from, const std::string& to,
           std::ostream& out, std::ostream& err) {
    const std::string oldName = ArchiveName(from);
    const std::string newName = ArchiveName(to);
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err,
                          Kovex::kOpenLoadTables | Kovex::kOpenWritable))
        return kUsage;
    // Checked before any change, as the copy below must not meet a file of the new name. Renaming
    // a file to its own name ends here too.
    if (ZFileFindFile(archive.get(), newName.c_str(), 0, nullptr) != 0) {
        err << "zqv: " << Printable(newName) << " exists already\n";
        return kFailed;
    }
    bool renamed = false;
    {
        // This block closes source before the old name is deleted and the archive is closed or
        // given up.
        Kovex::ScopedFile source;
        if (ZFileOpenFile(archive.get(), oldName.c_str(), 0, source.out()) != 1) {
            err << "zqv: no file " << Printable(oldName) << " in " << archivePath << "\n";
            return kFailed;
        }
        // As it is stored when that can be (the bytes moved unchanged), else read and written
        // again in the same form (a key that depends on the name needs that).
        const uint32_t form = ZFileGetFileFlags(source.get()) & kStoredFormBits;
        renamed = ZFileCopyFileRaw(source.get(), archive.get(), newName.c_str(), 0, 0) ||
                  ZFileCopyFileSlow(source.get(), archive.get(), newName.c_str(), form, 0);
    }
    // Deletes only once the copy exists; otherwise the data would be lost. If the deletion fails,
    // Abandon drops the new copy as well, so a failed rename does not leave both names.
    renamed = renamed && ZFileDeleteFile(archive.get(), oldName.c_str(), 0) == 1;
    if (!renamed) {
        Abandon(&archive, archivePath);
        err << "zqv: cannot rename " << Printable(oldName) << "\n";
        return kFailed;
    }
    if (!CloseChanged(&archive, archivePath, err))
        return kFailed;
    out << "renamed " << Printable(oldName) << " to " << Printable(newName) << "\n";
    return kDone;
}

int List(const std::string& archivePath, const std::string& pattern, std::ostream& out,
         std::ostream& err) {
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err))
        return kUsage;
    std::vector<Walked> names;
    bool complete = false;
    if (!Walk(archive.get(), pattern, &names, &complete, err))
        return kFailed;
    for (const Walked& walked : names) {
        // A folder is implied by the names below it and has no entry of its own to show.
        if (walked.directory)
            continue;
        Kovex::BlockEntry entry{};
        if (!ZFileFindFileEntry(archive.get(), walked.name.c_str(), nullptr, 0, nullptr, nullptr,
                                &entry))
            continue;
        // Size and stored size take 12 columns, or more when needed; at the longest, 20 characters
        // each, the text has 51 characters and fits with its ending zero.
        char line[64];
        std::snprintf(line, sizeof line, "%12lld %12lld %08x ",
                      static_cast<long long>(entry.fileSize),
                      static_cast<long long>(entry.storedSize), entry.flags);
        out << line << Printable(walked.name) << "\n";
    }
    return complete ? kDone : kFailed;
}

int Extract(const std::string& archivePath, const std::string& folder, const std::string& pattern,
            std::ostream& out, std::ostream& err) {
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err))
        return kUsage;
    // Created, checked for links and written below one and the same absolute path.
    const std::string root = AbsoluteFromWorkingDirectory(folder, err);
    if (root.empty())
        return kUsage;
    // The archive was opened first, so a wrong archive path does not leave an empty folder behind.
    if (!Corvalen::File::CreateDirectory(root.c_str(), true)) {
        err << "zqv: cannot create " << folder << "\n";
        return kFailed;
    }
    std::vector<Walked> names;
    bool complete = false;
    if (!Walk(archive.get(), pattern, &names, &complete, err))
        return kFailed;
    std::vector<uint8_t> piece(kCopyPiece);
    // Names missing from the list file fail the command from the start, but the named files are
    // still extracted.
    int status = complete ? kDone : kFailed;
    size_t files = 0;
    for (const Walked& walked : names) {
        const std::string path = PathInside(root, walked.name, err);
        if (path.empty()) {
            status = kFailed;
            continue;
        }
        // Comes before both uses of path below, because creating a folder through a link would
        // lead outside just as writing a file would.
        if (!NoLinkOnTheWay(root, path)) {
            err << "zqv: refused " << Printable(walked.name) << ": a link lies on its way\n";
            status = kFailed;
            continue;
        }
        if (walked.directory) {
            if (!Corvalen::File::CreateDirectory(path.c_str(), true)) {
                err << "zqv: cannot create " << path << "\n";
                status = kFailed;
            }
            continue;
        }
        if (CopyOut(archive.get(), walked.name, path, &piece, err))
            ++files;
        else
            status = kFailed;
    }
    out << files << " files extracted\n";
    return status;
}

int Verify(const std::string& archivePath, std::ostream& out, std::ostream& err) {
    Kovex::ScopedArchive archive;
    if (!OpenGivenArchive(archivePath, &archive, err))
        return kUsage;
    std::vector<Walked> names;
    bool complete = false;
    if (!Walk(archive.get(), "", &names, &complete, err))
        return kFailed;
    std::vector<uint8_t> piece(kCopyPiece);
    size_t good = 0;
    size_t bad = 0;
    for (const Walked& walked : names) {
        if (walked.directory)
            continue;
        const std::string shown = Printable(walked.name);
        Kept kept;
        Kovex::ScopedFile file;
        if (!FindKept(archive.get(), walked.name, &kept) ||
            ZFileOpenFile(archive.get(), walked.name.c_str(), 0, file.out()) == 0) {
            out << "UNREADABLE " << shown << "\n";
            ++bad;
            continue;
        }
        Corvalen::Hash::MD5Context md5;
        Corvalen::Hash::MD5Init(&md5);
        uint32_t crc32 = 0;
        int64_t left = ZFileGetFileSize(file.get());
        // A negative size skips the loop and ends as UNREADABLE; a size of 0 skips it too, and the
        // sums of empty data are compared.
        bool read = left >= 0;
        while (read && left > 0) {
            const uint32_t wanted = left < static_cast<int64_t>(piece.size())
                                        ? static_cast<uint32_t>(left)
                                        : static_cast<uint32_t>(piece.size());
            uint32_t count = 0;
            read = ZFileReadFile(file.get(), piece.data(), wanted, &count) && count == wanted;
            Corvalen::Hash::MD5Update(&md5, piece.data(), count);
            crc32 = Corvalen::Hash::Crc32(piece.data(), count, crc32);
            left -= count;
        }
        file.Reset();
        uint8_t digest[16];
        Corvalen::Hash::MD5Final(&md5, digest);
        // The order matters: after a failed read the sums cover only part of the data, so a
        // mismatch would mean nothing. A file with no MD5 and no CRC-32 kept is OK as soon as it
        // reads to its end.
        const char* verdict = nullptr;
        if (!read)
            verdict = "UNREADABLE ";
        else if (!IsZero(kept.md5, sizeof kept.md5) && std::memcmp(kept.md5, digest, 16) != 0)
            verdict = "BAD MD5 ";
        else if (kept.hasCrc32 && kept.crc32 != crc32)
            verdict = "BAD CRC32 ";
        if (verdict != nullptr) {
            out << verdict << shown << "\n";
            ++bad;
        } else {
            out << "OK " << shown << "\n";
            ++good;
        }
    }
    out << good << " good, " << bad << " bad\n";
    // All named files may be good and the command still fails: 10 good, 0 bad with an incomplete
    // list file gives kFailed.
    return bad == 0 && complete ? kDone : kFailed;
}

// Each command is taken only with a fitting number of arguments and returns at once; what falls
// through to the end is reported as a wrong count or an unknown command.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) {
        err << kUsageText;
        return kUsage;
    }
    const std::string& command = arguments[0];
    const size_t count = arguments.size();
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsageText;
        return kDone;
    }
    if (command == "create" && count >= 2) {
        CreateOptions options;
        for (size_t i = 2; i < count; ++i) {
            const std::string& option = arguments[i];
            const size_t equals = option.find('=');
            const std::string key = option.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
            char* end = nullptr;
            const unsigned long number = std::strtoul(value.c_str(), &end, 10);
            // Digits must run to the end of the value: 4096 leaves end at the closing zero, while
            // 4096k stops at the k and is refused.
            const bool numeric = !value.empty() && end != nullptr && *end == '\0';
            if (key == "--compress-tables" && equals == std::string::npos) {
                options.compressTables = true;
            } else if (key == "--sector-size" && numeric) {
                options.sectorSize = static_cast<uint32_t>(number);
            } else if (key == "--version" && (value == "1" || value == "3")) {
                options.version = static_cast<uint16_t>(number);
            } else if (key == "--chunk-md5" && numeric && number <= 0x7FFFFFFF) {
                // The limit in the test is the largest int32_t, so this cast keeps the value.
                options.chunkMD5 = static_cast<int32_t>(number);
            } else {
                err << "zqv: unknown option " << Printable(option) << " for create\n" << kUsageText;
                return kUsage;
            }
        }
        return Create(arguments[1], options, out, err);
    }
    if (command == "add" && count >= 3) {
        std::vector<std::string> plain;
        bool stored = false;
        // --stored may stand anywhere after the command, and the other arguments keep their order.
        // With "add x.zqv --stored" there are three words but only one plain one, so it falls
        // through to the message about the count.
        for (size_t i = 1; i < count; ++i) {
            if (arguments[i] == "--stored")
                stored = true;
            else
                plain.push_back(arguments[i]);
        }
        if (plain.size() == 2 || plain.size() == 3)
            return Add(plain[0], plain[1], plain.size() == 3 ? plain[2] : "", stored, out, err);
    }
    if (command == "remove" && count >= 3)
        return Remove(arguments[1], {arguments.begin() + 2, arguments.end()}, out, err);
    if (command == "rename" && count == 4)
        return Rename(arguments[1], arguments[2], arguments[3], out, err);
    if (command == "list" && count >= 2 && count <= 3)
        return List(arguments[1], count == 3 ? arguments[2] : "", out, err);
    if (command == "extract" && count >= 3 && count <= 4)
        return Extract(arguments[1], arguments[2], count == 4 ? arguments[3] : "", out, err);
    if (command == "verify" && count == 2)
        return Verify(arguments[1], out, err);
    if (command == "list" || command == "extract" || command == "verify" || command == "create" ||
        command == "add" || command == "remove" || command == "rename")
        err << "zqv: wrong number of arguments for " << command << "\n";
    else
        err << "zqv: unknown command " << Printable(command) << "\n";
    err << kUsageText;
    return kUsage;
}

}  // namespace Zqv
