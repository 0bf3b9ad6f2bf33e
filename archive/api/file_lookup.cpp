// Finding files: in one archive, down the chain of open archives, and as loose files on disk
// (see archive_files.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/open/archive_open.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/hash/md5.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

// A caller that passes its own pathBuffer to GetFileBlockEntry must provide at least this many
// bytes, because the path helpers write up to this size without asking.
constexpr uint32_t kPathCapacity = 1024;

// Carries one lookup from archive to archive along the chain. A rejected candidate sets index back
// to -1, so that the next archive looks the name up afresh.
struct LookupState {
    // An unprefixed name leads to the same disk path for each directory archive, so one failed try
    // is enough for the whole lookup.
    bool looseSearchDone = false;
    ArchiveContext* found = nullptr;  // no use of its own: the caller adds one
    int32_t index = -1;
    char* path = nullptr;  // kPathCapacity bytes
};

bool IsRegularFile(const char* path) {
    return File::GetFileType(path) == File::FILE_TYPE_FILE;
}

// The path a name stands for on disk: itself when absolute, else joined to the base path.
void LoosePathOf(const char* name, char* out) {
    if (File::GetRootLength(name) != 0)
        String::Copy(out, name, kPathCapacity);
    else
        ResolveArchivePath(name, out);
}

// Here kLookupInArchive means "go on to the tables", not a hit. The other results end the search
// of this archive.
int LookupLooseInArchive(ArchiveContext* context, const char* fullName, bool prefixed,
                         uint32_t flags, LookupState* state) {
    if (!context->IsDirectoryArchive()) {
        // An ordinary archive is given a disk check only for a prefixed name. For an unprefixed
        // one, GetFileBlockEntry has made its own disk check before the search began.
        if (!((flags & kFindLooseByName) && prefixed))
            return kLookupInArchive;
        LoosePathOf(fullName, state->path);
        return IsRegularFile(state->path) ? kLookupOnDisk : kLookupInArchive;
    }
    if (state->looseSearchDone && !prefixed)
        return kLookupNotFound;
    LoosePathOf(fullName, state->path);
    if (IsRegularFile(state->path)) {
        state->found = context;
        return kLookupInDirectory;
    }
    if (!prefixed)
        state->looseSearchDone = true;
    return kLookupNotFound;
}

// Turns the name into a block index, then accepts or rejects the entry at that index. With a null
// name the index stays -1 and nothing is found. On a hit, state->found carries no use, so the
// caller must add one while it still holds the archive.
int LookupInArchive(ArchiveContext* context, const char* name, const uint8_t* digest,
                    int64_t expectedSize, uint32_t flags, LookupState* state) {
    // Unless kFindAnyArchive is set, an archive with no open references or with a search exclusion
    // is passed over as if it did not have the file.
    if (!(flags & kFindAnyArchive) &&
        (context->openRefCount.load() <= 0 || context->searchExclusionCount >= 1))
        return kLookupNotFound;
    if (name != nullptr && state->index < 0) {
        char fullName[kPathCapacity];
        const bool prefixed =
            CopyPrefixedName(context->viewSubPath.c_str(), name, fullName, sizeof fullName);
        const int loose = LookupLooseInArchive(context, fullName, prefixed, flags, state);
        if (loose != kLookupInArchive)
            return loose;
        // A view is searched through its parent's tables, under the prefixed name. From here on
        // context, and so state->found, is the parent, while GetFileBlockEntry still reports the
        // handle it searched.
        if (context->IsView()) {
            context = GetArchivePtr(context->parent, false);
            if (context == nullptr)
                return kLookupNotFound;
        }
        InitializeTables(context);
        // The hash table is used whenever it has slots; the HET serves only archives without one.
        // InitializeTables has to run before either is looked at.
        if (context->hashEntries.empty() && context->het != nullptr) {
            const int64_t index = FindHetEntry(context, fullName);
            if (index >= 0 && index <= INT32_MAX)
                state->index = static_cast<int32_t>(index);
        } else {
            // FindHashEntry returns a slot, not a block index; the block index is read from that
            // slot.
            const int32_t slot = FindHashEntry(context, fullName, true);
            if (slot >= 0)
                state->index = static_cast<int32_t>(
                    context->hashEntries[static_cast<size_t>(slot)].blockIndex);
        }
    }
    // This also catches a slot whose block index points past the table: index 5 with 3 entries is
    // dropped.
    if (state->index < 0 || static_cast<uint32_t>(state->index) >= BlockEntryCount(context)) {
        state->index = -1;
        return kLookupNotFound;
    }
    BlockEntry entry;
    GetBlockEntry(&entry, context, static_cast<uint32_t>(state->index));
    // A zero digest and a negative expected size each switch off their test. The size is compared
    // with the stored size, not with the unpacked one.
    if ((!Hash::MD5DigestIsZero(digest) && std::memcmp(digest, entry.md5, sizeof entry.md5) != 0) ||
        !(entry.flags & kBlockExists) || (expectedSize >= 0 && expectedSize != entry.storedSize)) {
        state->index = -1;
        return kLookupNotFound;
    }
    state->found = context;
    // A delete marker is a result of its own rather than "not found", so it stops the chain and
    // hides the same name in archives further down.
    return (entry.flags & kBlockDeleteMarker) ? kLookupDeleted : kLookupInArchive;
}

// The open archives in lookup order (descending handles).
uint32_t SortedArchives(HZARCHIVE* handles) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        // The handle is loaded once, so the value tested is the value kept. An archive may still
        // close after this snapshot, which is why the search skips handles that no longer resolve.
        const HZARCHIVE handle = GetArchiveSlot(i)->handle.load();
        if (handle != 0)
            handles[count++] = handle;
    }
    std::sort(handles, handles + count, std::greater<HZARCHIVE>());
    return count;
}

}  // namespace

// The index is not checked against the BET here, so callers compare it with BlockEntryCount first.
// The plain block table wins whenever it has entries.
void GetBlockEntry(BlockEntry* out, ArchiveContext* context, uint32_t index) {
    if (!context->blockEntries.empty() || context->bet == nullptr) {
        *out = context->blockEntries.Get(index);
        return;
    }
    // Decoded from the BET, with the columns the open flags keep.
    const BetTable* bet = BetOf(context);
    BetReadEntry(bet, index, out);
    const uint32_t flags = context->openFlags;
    // A column may be missing or shorter than the table; the field then keeps what BetReadEntry
    // left in it.
    if ((flags & kOpenKeepCRC32Column) && index < bet->crcs.size())
        out->crc32 = bet->crcs[index];
    if ((flags & kOpenKeepMD5Column) && index < bet->md5s.size())
        std::memcpy(out->md5, bet->md5s[index].data(), 16);
    if ((flags & kOpenKeepTimeColumn) && index < bet->times.size())
        out->fileTime = bet->times[index];
    // The bits are packed with the highest first: index 10 is in byte 1, shifted right by 5.
    if ((flags & kOpenKeepDeltaColumn) && index / 8 < bet->delta.size())
        out->deltaFlag = (bet->delta[index / 8] >> (7 - index % 8)) & 1;
}

void SetBlockEntry(ArchiveContext* context, uint32_t index, const BlockEntry& entry) {
    context->blockEntries.Set(index, entry);
}

// The lookup behind the public calls: disk first if the flags ask for it, then one archive or the
// chain. When the result is kLookupInArchive, kLookupInDirectory or kLookupDeleted, *outContext
// holds a use that the caller must release. For kLookupOnDisk the outputs stay cleared and the
// answer is the path in pathBuffer.
int GetFileBlockEntry(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                      HZARCHIVE* outHandle, ArchiveContext** outContext, int32_t* outIndex,
                      char* pathBuffer, int64_t expectedStoredSize) {
    if (outHandle != nullptr)
        *outHandle = 0;
    if (outContext != nullptr)
        *outContext = nullptr;
    if (outIndex != nullptr)
        *outIndex = -1;
    ArchiveContext* given = nullptr;
    // Handle 0 is valid and stands for the open archives as a whole; only a nonzero handle that
    // does not resolve is an error.
    if (archive != 0) {
        given = GetArchivePtr(archive, true);
        if (given == nullptr) {
            PushArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return kLookupNotFound;
        }
    }
    // A writable archive stays locked for the whole search, so its tables cannot change between
    // finding an index and reading the entry.
    std::unique_lock<Lock::Mutex> writeLock;
    if (given != nullptr && (given->openFlags & kOpenWritable))
        writeLock = std::unique_lock<Lock::Mutex>(given->lock);

    char localPath[kPathCapacity];
    LookupState state;
    state.path = pathBuffer != nullptr ? pathBuffer : localPath;
    state.path[0] = '\0';
    int result = kLookupNotFound;

    if (flags & (kFindLooseByName | kFindLooseByLeaf)) {
        // The disk has its turn here, so directory archives need not repeat it for an unprefixed
        // name.
        state.looseSearchDone = true;
        if (flags & kFindLooseByLeaf) {
            MakeLooseFilePath(name, state.path);
            if (IsRegularFile(state.path))
                result = kLookupOnDisk;
        } else {
            LoosePathOf(name != nullptr ? name : "", state.path);
            if (IsRegularFile(state.path))
                result = kLookupOnDisk;
        }
    }

    HZARCHIVE searched = archive;
    if (!(flags & kFindLooseOnly) && result != kLookupOnDisk) {
        if ((flags & kFindChain) || archive == 0) {
            HZARCHIVE handles[kArchiveSlotCount];
            const uint32_t count = SortedArchives(handles);
            uint32_t first = 0;
            if (flags & kFindChain) {
                // The chain starts at the given archive and goes on to lower handles: with 30, 20
                // and 10 open, a search from 20 tries 20 and then 10. A handle that is not in the
                // list leaves first at count, so no archive is searched.
                first = count;
                for (uint32_t i = 0; i < count; ++i) {
                    if (handles[i] == archive) {
                        first = i;
                        break;
                    }
                }
            }
            ArchiveLock scoped(0);
            for (uint32_t i = first; i < count; ++i) {
                scoped.Reset(handles[i]);
                if (scoped.context() == nullptr)
                    continue;
                result = LookupInArchive(scoped.context(), name, digest, expectedStoredSize, flags,
                                         &state);
                if (result != kLookupNotFound) {
                    searched = handles[i];
                    break;
                }
            }
            if (result != kLookupNotFound && state.found != nullptr)
                AddArchiveUse(state.found);  // before the scoped use goes
        } else {
            result = LookupInArchive(given, name, digest, expectedStoredSize, flags, &state);
            // The use taken on entry is dropped at the end, and for a view the context found is
            // the parent, so the result needs a use of its own.
            if (result != kLookupNotFound && state.found != nullptr)
                AddArchiveUse(state.found);
        }
        if (result == kLookupInArchive || result == kLookupInDirectory ||
            result == kLookupDeleted) {
            if (outHandle != nullptr)
                *outHandle = searched;
            // The use either passes to the caller or is dropped here; a caller that gives no
            // outContext has nothing to release.
            if (outContext != nullptr)
                *outContext = state.found;
            else if (state.found != nullptr)
                ReleaseArchivePtr(state.found);
            if (result == kLookupInArchive && outIndex != nullptr)
                *outIndex = state.index;
        } else if (state.found != nullptr) {
            ReleaseArchivePtr(state.found);
        }
    }

    writeLock = {};  // unlocked before the release, which may destroy the context
    if (given != nullptr)
        ReleaseArchivePtr(given);
    return result;
}

// The result points into the given string and lives only as long as it does. "a/b.txt" gives
// "b.txt", and "a/" gives an empty string.
const char* GetLastPathComponent(const char* path) {
    if (path == nullptr)
        return "";
    const char* last = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            last = p + 1;
    }
    return last;
}

void MakeLooseFilePath(const char* name, char* out) {
    ResolveArchivePath(GetLastPathComponent(name), out);
}

// No separator is inserted, so the prefix must bring its own: "data\" and "a.txt" make
// "data\a.txt". The return value tells whether there was a prefix, even when there is no buffer to
// fill.
bool CopyPrefixedName(const char* prefix, const char* name, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0)
        return prefix != nullptr && prefix[0] != '\0';
    String::Copy(buffer, prefix != nullptr ? prefix : "", size);
    String::Append(buffer, name != nullptr ? name : "", size);
    return prefix != nullptr && prefix[0] != '\0';
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

// A deletion marker is reported as not found, though *outHandle then still names the archive that
// holds it; go by the result.
int ZFileFindFile(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                  HZARCHIVE* outHandle, int32_t* outIndex, int64_t expectedStoredSize) {
    const int result = GetFileBlockEntry(archive, name, digest, flags, outHandle, nullptr, outIndex,
                                         nullptr, expectedStoredSize);
    return result == kLookupDeleted ? kLookupNotFound : result;
}

int ZFileFindFile(HZARCHIVE archive, const char* name, uint32_t flags, HZARCHIVE* outHandle) {
    return ZFileFindFile(archive, name, nullptr, flags, outHandle, nullptr, -1);
}

// Succeeds only for a file inside an archive; loose files, directory archives and deletion markers
// give false. On success a non-null outContext receives a use that the caller must release.
bool ZFileFindFileEntry(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                        HZARCHIVE* outHandle, ArchiveContext** outContext, BlockEntry* entry) {
    ArchiveContext* context = nullptr;
    int32_t index = -1;
    const int result =
        GetFileBlockEntry(archive, name, digest, flags, outHandle, &context, &index, nullptr, -1);
    if (result == kLookupInArchive) {
        // The entry is read while the context is still in use, before the release below.
        if (entry != nullptr)
            GetBlockEntry(entry, context, static_cast<uint32_t>(index));
        if (outContext != nullptr)
            *outContext = context;
        else
            ReleaseArchivePtr(context);
        return true;
    }
    // A directory archive or a deletion marker also hands back a context with a use, which is
    // dropped here.
    if (context != nullptr)
        ReleaseArchivePtr(context);
    if (outContext != nullptr)
        *outContext = nullptr;
    return false;
}

// True only if the marker is the first match; a live entry found earlier in the chain hides it.
bool ZFileHasDeletionMarker(HZARCHIVE archive, const char* name, uint32_t flags) {
    return GetFileBlockEntry(archive, name, nullptr, flags, nullptr, nullptr, nullptr, nullptr,
                             -1) == kLookupDeleted;
}

bool ZFileRanksAbove(const char* nameA, const char* nameB) {
    ArchiveContext* a = nullptr;
    ArchiveContext* b = nullptr;
    const int foundA = GetFileBlockEntry(0, nameA, nullptr, 0, nullptr, &a, nullptr, nullptr, -1);
    const int foundB = GetFileBlockEntry(0, nameB, nullptr, 0, nullptr, &b, nullptr, nullptr, -1);
    bool above;
    // A name that is not in an archive does not rank above anything, so two missing names give
    // false both ways round.
    if (foundA != kLookupInArchive) {
        above = false;
    } else if (foundB != kLookupInArchive) {
        above = true;
    } else {
        // Priority fills the upper 32 bits and sequence breaks ties: priority 2 with sequence 1
        // gives 8589934593 and beats priority 1 with sequence 9, which gives 4294967305.
        const auto rank = [](const ArchiveContext* c) {
            return static_cast<int64_t>(c->priority) * (int64_t{1} << 32) + c->sequence;
        };
        above = rank(a) > rank(b);
    }
    if (a != nullptr)
        ReleaseArchivePtr(a);
    if (b != nullptr)
        ReleaseArchivePtr(b);
    return above;
}
