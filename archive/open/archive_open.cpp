/*
 * Turns a path, an open file, a folder or part of an open archive into an archive handle. A path
 * goes through loose-file opening and journal restore to the header search, which reads the host
 * file in windows, validates what it finds and fills the context. The order matters: a context
 * claims its slot before it gets a stream, and the search runs on that stream. Handles share
 * reference-counted file records, so a base offset set during an open is seen through the other
 * handles on that record. Two replaceable locality queries are the global state kept here.
 */
#include "archive/open/archive_open.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/format/archive_tables.h"
#include "archive/io/io_stack.h"
#include "archive/journal/write_journal.h"
#include "archive/repair/repair_on_demand.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/string/path.h"
#include "core/string/string_basics.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::HZFILERecord;
using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;
using System_Kovex::RecordOf;

// Also the length of the range asked about in the locality test, so that test covers what the next
// read wants.
constexpr uint32_t kSearchWindow = 4096;
constexpr uint32_t kPathCapacity = 1024;

// The open modes of a loose file: read and write, created when missing and positioned at its
// end; or read only, and it must exist and be a regular file (a named pipe under an archive's
// name is never waited on).
constexpr uint32_t kLooseReadWriteMode = File::FILE_MODE_READ | File::FILE_MODE_WRITE |
                                         File::FILE_MODE_SHARE_READ | File::FILE_MODE_APPEND;
constexpr uint32_t kLooseReadMode = File::FILE_MODE_OPEN_READ_SHARED | File::FILE_MODE_REGULAR_ONLY;
// How ZFileOpenArchive opens its host file: by its path, as a loose file only, and with the open
// flags from kOpenWriteAccess up passed on (OpenLooseFile acts on kFileWrite and
// kFileWriteAccess of these).
constexpr uint32_t kHostFileFlags = kFindLooseByName | kFindLooseOnly;
// Subtracting 1 from a single-bit flag sets the bits below it, and the complement keeps that flag
// and those above. A flag of 0x100, for instance, would give the mask 0xFFFFFF00.
constexpr uint32_t kOpenFlagsPassedToTheHostFile = ~(kOpenWriteAccess - 1);

// Readers load each pointer once into a local and test and call that copy, so a query removed on
// another thread cannot turn null between the test and the call.
std::atomic<RangeLocalityQuery> g_rangeQuery{nullptr};
std::atomic<PatchChainLocalityQuery> g_chainQuery{nullptr};

// Error-chain entries pushed after a point: depths only grow, so an entry is newer than the
// point when its depth is above the head's depth at that point.
int32_t ChainDepth() {
    const Error::ErrorEntry* head = Error::GetErrorChain();
    // -1 lies below depth 0, so when the chain was empty at the starting point even an entry of
    // depth 0 counts as newer.
    return head != nullptr ? head->depth : -1;
}

bool ChainHasSince(int32_t depth, int32_t category, int32_t code, bool anyCode) {
    // The walk goes from the newest entry down and stops at the first old one. With a starting
    // depth of 3 and entries at 5, 4 and 3, it looks at 5 and 4.
    for (const Error::ErrorEntry* e = Error::GetErrorChain(); e != nullptr && e->depth > depth;
         e = e->next) {
        if (e->category == category && (anyCode || e->code == code))
            return true;
    }
    return false;
}

bool ValidPriority(int32_t priority, const char* function, const char* name) {
    // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295 and fails just
    // as 65536 does.
    if (static_cast<uint32_t>(priority) <= kMaxArchivePriority)
        return true;
    FailArchive(ZFILE_ERROR_INVALID_PARAMETER,
                "%s - ZFILE_ERROR_INVALID_PARAMETER - priority %u - %s", function,
                static_cast<uint32_t>(priority), name != nullptr ? name : "");
    return false;
}

// Gives -1 when the size cannot be had. The header search then stops after its first window,
// because any probe position lies beyond such a size.
int64_t StreamSize(IOFileRecord* record) {
    IORequest request{};
    request.op = System_Kovex::IO_OP_GET_SIZE;
    request.file = record;
    return System_Kovex::RunFileOperation(&request) ? request.offset : -1;
}

bool ReadAt(IOFileRecord* record, uint8_t* buffer, int64_t offset, uint32_t wanted, uint32_t* got) {
    IORequest request{};
    request.op = System_Kovex::IO_OP_READ;
    request.file = record;
    request.buffer = buffer;
    request.offset = offset;
    // The count carries the wanted length in and the length read out. A short read is a success,
    // so callers must look at *got, which is left untouched on failure.
    request.count = wanted;
    if (!System_Kovex::RunFileOperation(&request))
        return false;
    *got = std::min(request.count, wanted);
    return true;
}

// [position, position + length) within [0, size]; an absent table (both 0) fits.
bool RangeInside(uint64_t position, uint64_t length, uint64_t size) {
    if (position == 0 && length == 0)
        return true;
    // Subtracting instead of adding keeps a huge length from wrapping. With position 100, size 200
    // and a length 50 short of 2^64, the sum would wrap to 50 and pass, while the 100 bytes left
    // refuse it.
    return position <= size && length <= size - position;
}

// A compressed table (stored bytes fewer than its entries' bytes) must be able to unfold.
bool PlausibleTable(uint64_t stored, uint64_t raw) {
    // The product is needed only when fewer bytes are stored than the entries take. A table with
    // entries but no stored bytes fails, since 0 times the limit is 0.
    return stored >= raw || raw <= stored * kMaxTableExpansion;
}

// The tests a decoded header must pass, `available` being the bytes of the host file from the
// header on. Unsigned 64-bit arithmetic: the table positions have 48 bits and the counts 32, so
// their sums cannot wrap; the full 64-bit fields (hi-block position, archive size, HET and BET)
// are compared with a bound before anything is added to them.
bool HeaderFitsHost(const ArchiveHeader& h, uint64_t available) {
    // The counts are capped before the table sizes are worked out from them. With 4 hash and 3
    // block entries those sizes are 64, 48 and 6 bytes.
    if (h.sectorShift > kMaxSectorShift || h.hashCount > kMaxTableEntries ||
        h.blockCount > kMaxTableEntries)
        return false;
    const uint64_t hashPosition = h.HashTablePosition();
    const uint64_t blockPosition = h.BlockTablePosition();
    const uint64_t hiPosition = h.hiBlockPosition;
    const uint64_t hashBytes = 16 * static_cast<uint64_t>(h.hashCount);
    const uint64_t blockBytes = 16 * static_cast<uint64_t>(h.blockCount);
    const uint64_t hiBytes = 2 * static_cast<uint64_t>(h.blockCount);
    if (hashPosition == 0 || hashPosition > available)
        return false;
    // The stored hash table fills the gap up to the block table, so that gap may be smaller than
    // the full table (compressed) but not larger. A hash table at 208 with 4 entries allows a
    // block table from 208 to 272.
    if (blockPosition < hashPosition || blockPosition > available ||
        blockPosition > hashPosition + hashBytes)
        return false;
    // A hi-block position of 0 means there is no such table, so the test that it follows the block
    // table is left out for it.
    if (hiPosition > available || hiPosition > blockPosition + blockBytes ||
        (hiPosition != 0 && hiPosition < blockPosition) || hiPosition + hiBytes > available)
        return false;

    // Beyond that: the archive within the host file and every table within the archive, as
    // table loading will read them.
    const uint64_t size = h.archiveSize;
    if (size > available)
        return false;
    // As table loading reads it, the block table runs to the hi-block table or else to the
    // archive's end, in every version. (For versions 0 and 1 that end is the smaller of the stored
    // size and the uncompressed table's end, so a compressed table ends where the archive does.)
    const uint64_t blockEnd = hiPosition != 0 ? hiPosition : size;
    if (blockEnd < blockPosition || blockEnd > size || hiPosition + hiBytes > size)
        return false;
    // Stored sizes come from the distances between positions. If 4 hash entries (64 bytes) have a
    // gap of 20, the table counts as compressed and 64 must not exceed 20 times the expansion
    // limit.
    if (!PlausibleTable(blockPosition - hashPosition, hashBytes) ||
        !PlausibleTable(blockEnd - blockPosition, blockBytes))
        return false;
    if (h.version >= 3) {
        // Both sizes are bounded first because the chunk MD5s are then added to them; an unbounded
        // 64-bit size could wrap in that sum and look small.
        if (h.hetTableSize > size || h.betTableSize > size)
            return false;
        const uint64_t het = SizeWithChunkMD5s(h.hetTableSize, h.rawChunkSize);
        const uint64_t bet = SizeWithChunkMD5s(h.betTableSize, h.rawChunkSize);
        if (!RangeInside(h.hetPosition, het, size) || !RangeInside(h.betPosition, bet, size))
            return false;
    }
    return true;
}

// A validated header with the user-data values that held when it was found. They are copied
// because the search may go on and overwrite those in the context. A position of -1 means nothing
// was found.
struct FoundHeader {
    int64_t position = -1;
    ArchiveHeader header{};
    int64_t userDataOffset = 0;
    uint32_t userDataSize = 0;
};

// Turns a validated header into an open archive, whether it was taken at once or kept as the last
// one found. `baseBefore` is the record's base offset during the search, to which found positions
// are relative.
bool AcceptHeader(ArchiveContext* context, uint32_t flags, HZARCHIVE* out, IOFileRecord* record,
                  int64_t baseBefore, const FoundHeader& found) {
    // Refused before the context or the record is changed by this method.
    if (found.header.version >= 4 && (flags & kOpenWritable)) {
        FailArchive(ZFILE_ERROR_OPEN_FAILED, "OpenArchive - Version %u Not Writable - %s",
                    static_cast<uint32_t>(found.header.version), context->fileName);
        return false;
    }
    context->header = found.header;
    context->headerOffset = found.position;
    // Counted like the header position: a header at 512 with an archive size of 1000 ends at 1512.
    context->archiveEnd = found.position + static_cast<int64_t>(found.header.archiveSize);
    context->userDataOffset = found.userDataOffset;
    context->userDataSize = found.userDataSize;
    context->sectorSize = found.header.SectorSize();
    if (flags & kOpenKeepHostSize)
        context->setSizeAtClose = false;
    context->checksumFlags = 5;
    // The arguments are a count and a value, so the list holds one element, 2.
    context->compressionMethods.assign(1, 2);
    context->patchMetadata.loaded = false;
    // The base moves to the header before the tables are loaded and goes back if loading fails. A
    // search base of 1024 and a header found at 512 give 1536.
    record->baseOffset = baseBefore + found.position;
    if ((flags & kOpenLoadTables) && !InitializeTables(context)) {
        record->baseOffset = baseBefore;
        FailArchive(ZFILE_ERROR_INIT_TABLE, "OpenArchive - INIT TABLE ERROR - %s",
                    context->fileName);
        return false;
    }
    if (out != nullptr)
        *out = context->handle;
    // The local-only demand ends with the open. Views copy the context's flags later and so do not
    // inherit it.
    context->openFlags &= ~kOpenRequireLocal;
    return true;
}

}  // namespace

void CopyWithBackslashes(char* destination, const char* source, uint32_t capacity) {
    if (destination == nullptr || capacity == 0)
        return;
    uint32_t i = 0;
    if (source != nullptr) {
        // Stopping at i + 1 keeps room for the terminator: with capacity 4, "a/bc" becomes "a\b".
        // A null source gives an empty string.
        for (; i + 1 < capacity && source[i] != '\0'; ++i)
            destination[i] = source[i] == '/' ? '\\' : source[i];
    }
    destination[i] = '\0';
}

// Both handles lead to one record, so the base offset that an open sets through the archive's
// handle also applies to the caller's.
HZFILE DuplicateFileHandle(HZFILE file) {
    IOFileRecord* record = RecordOf(file);
    return record != nullptr ? System_Kovex::NewFileHandle(record) : nullptr;
}

bool ReopenFile(HZFILE file) {
    IORequest request{};
    request.op = System_Kovex::IO_OP_REOPEN;
    request.file = RecordOf(file);
    return request.file != nullptr && System_Kovex::RunFileOperation(&request);
}

int IsRangeLocal(File::StreamRecord* stream, int64_t offset, int64_t length) {
    RangeLocalityQuery query = g_rangeQuery.load();
    // With no query installed nothing is known to be missing, so the answer is 1 and callers go on
    // to read.
    if (query == nullptr || stream == nullptr)
        return 1;
    return query(stream, offset, length);
}

void SetRangeLocalityQuery(RangeLocalityQuery query) {
    g_rangeQuery.store(query);
}

int IsPatchChainLocal(HZARCHIVE archive, const char* name) {
    PatchChainLocalityQuery query = g_chainQuery.load();
    return query != nullptr ? query(archive, name) : 1;
}

void SetPatchChainLocalityQuery(PatchChainLocalityQuery query) {
    g_chainQuery.store(query);
}

const char* ResolveArchivePath(const char* name, char* out) {
    char joined[kPathCapacity];
    KovexGlobalState* state = GetKovexGlobalState();
    {
        // The base path belongs to the shared options, so the lock is held while it is joined and
        // let go before the path is made absolute.
        OptionsLockGuard guard(state);
        File::CombinePath(joined, sizeof joined, state->options.basePath, name);
    }
    // If no absolute form can be made, the joined path is used as it is, so `out` is filled either
    // way.
    if (!File::GetAbsolutePath(joined, out, kPathCapacity, false))
        String::Copy(out, joined, kPathCapacity);
    return out;
}

// The flags drive two separate results: the mode for the file itself and the mask of layers
// stacked on the disk layer. kFileUncached changes both, so an uncached file does not go without
// the aligned-unit layer.
HZFILE OpenLooseFile(const char* path, uint32_t flags, const char* name) {
    uint32_t mode = (flags & kFileWrite) ? kLooseReadWriteMode : kLooseReadMode;
    if (flags & kFileUncached)
        mode |= File::FILE_MODE_NO_CACHE;
    if (flags & kFileWriteAccess)
        mode |= File::FILE_MODE_SHARE_WRITE;
    uint32_t mask = System_Kovex::kLayerDisk;
    if (flags & kFileUncached)
        mask |= System_Kovex::kLayerAlignUnit | System_Kovex::kLayerHook;
    if (flags & kFileLockLayer)
        mask |= System_Kovex::kLayerLock;
    if (flags & kFileWriteVerify)
        mask |= System_Kovex::kLayerWriteVerify;
    return OpenThroughStack(mask, path, name, mode);
}

// The record is built first and becomes a handle after the open has succeeded, so a failed open
// has just an unshared record to free.
HZFILE OpenThroughStack(uint32_t layers, const char* path, const char* name, uint32_t mode) {
    System_Kovex::IOLayer* stack = System_Kovex::GetIOStack(layers);
    if (stack == nullptr || path == nullptr)
        return nullptr;
    IOFileRecord* record = System_Kovex::AllocateFileRecord(sizeof(IOFileRecord));
    if (record == nullptr)
        return nullptr;
    record->stack = stack;
    IORequest request{};
    request.op = System_Kovex::IO_OP_OPEN;
    request.file = record;
    request.name = name;
    request.pathOverride = path;
    request.flags = mode;
    if (!System_Kovex::RunFileOperation(&request)) {
        System_Kovex::FreeFileRecord(record);
        return nullptr;
    }
    HZFILE file = System_Kovex::NewFileHandle(record);
    // Without a handle the opened record has no holder. Adding a reference and dropping it sends
    // it through the ordinary release for a last reference, unlike the record above whose open
    // failed.
    if (file == nullptr) {
        System_Kovex::AddFileRecordRef(record);
        System_Kovex::DropFileRecordRef(record);
    }
    return file;
}

// Each turn of the loop makes sure the window covers p, then follows a user-data header, tests a
// candidate header or steps on. It returns at once on an accepted header or a strict-mode failure;
// leaving the loop means the host file ended or a read failed, and the code below it decides.
bool OpenArchive(ArchiveContext* context, uint32_t flags, HZARCHIVE* out, HZFILE file) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr) {
        FailArchive(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s",
                    context->fileName);
        return false;
    }
    const int64_t hostSize = StreamSize(record);
    const int64_t baseBefore = record->baseOffset;
    // Taken before the first read, so older entries on the chain cannot be mistaken for an HTTP
    // error of this search.
    const int32_t depthBefore = ChainDepth();

    uint8_t window[kSearchWindow];
    // -1 marks the window as empty and forces a read on the next turn.
    int64_t windowStart = -1;
    uint32_t windowLength = 0;
    int64_t p = 0;
    bool readFailed = false;
    bool repairTried = false;
    FoundHeader last;

    for (;;) {
        context->headerOffset = p;
        const bool inside = windowStart >= 0 && p >= windowStart && p < windowStart + windowLength;
        const int64_t after = inside ? windowStart + windowLength - p : 0;
        // The window is read again when p lies outside it or when too little is left after p for a
        // whole header. If it already starts at p, a second read could bring no more, so the short
        // window is used as it is.
        if (!inside || (p != windowStart && after < static_cast<int64_t>(kArchiveHeaderRoom))) {
            if ((flags & kOpenRequireLocal) &&
                IsRangeLocal(ZFileGetBaseFile(file), p, kSearchWindow) != 1) {
                FailArchive(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
                return false;
            }
            uint32_t got = 0;
            if (!ReadAt(record, window, p, kSearchWindow, &got)) {
                // A failed read ends the search but not yet the open: an archive found earlier in
                // last-archive mode can still be used.
                readFailed = true;
                break;
            }
            windowStart = p;
            windowLength = got;
            // The usual end of an unsuccessful search: too few bytes are left for a header to
            // start here.
            if (got < kMinimumHeaderProbe ||
                p + static_cast<int64_t>(kMinimumHeaderProbe) > hostSize)
                break;
        }
        // With a window of 4096 bytes read at 4096 and p at 4608, the probe starts 512 bytes into
        // the window and has 3584 bytes to look at.
        uint8_t* at = window + (p - windowStart);
        const size_t available = static_cast<size_t>(windowStart + windowLength - p);

        UserDataHeader userData;
        if (ReadUserDataHeader(at, available, &userData)) {
            // A user-data header pointing at itself would be probed for ever: it counts as no
            // header, and the search moves on by 512.
            if (userData.headerOffset != 0) {
                context->userDataOffset = p + static_cast<int64_t>(kUserDataHeaderSize);
                context->userDataSize = userData.userDataSize;
                // The offset counts from the user-data header: one at 512 with an offset of 1024
                // leads to 1536. Because the loop restarts here, strict mode also accepts an
                // archive behind a user-data header.
                p += userData.headerOffset;
                continue;
            }
        } else if (LoadLE32(at) == kArchiveMagic) {
            // Zero-filled so that a header cut short by the window's end decodes as zeros there,
            // not as stale or foreign bytes.
            uint8_t bytes[kArchiveHeaderRoom] = {};
            std::memcpy(bytes, at, std::min(available, kArchiveHeaderRoom));
            bool candidate = true;
            if (LoadLE16(bytes + 12) >= 3 && LoadLE32(bytes + 4) >= kArchiveHeaderRoom &&
                !HeaderMD5Matches(bytes)) {
                PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE,
                                 "%s - Failed to validate archive header hash - %s",
                                 "s_OpenArchive", context->fileName);
                candidate =
                    !(flags & kOpenRequireLocal) && !IsRepairDisabled() &&
                    HandleZQVHeaderV3Error(file, window, static_cast<uint32_t>(p - windowStart),
                                           windowStart, windowLength);
                if (candidate) {
                    // `bytes` is a copy and the repair works on the window, so the copy is taken
                    // again and its MD5 checked again. The handler's success alone does not make
                    // the candidate valid.
                    std::memset(bytes, 0, sizeof bytes);
                    std::memcpy(bytes, at, std::min(available, kArchiveHeaderRoom));
                    candidate = HeaderMD5Matches(bytes);
                }
            }
            FoundHeader found;
            if (candidate && ReadArchiveHeader(bytes, &found.header) &&
                HeaderFitsHost(found.header, static_cast<uint64_t>(hostSize - p))) {
                found.position = p;
                found.userDataOffset = context->userDataOffset;
                found.userDataSize = context->userDataSize;
                // Strict mode wins over last-archive mode: with both flags set, the first valid
                // header is opened.
                if ((flags & kOpenLastArchive) && !(flags & kOpenStrictHeader)) {
                    // Go on past it; the last one found is opened when the search ends.
                    last = found;
                    const int64_t end = p + static_cast<int64_t>(found.header.archiveSize);
                    // Rounds up to the next header position: an archive at 512 with a size of 1000
                    // ends at 1512, so the search resumes at 1536, past whatever its contents may
                    // look like.
                    const int64_t next =
                        (end + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment;
                    // The search has to move forward here, or it would find the same header for
                    // ever.
                    p = next > p ? next : p + kHeaderAlignment;
                    continue;
                }
                return AcceptHeader(context, flags, out, record, baseBefore, found);
            }
        }

        // From here on the bytes at p are no usable header. Only strict mode goes further down; it
        // does not scan, so this position must be repaired or the open fails.
        if (!(flags & kOpenStrictHeader)) {
            p += kHeaderAlignment;
            continue;
        }
        if (!repairTried && !(flags & kOpenRequireLocal) && !IsRepairDisabled()) {
            // Set before the attempt, so a repair that reports success without helping is not
            // repeated endlessly.
            repairTried = true;
            if (HandleZQVHeaderError(file, windowStart, windowLength)) {
                // p stays where it is and the window is emptied, so the repaired bytes are read
                // from the file.
                windowStart = -1;
                windowLength = 0;
                continue;
            }
        }
        FailArchive(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s",
                    context->fileName);
        return false;
    }

    // A failed download outranks an archive already found: later ones may exist that could not be
    // reached, so the open reports an error that differs from "not an archive".
    if (readFailed && ChainHasSince(depthBefore, Error::CATEGORY_URL, 0, true)) {
        FailArchive(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", context->fileName);
        return false;
    }
    // Reached in last-archive mode, after at least one valid header was passed over.
    if (last.position >= 0)
        return AcceptHeader(context, flags, out, record, baseBefore, last);
    FailArchive(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s",
                context->fileName);
    return false;
}

// Views share their parent's file name, so the sub path tells them apart. It is compared as
// stored, with backslashes and a closing one: a view opened on "data/maps" is found as
// "data\maps\".
HZARCHIVE FindOpenArchive(const char* fileName, const char* subPath) {
    if (subPath == nullptr)
        subPath = "";
    return VisitOpenArchives([&](const ArchiveContext* context) {
        return String::EqualNoCase(fileName, context->fileName) &&
               String::EqualNoCase(subPath, context->viewSubPath.c_str());
    });
}

HZARCHIVE FindOpenArchive(const char* fileName) {
    return FindOpenArchive(fileName, "");
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;
namespace File = Corvalen::File;

bool ZFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, HZARCHIVE* out) {
    if (out != nullptr)
        *out = 0;
    if (!ValidPriority(priority, "ZFileOpenArchive", path))
        return false;
    char resolved[kArchiveNameCapacity];
    const char* use = path;
    uint32_t type = File::GetFileType(path);
    if (type == File::FILE_TYPE_NONE && path != nullptr) {
        // A path with a root is complete by itself, so joining it to the base path is not tried.
        if (File::GetRootLength(path) != 0) {
            FailArchive(ZFILE_ERROR_FILE_NOT_FOUND,
                        "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        use = ResolveArchivePath(path, resolved);
        type = File::GetFileType(use);
    }
    if (type == File::FILE_TYPE_DIRECTORY)
        return ZFileOpenDirectoryArchive(use, priority, openFlags, out);
    if (type != File::FILE_TYPE_FILE) {
        FailArchive(ZFILE_ERROR_FILE_NOT_FOUND,
                    "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                    use != nullptr ? use : "");
        return false;
    }

    // Taken just before the open, so the test below sees the errors of this open alone.
    const int32_t depthBefore = ChainDepth();
    const uint32_t looseFlags = kHostFileFlags | ((openFlags & kOpenWritable) ? kFileWrite : 0u) |
                                (openFlags & kOpenFlagsPassedToTheHostFile);
    HZFILE file = OpenLooseFile(use, looseFlags, use);
    if (file == nullptr) {
        // The type test has already found a file, so a reported open failure means it is there but
        // cannot be opened; without such an entry it is treated as missing.
        if (ChainHasSince(depthBefore, Corvalen::Error::CATEGORY_FILE,
                          Corvalen::Error::ERROR_OPEN_FAILED, false))
            FailArchive(ZFILE_ERROR_OPEN_FAILED, "ZFileOpenArchive - Open Failed - %s", use);
        else
            FailArchive(ZFILE_ERROR_FILE_NOT_FOUND,
                        "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", use);
        return false;
    }
    // Must come before the header search, which would otherwise read an archive with a
    // half-finished change in it. The writable flag is passed because a pending change is restored
    // on an open for writing.
    switch (RestoreArchiveJournal(file, (openFlags & kOpenWritable) != 0)) {
        case JournalRestore::kPending:
            FailArchive(ZFILE_ERROR_OPEN_FAILED,
                        "ZFileOpenArchive - Interrupted Change Pending - %s (an open for writing "
                        "restores the archive from its journal)",
                        use);
            System_Kovex::ReleaseFileHandle(file);
            return false;
        case JournalRestore::kFailed:
            FailArchive(ZFILE_ERROR_OPEN_FAILED,
                        "ZFileOpenArchive - Restoring From The Journal Failed - %s", use);
            System_Kovex::ReleaseFileHandle(file);
            return false;
        default:
            break;
    }
    const bool opened = ZFileOpenArchiveFromFile(file, use, priority, openFlags, out);
    // The archive has its own reference by now if it opened, so this one is given up on success
    // and failure alike.
    System_Kovex::ReleaseFileHandle(file);
    return opened;
}

bool ZFileOpenArchiveFromFile(HZFILE file, const char* name, int32_t priority, uint32_t openFlags,
                              HZARCHIVE* out) {
    if (name == nullptr)
        name = "";
    if (!ValidPriority(priority, "ZFileOpenArchive", name))
        return false;
    if (System_Kovex::RecordOf(file) == nullptr) {
        FailArchive(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
        return false;
    }
    // The context can be deleted directly until it has a slot; from then on it is given up through
    // ReleaseArchivePtr.
    auto* context = new ArchiveContext();
    context->priority = priority;
    if (!ClaimArchiveSlot(context, priority)) {
        FailThread(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s",
                   name);
        delete context;
        return false;
    }
    context->openFlags = openFlags;
    Corvalen::String::Copy(context->fileName, name, sizeof context->fileName);
    context->stream = DuplicateFileHandle(file);
    context->headerOffset = 0;
    context->archiveEnd = 0;
    if (context->stream != nullptr && OpenArchive(context, openFlags, out, context->stream)) {
        // Counted after the open has succeeded, so a failed open has no open count to undo.
        context->openRefCount.fetch_add(1);
        return true;
    }
    ReleaseArchivePtr(context);
    return false;
}

bool ZFileOpenDirectoryArchive(const char* path, int32_t priority, uint32_t openFlags,
                               HZARCHIVE* out) {
    if (!ValidPriority(priority, "ZFileOpenDirectoryArchive", path))
        return false;
    auto* context = new ArchiveContext();
    context->priority = priority;
    if (!ClaimArchiveSlot(context, priority)) {
        FailThread(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s",
                   path != nullptr ? path : "");
        delete context;
        return false;
    }
    context->openFlags = openFlags;
    char folder[kArchiveNameCapacity];
    CopyWithBackslashes(folder, path, sizeof folder);
    const size_t length = std::strlen(folder);
    // Adds the closing backslash when both it and the terminator fit: "data/maps" becomes
    // "data\maps\". A path that fills the buffer is left without one.
    if ((length == 0 || folder[length - 1] != '\\') && length + 1 < sizeof folder) {
        folder[length] = '\\';
        folder[length + 1] = '\0';
    }
    char absolute[kArchiveNameCapacity];
    if (!File::GetAbsolutePath(folder, absolute, sizeof absolute, false))
        Corvalen::String::Copy(absolute, folder, sizeof absolute);
    // The folder is kept as the sub path and no stream is set, so later lookups have a path to
    // join names to instead of a file to read.
    context->viewSubPath = absolute;
    context->openRefCount.fetch_add(1);
    if (out != nullptr)
        *out = context->handle;
    return true;
}

bool ZFileOpenArchiveView(HZARCHIVE parentHandle, const char* subPath, int32_t priority,
                          HZARCHIVE* out) {
    if (out != nullptr)
        *out = 0;
    if (subPath == nullptr)
        subPath = "";
    // This use keeps the parent alive during the open and is given back at the end on every path,
    // including a failed slot claim.
    ArchiveContext* parent = GetArchivePtr(parentHandle, true);
    if (parent == nullptr)
        return false;
    bool opened = false;
    char joined[kArchiveNameCapacity];
    if (parent->IsDirectoryArchive()) {
        File::CombinePath(joined, sizeof joined, parent->viewSubPath.c_str(), subPath);
        // The parent's flags apply to the nested open, and the joined path may turn out to be a
        // folder or an archive file.
        opened = ZFileOpenArchive(joined, priority, parent->openFlags, out);
    } else if (parent->IsView()) {
        File::CombinePath(joined, sizeof joined, parent->viewSubPath.c_str(), subPath);
        // A view is created below only on an archive that is neither a directory nor a view, so
        // `parent->parent` is the root and this goes one level deep. A view on "b" within "a\"
        // becomes a view on "a\b" of the root.
        opened = ZFileOpenArchiveView(parent->parent, joined, priority, out);
    } else if (ValidPriority(priority, "ZFileOpenArchiveView", subPath)) {
        auto* context = new ArchiveContext();
        context->priority = priority;
        if (!ClaimArchiveSlot(context, priority)) {
            FailThread(ZFILE_ERROR_OUT_OF_HANDLES,
                       "ZFileOpenArchiveView - Out of Archive Handles - %s / %s", parent->fileName,
                       subPath);
            delete context;
        } else {
            context->openFlags = parent->openFlags;
            Corvalen::String::Copy(context->fileName, parent->fileName, sizeof context->fileName);
            AddArchiveUse(parent);  // held until the view is destroyed
            // A second handle on the parent's record: the view reads through the same base offset,
            // and no header search is run.
            context->stream = DuplicateFileHandle(parent->stream);
            context->parent = parentHandle;
            char sub[kArchiveNameCapacity];
            CopyWithBackslashes(sub, subPath, sizeof sub);
            const size_t length = std::strlen(sub);
            // An empty sub path stays empty and gets no backslash.
            if (length > 0 && sub[length - 1] != '\\' && length + 1 < sizeof sub) {
                sub[length] = '\\';
                sub[length + 1] = '\0';
            }
            context->viewSubPath = sub;
            context->openRefCount.fetch_add(1);
            if (out != nullptr)
                *out = context->handle;
            opened = true;
        }
    }
    ReleaseArchivePtr(parent);
    return opened;
}

const char* ZFileGetFileName(HZFILE file) {
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    return record != nullptr && record->name != nullptr ? record->name : "";
}

File::StreamRecord* ZFileGetBaseFile(HZFILE file) {
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    // An archive file's bytes come from its archive's own file, which may lie in another
    // archive in turn; the depth bound only guards against a cycle.
    for (int depth = 0; record != nullptr && depth < 16; ++depth) {
        if (record->lowerFile != nullptr)
            return record->lowerFile;
        if (record->archive == nullptr)
            return nullptr;
        record = System_Kovex::RecordOf(record->archive->stream);
    }
    return nullptr;
}

HZFILE ZFileGetArchiveFile(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return nullptr;
    // Taken while the use is held, so the stream cannot go away in between. The new handle has its
    // own reference, which the caller must release.
    HZFILE file = DuplicateFileHandle(context->stream);
    ReleaseArchivePtr(context);
    return file;
}

bool ZFileGetArchiveHeaderOffset(HZARCHIVE archive, int64_t* out) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    if (out != nullptr)
        *out = context->headerOffset;
    ReleaseArchivePtr(context);
    return true;
}

uint32_t ZFileGetArchiveSectorSize(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return 4096;
    // Copied before the release, because the context may be gone once the use is given back.
    const uint32_t size = context->sectorSize;
    ReleaseArchivePtr(context);
    return size;
}

uint32_t ZFileGetArchiveHeaderSize(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    const uint32_t size = context->header.headerSize;
    ReleaseArchivePtr(context);
    return size;
}

uint32_t ZFileGetArchiveRawChunkSize(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    // Tests the stored header size, not the version, so a header of another size gives 0 whatever
    // its chunk field holds.
    const uint32_t size = context->header.headerSize == 208 ? context->header.rawChunkSize : 0;
    ReleaseArchivePtr(context);
    return size;
}

int32_t ZFileGetRequestedChunkSize(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    const int32_t size = context->requestedRawChunkSize;
    ReleaseArchivePtr(context);
    return size;
}

bool ZFileReopenArchive(HZARCHIVE archive) {
    ArchiveLock lock(archive);
    // An invalid handle leaves the lock without a context, and the result is false with no reopen
    // tried.
    return lock.context() != nullptr && ReopenFile(lock.context()->stream);
}
