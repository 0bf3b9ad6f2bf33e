// Creating files: on disk, in a directory archive, and inside an archive (see archive_files.h).
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/name_hash.h"
#include "archive/io/archive_file_record.h"
#include "archive/io/io_stack.h"
#include "archive/io/md5_block_layer.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_changes.h"
#include "archive/write/archive_create.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/string/path.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;

constexpr uint32_t kPathCapacity = 1024;
constexpr uint32_t kFileOpenBits = 0x424;  // of the create flags, those the open of the file takes
constexpr uint32_t kDeltaBit = 0x00100000;
constexpr uint32_t kBlockZCompUnits = 0x00000200;  // compressed units with a method byte
constexpr uint32_t kUnplacedSingleUnitBit = 0x04000000;

// Creates the folders of `path` (everything up to its last separator), then the file.
HZFILE CreateOnDisk(const char* path, uint32_t flags) {
    // The cut is made in a copy, so the path itself stays whole for the file: "a/b/c.txt" makes
    // the folder "a/b" and then the file. Both kinds of slash count as separators.
    char folder[kPathCapacity];
    String::Copy(folder, path, sizeof folder);
    char* cut = nullptr;
    for (char* p = folder; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            cut = p;
    }
    // A bare name, or one whose only separator comes first as in "/c.txt", has no folder to make.
    // The result of the folder call is dropped, so a null from CreateLooseFile is the only failure
    // the caller sees.
    if (cut != nullptr && cut != folder) {
        *cut = '\0';
        File::CreateDirectoryEx(folder, true, false);
    }
    return CreateLooseFile(path, flags);
}

// Opens a handle on an entry that InsertFileEntry has already put in the tables. The flags of the
// entry and of the open pick the I/O layers, and write access is added whatever the caller asked
// for.
HZFILE OpenNewArchiveFile(const char* name, ArchiveContext* context, uint32_t openFlags,
                          const BlockEntry& entry, uint32_t index) {
    const uint32_t flags = openFlags | kFileWrite;
    IOFileRecord* record =
        System_Kovex::AllocateArchiveFileRecord(context, context->handle, name, entry, flags);
    if (record == nullptr)
        return nullptr;
    uint32_t mask = 0;
    if (entry.flags & kDeltaBit)
        mask |= System_Kovex::kLayerDelta;
    if (openFlags & kFileLockLayer)
        mask |= System_Kovex::kLayerLock;
    mask |= System_Kovex::kLayerArchiveRead;
    if (!(openFlags & kFileRaw) && (context->checksumFlags & 5))
        mask |= System_Kovex::kLayerAttributes;
    HZFILE file = System_Kovex::OpenArchiveFileRecord(record, System_Kovex::GetIOStack(mask), name,
                                                      &entry, static_cast<int32_t>(index), flags);
    // Digests need a raw chunk size in the header and a file with content. A new entry has a
    // storedSize of 0, so fileSize decides, and a file created with size 0 skips this step. If
    // attaching fails, the handle is released here, since the caller gets only null.
    if (file != nullptr && context->header.rawChunkSize > 0 &&
        (entry.storedSize != 0 || entry.fileSize != 0) &&
        !AttachMd5Validation(file, context->header.rawChunkSize, flags)) {
        System_Kovex::ReleaseFileHandle(file);
        return nullptr;
    }
    return file;
}

// The context must be an archive with a stream and not a view, which ZFileCreateFile sees to. The
// name is checked and room reserved before the new entry goes in, and the entry goes in before the
// file is opened under its index.
bool CreateInArchive(ArchiveContext* context, const char* name, uint32_t size, uint32_t flags,
                     HZFILE* out) {
    if (!PrepareArchiveForChanges(context))
        return false;
    char fullName[kPathCapacity];
    CopyWithBackslashes(fullName, name, sizeof fullName);
    const uint32_t openFlags = flags & kFileOpenBits;
    uint32_t blockFlags = flags & ~kFileOpenBits;
    // On this path kFindLooseByName asks to replace an entry of the same name. It is cleared
    // afterwards so that it does not end up in the stored block flags. Without it, a name already
    // in the hash table makes the call fail.
    if (blockFlags & kFindLooseByName) {
        RemoveFileEntry(context, fullName);
        blockFlags &= ~kFindLooseByName;
    } else if (FindHashEntry(context, fullName, false) >= 0) {
        return false;
    }
    if (!ReserveArchiveSpace(context, size))
        return false;
    BlockEntry entry{};
    entry.position = -1;  // not placed yet
    entry.fileSize = size;
    entry.flags = blockFlags;
    if ((blockFlags & kBlockZCompUnits) && !(blockFlags & kBlockSingleUnit))
        entry.flags |= kUnplacedSingleUnitBit;
    // InsertFileEntry appends to blockEntries, so the present count is the index of the new entry:
    // with 3 entries it is 3.
    const uint32_t index = static_cast<uint32_t>(context->blockEntries.size());
    if (!InsertFileEntry(context, fullName, entry, index))
        return false;
    // Only the handle's copy loses the single-unit flag, when the file is empty or not compressed;
    // the entry in the table keeps it.
    BlockEntry opened = entry;
    if (size == 0 || !(blockFlags & kBlockCompressionMask))
        opened.flags &= ~kBlockSingleUnit;
    *out = OpenNewArchiveFile(fullName, context, openFlags, opened, index);
    if (*out == nullptr) {
        FailArchive(ZFILE_ERROR_FILE_INVALID, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    // The name is listed last, so a file that failed to open is not listed. A null from the pool
    // leaves the name out of the list but does not fail the create.
    if (const char* pooled = context->namePool.Add(fullName))
        context->nameList.push_back({pooled, index});
    return true;
}

}  // namespace

// The test and the addition to reservedSpace happen under one lock, so two callers cannot both
// take the same last bytes.
bool ReserveArchiveSpace(ArchiveContext* context, int64_t size) {
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    int64_t needed = size;
    const uint32_t chunk = context->header.rawChunkSize;
    if (size > 0 && chunk > 0)
        needed = static_cast<int64_t>(SizeWithChunkMD5s(static_cast<uint64_t>(size), chunk));
    if (context->bet != nullptr)
        return false;
    const int64_t limit = context->header.version == 0 ? 0xFFFFFFFFll : 0xFFFFFFFFFFFFll;
    // Room is held back for the tables and names as well as the data. With version 0, 10 block
    // entries, 16 hash slots, 10 names, appendPosition 1000000 and nothing reserved, 4293898303
    // bytes remain. The sum is signed, so an overfull archive gives a negative value and fails the
    // test.
    const int64_t available =
        limit - 65536 - 58 * static_cast<int64_t>(context->blockEntries.size()) -
        16 * static_cast<int64_t>(context->hashEntries.size()) - context->appendPosition -
        context->reservedSpace - 262 * static_cast<int64_t>(context->nameList.size());
    if (available < needed)
        return false;
    context->reservedSpace += needed;
    return true;
}

bool InsertFileEntry(ArchiveContext* context, const char* name, const BlockEntry& entry,
                     uint32_t index) {
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    const uint32_t start = HashName(name, kHashTableOffset);
    const uint64_t pair = HashNamePair(name);
    // The slot count is read inside the lambda, so the second call, after RehashTable, probes the
    // new table. The hashes do not depend on the table size and are computed once.
    const auto place = [&]() -> bool {
        const uint32_t count = static_cast<uint32_t>(context->hashEntries.size());
        if (count == 0)
            return false;
        // Masking works as a remainder only while the slot count is a power of two: a hash of
        // 0x12345 in 0x1000 slots starts at 0x345.
        uint32_t slot = start & (count - 1);
        for (uint32_t probes = 0; probes < count; ++probes) {
            HashEntry& at = context->hashEntries[slot];
            // Deleted slots are reused, and names are not compared, so the caller must have ruled
            // out a duplicate.
            if (at.blockIndex == kHashSlotEmpty || at.blockIndex == kHashSlotDeleted) {
                at = HashEntry{static_cast<uint32_t>(pair),
                               static_cast<uint32_t>(pair >> 32),
                               context->locale,
                               context->platform,
                               0,
                               index};
                if (!context->blockEntries.Append(entry))
                    return false;
                context->header.blockCount = static_cast<uint32_t>(context->blockEntries.size());
                return true;
            }
            slot = slot + 1 == count ? 0 : slot + 1;
        }
        return false;
    };
    if (place())
        return true;
    // Doubling keeps the power of two that the mask needs, with 0x10000 as the floor: 0x1000 slots
    // grow to 0x10000, and 0x10000 to 0x20000.
    const uint32_t count = static_cast<uint32_t>(context->hashEntries.size());
    const uint32_t grown = std::max<uint32_t>(2 * count, 0x10000);
    if (grown > 0xFFFFF)
        std::fprintf(stderr, "ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    if (RehashTable(context, grown) && place())
        return true;
    std::fprintf(stderr, "ZFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

bool ZFileCreateFile(HZARCHIVE archive, const char* name, uint32_t size, uint32_t flags,
                     HZFILE* out) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (name == nullptr || std::strpbrk(name, "\r\n") != nullptr)
        return false;
    ArchiveLock lock(archive);
    char path[kArchiveNameCapacity];
    // This flag sends the file to disk whatever the archive handle is; a relative name is resolved
    // against the base path first.
    if (flags & kFindLooseByLeaf) {
        if (Corvalen::File::GetRootLength(name) != 0)
            Corvalen::String::Copy(path, name, sizeof path);
        else
            ResolveArchivePath(name, path);
        *out = CreateOnDisk(path, flags);
        if (*out == nullptr) {
            ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
            return false;
        }
        return true;
    }
    ArchiveContext* context = lock.context();
    if (context == nullptr)
        return false;
    char fullName[kArchiveNameCapacity];
    if (!context->viewSubPath.empty())
        Corvalen::File::CombinePath(fullName, sizeof fullName, context->viewSubPath.c_str(), name);
    else
        Corvalen::String::Copy(fullName, name, sizeof fullName);
    // The full name is built before this switch because viewSubPath belongs to the view, while the
    // file is created in its parent.
    if (context->IsView()) {
        lock.Reset(context->parent);
        context = lock.context();
        if (context == nullptr)
            return false;
    }
    if (context->stream != nullptr)
        return CreateInArchive(context, fullName, size, flags, out);
    *out = CreateOnDisk(fullName, flags);
    if (*out == nullptr) {
        ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
        return false;
    }
    return true;
}
