/*
 * Takes an open archive through its first change and edits its entries in memory until the close
 * hook writes the tables back. The hook doubles as the mark that an archive is already changing,
 * so it is set last, once the journal is written and the header start is zeroed. A removal keeps
 * the name list, the hash slot, the block entry and the append position in step. The public
 * functions look a name up, work under the archive's lock where tables are restructured, and give
 * back the use of the archive that the lookup handed them. For a file that is open, the record's
 * own entry and the archive's table entry are both updated.
 */
#include "archive/write/archive_changes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/journal/write_journal.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_space.h"
#include "archive/write/table_writing.h"
#include "core/file/file_api.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::RecordOf;

constexpr uint32_t kDeletionMarkerFlags = kBlockExists | kBlockDeleteMarker;

// Names compare as the hash does: without regard to ASCII case, '/' the same as '\'.
bool SameName(const char* a, const char* b) {
    // A null name equals only another null name; neither is ever dereferenced.
    if (a == nullptr || b == nullptr)
        return a == b;
    for (;; ++a, ++b) {
        // Only the ASCII letters a to z are raised, so bytes of other alphabets must match
        // exactly. "Two/A.txt" and "two\a.TXT" compare equal.
        auto fold = [](char c) {
            if (c >= 'a' && c <= 'z')
                return static_cast<char>(c - 'a' + 'A');
            return c == '/' ? '\\' : c;
        };
        if (fold(*a) != fold(*b))
            return false;
        // Reached only when both characters are equal, so a zero here means that both names end
        // together.
        if (*a == '\0')
            return true;
    }
}

// The index is signed and negative for a record without an entry, so the sign is tested before the
// cast; otherwise -1 would turn into a huge unsigned index.
bool ValidEntryIndex(const IOFileRecord* record) {
    return record->archive != nullptr && record->entryIndex >= 0 &&
           static_cast<size_t>(record->entryIndex) < record->archive->blockEntries.size();
}

bool ZeroHeaderStart(ArchiveContext* context) {
    static const uint8_t kZeros[8] = {};
    System_Kovex::IORequest request{};
    request.op = System_Kovex::IO_OP_WRITE;
    request.file = RecordOf(context->stream);
    request.buffer = const_cast<uint8_t*>(kZeros);
    request.offset = 0;
    request.count = sizeof kZeros;
    // The operation reports the bytes it wrote in count, so a short write counts as a failure too.
    return request.file != nullptr && System_Kovex::RunFileOperation(&request) &&
           request.count == sizeof kZeros;
}

}  // namespace

bool PrepareArchiveForChanges(ArchiveContext* context) {
    if (context == nullptr || !(context->openFlags & kOpenWritable))
        return false;
    // No stream means a directory archive, which has no tables to prepare. A close hook means an
    // earlier call went all the way through.
    if (context->stream == nullptr || context->closeHook != nullptr)
        return true;
    // Loading comes first because the checks after it read what it loads. Block entries that are
    // empty beside a BET table mean the entries exist only in that table, which cannot be changed
    // here.
    if (!InitializeTables(context) || context->header.hashCount == 0 ||
        (context->blockEntries.empty() && context->bet != nullptr))
        return false;
    // The journal must be on disk before the first byte of the archive is overwritten, which
    // happens in ZeroHeaderStart below.
    if (!WriteArchiveJournal(context))
        return false;
    context->changeFloor = JournalTailStart(context);  // the journal holds the bytes above it
    InitAppendPosition(context, context->header.headerSize);
    // Taken before the internal files are removed, because RemoveFileEntry edits this list.
    AcquireNameList(context);
    if (!ZeroHeaderStart(context)) {
        ReleaseNameList(context);
        DeleteArchiveJournal(ZFileGetFileName(context->stream));
        // Puts back the fields set above, under the lock that RemoveFileEntry also takes for them.
        // The close hook is still unset, so a later call starts the preparation from the
        // beginning.
        std::lock_guard<Lock::Mutex> guard(context->spaceLock);
        context->changeFloor = 0;
        context->appendPosition = -1;
        context->freeSpaceMap.clear();
        return false;
    }
    // The results are ignored because an archive need not hold all three files. This touches the
    // tables in memory, not the stored bytes.
    for (const char* name : {kAttributesFileName, kSignatureFileName, kListFileName})
        RemoveFileEntry(context, name);
    context->closeHook = &WriteArchiveChanges;
    return true;
}

bool RemoveFileEntry(ArchiveContext* context, const char* name, int32_t slot) {
    if (slot < 0)
        slot = FindHashEntry(context, name, true);
    if (slot < 0 || static_cast<size_t>(slot) >= context->hashEntries.size())
        return false;
    HashEntry& hashed = context->hashEntries[static_cast<size_t>(slot)];
    const uint32_t index = hashed.blockIndex;
    if (index >= context->blockEntries.size())
        return false;
    auto& names = context->nameList;
    // Walking from the back lets a match be overwritten by the last element: that element has been
    // checked already, so nothing is skipped. The order of the list is not kept.
    for (size_t i = names.size(); i-- > 0;) {
        if (SameName(names[i].name, name)) {
            names[i] = names.back();
            names.pop_back();
        }
    }
    // Probing wraps round: in a table of 4 slots the one after slot 3 is slot 0. An empty slot
    // ends a search, so the removed slot may become empty only when the next one is; otherwise
    // names further along the chain could no longer be found.
    const size_t next = (static_cast<size_t>(slot) + 1) % context->hashEntries.size();
    hashed.blockIndex =
        context->hashEntries[next].blockIndex == kHashSlotEmpty ? kHashSlotEmpty : kHashSlotDeleted;
    BlockEntry entry;
    GetBlockEntry(&entry, context, index);
    entry.flags &= ~kBlockExists;
    bool freedBelowFloor = false;
    {
        std::lock_guard<Lock::Mutex> guard(context->spaceLock);
        // The room includes the MD5 digests stored with the data, so it can be larger than the
        // stored size.
        const int64_t room = StoredSizeWithDigests(entry.storedSize, context->header.rawChunkSize);
        // Example: with the floor at 5000 and the append position at 6100, an entry at 6000 with a
        // room of 100 moves the append position back to 6000. Below the floor it stays put, since
        // the bytes there belong to the archive as it was before the change.
        if (entry.position >= context->changeFloor &&
            entry.position + room == context->appendPosition)
            context->appendPosition = entry.position;
        // The room now lies behind the append position, so the entry must not keep a size: it
        // would be counted as free room a second time.
        if (entry.position == context->appendPosition) {
            entry.storedSize = 0;
            entry.fileSize = 0;
        } else if (entry.position >= 0 && entry.position < context->changeFloor && room > 0) {
            freedBelowFloor = true;  // the archive as it was still needs these bytes
        }
    }
    SetBlockEntry(context, index, entry);
    if (freedBelowFloor)
        context->blockEntries.MarkFreedInChange(index);
    return true;
}

uint32_t FindEntryByMD5(ArchiveContext* context, const uint8_t* digest, int32_t start) {
    // The index is built here when needed, so the search below does not depend on an earlier call.
    BuildContentIndex(context);
    Md5Key key;
    std::memcpy(key.data(), digest, key.size());
    auto range = context->contentIndex.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // The first hit is the lowest index as long as entries with equal digests are held in
        // ascending order. The -1 is tested apart because as an unsigned number it would exceed
        // every index.
        if (start == -1 || it->second >= static_cast<uint32_t>(start))
            return it->second;
    }
    return 0xFFFFFFFF;
}

bool SetFileSignature(const char* name, const uint8_t* signature) {
    ArchiveContext* found = nullptr;
    int32_t index = -1;
    HZARCHIVE handle = 0;
    const int result = GetFileBlockEntry(0, name, nullptr, 0, &handle, &found, &index, nullptr, -1);
    if (result != kLookupInArchive) {
        PushArchiveError(0, "%s - GetFileBlockEntry returns %d", "SetFileSignature", result);
        // The lookup can hand out an archive even when the result is not a table entry, and its
        // use has to be given back on this path as well.
        if (found != nullptr)
            ReleaseArchivePtr(found);
        return false;
    }
    {
        // The signature and the pending mark change under one lock. The block ends that lock
        // before the use of the archive is given back.
        ArchiveLock lock(found->handle);
        SetSignatureEntry(&found->signatureMap, name, signature);
        SetEntryVerifyPending(found, static_cast<uint32_t>(index), true);
    }
    ReleaseArchivePtr(found);
    return true;
}

// The position is left out: the target's bytes lie where the target archive placed them, whatever
// the source's position is.
void CopyEntryFields(IOFileRecord* to, const IOFileRecord* from) {
    BlockEntry& entry = to->blockEntry;
    const BlockEntry& given = from->blockEntry;
    entry.storedSize = given.storedSize;
    entry.fileSize = given.fileSize;
    entry.flags = given.flags;
    entry.fileTime = given.fileTime;
    entry.crc32 = given.crc32;
    std::memcpy(entry.md5, given.md5, sizeof entry.md5);
    entry.verifyPending = given.verifyPending;
    entry.deltaFlag = given.deltaFlag;
    if (ValidEntryIndex(to))
        SetBlockEntry(to->archive, static_cast<uint32_t>(to->entryIndex), entry);
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

int ZFileDeleteFile(HZARCHIVE archive, const char* name, uint32_t flags) {
    if ((flags & kFindLooseByLeaf) || (archive == 0 && !(flags & kFindLooseOnly))) {
        ZFileSetLastError(ZFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    HZARCHIVE handle = 0;
    ArchiveContext* context = nullptr;
    int32_t index = -1;
    char path[kArchiveNameCapacity] = {};
    const int found =
        GetFileBlockEntry(archive, name, nullptr, flags, &handle, &context, &index, path, -1);
    int result = 0;
    if (found == kLookupNotFound || found == kLookupDeleted || found > kLookupDeleted) {
        ZFileSetLastError(ZFILE_ERROR_FILE_NOT_FOUND);
    } else if (found == kLookupInDirectory || found == kLookupOnDisk) {
        if (Corvalen::File::Delete(path))
            result = 2;
        else
            ZFileSetLastError(ZFILE_ERROR_FILE_IO_ERROR);
    } else {
        std::lock_guard<Corvalen::Lock::Mutex> guard(context->lock);
        char fullName[kArchiveNameCapacity];
        Corvalen::String::Copy(fullName, name != nullptr ? name : "", sizeof fullName);
        // A handle other than the context's own means the name was found through a view, so the
        // view's sub path is put in front to get the name as the tables hold it.
        if (ArchiveContext* through =
                handle != context->handle ? GetArchivePtr(handle, true) : nullptr) {
            CopyPrefixedName(through->viewSubPath.c_str(), name, fullName, sizeof fullName);
            ReleaseArchivePtr(through);
        }
        const bool prepared = PrepareArchiveForChanges(context);
        // An archive opened removable goes on even though it could not be prepared. The file then
        // leaves the tables in memory, and without a close hook nothing is written back.
        if (!prepared && !(context->openFlags & kOpenRemovable))
            ZFileSetLastError(ZFILE_ERROR_FILE_IO_ERROR);
        else if (!RemoveFileEntry(context, fullName))
            ZFileSetLastError(ZFILE_ERROR_FILE_IO_ERROR);
        else
            result = 1;
    }
    // The lock guard ended with its block, so the archive is unlocked by the time its use is given
    // back.
    if (context != nullptr)
        ReleaseArchivePtr(context);
    return result;
}

bool ZFileMarkFileDeleted(HZARCHIVE archive, const char* name) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    const bool directory = context->IsDirectoryArchive();
    // The use was needed just to ask for the kind of archive; creating the file below works from
    // the handle.
    ReleaseArchivePtr(context);
    if (directory)
        return false;
    HZFILE file = nullptr;
    if (!ZFileCreateFile(archive, name, 0, 0, &file))
        return false;
    IOFileRecord* record = RecordOf(file);
    record->blockEntry.flags |= kDeletionMarkerFlags;
    if (ValidEntryIndex(record))
        SetBlockEntry(record->archive, static_cast<uint32_t>(record->entryIndex),
                      record->blockEntry);
    ZFileCloseFile(file);
    return true;
}

bool ZFileSetFileTime(HZFILE file, uint64_t time) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr || record->archive == nullptr)
        return false;
    // Preparing sets the close hook that writes the tables back, which is how the new time gets to
    // the disk.
    PrepareArchiveForChanges(record->archive);
    record->blockEntry.fileTime = time;
    if (ValidEntryIndex(record))
        SetBlockEntry(record->archive, static_cast<uint32_t>(record->entryIndex),
                      record->blockEntry);
    return true;
}

bool ZFileGetFileTime(HZFILE file, uint64_t* time) {
    const IOFileRecord* record = RecordOf(file);
    // Zero stands for "no time", so a missing record and an entry whose time was never set give
    // the same answer.
    const uint64_t value = record != nullptr ? record->blockEntry.fileTime : 0;
    if (time != nullptr)
        *time = value;
    return value != 0;
}

void ZFileCopyEntryFields(HZFILE target, HZFILE source) {
    IOFileRecord* to = RecordOf(target);
    const IOFileRecord* from = RecordOf(source);
    if (to == nullptr || from == nullptr || to->archive == nullptr)
        return;
    CopyEntryFields(to, from);
}

void ZFileClearVerifyMarks() {
    VisitOpenArchives([](ArchiveContext* context) {
        if (!context->IsView()) {
            std::lock_guard<Corvalen::Lock::Mutex> guard(context->lock);
            // Tables may not be loaded yet, and the count below is read from them. It is the
            // smaller of the two counts: with 10 in the header and 7 entries loaded, indices 0 to
            // 6 are visited.
            InitializeTables(context);
            const uint32_t count = std::min(context->header.blockCount, BlockEntryCount(context));
            for (uint32_t index = 0; index < count; ++index)
                SetEntryVerifyPending(context, index, false);
        }
        return false;
    });
}

void ZFileSetFileArchiveHandle(HZFILE file, HZARCHIVE handle) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr || record->archiveHandle == handle)
        return;
    // The record's close gives back a use of a handle other than its archive's own, so one is
    // taken here for the new handle and the old one's is given back.
    const HZARCHIVE own = record->archive != nullptr ? record->archive->handle : 0;
    // The new use is taken before anything changes, so a handle that is no longer valid leaves the
    // record as it was. Moving a file from view handle 7 to view handle 8 adds a use to 8 and then
    // drops one from 7; moving it to its own archive's handle only drops the one from 7.
    if (handle != 0 && handle != own && GetArchivePtr(handle, true) == nullptr)
        return;
    const HZARCHIVE old = record->archiveHandle;
    record->archiveHandle = handle;
    if (old != 0 && old != own) {
        // The lookup with false takes no use of its own, so this release gives back the one the
        // record held.
        if (ArchiveContext* previous = GetArchivePtr(old, false))
            ReleaseArchivePtr(previous);
    }
}

bool ZFileHasSignature(const char* name) {
    ArchiveContext* found = nullptr;
    int32_t index = -1;
    const int result = GetFileBlockEntry(0, name, nullptr, 0, nullptr, &found, &index, nullptr, -1);
    bool pending = false;
    // The index is meaningful for this result alone; any other leaves the answer at false.
    if (result == kLookupInArchive)
        pending = GetEntryVerifyPending(found, static_cast<uint32_t>(index));
    if (found != nullptr)
        ReleaseArchivePtr(found);
    return pending;
}
