// ArchiveContext: the record behind every open archive handle (an archive file, a view on part
// of one, or a directory treated as an archive).
//
// Ownership: a context is made by one of the opens (archive_open.h) or by archive creation,
// owns its handle slot from the claim on and is destroyed by the release that drops the last
// use of that slot (DestroyArchiveContext, called from ReleaseArchivePtr). It owns everything
// it points to: its stream handle, tables, name pool and the records of the engine code that fills
// them (the extended tables, the saved verification states and the authentication record are
// polymorphic so that the code that makes them owns their contents).
//
// Threads: a context is reached through its handle with a use held (api/archive_handles.h).
// Archive-wide work takes `lock` (ArchiveLock); table writes, the append position and the
// free-space map take `spaceLock`; the patch metadata takes `patchMetadataLock`. All three are
// recursive. The open reference count is atomic; other fields follow the locks above or are
// set once during the open, before the handle is handed out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/format/block_table.h"
#include "archive/format/layout.h"
#include "archive/io/io_layer.h"
#include "core/lock/mutex.h"
#include "core/module/name_hash_table.h"

using HZARCHIVE = uint64_t;

namespace Corvalen::Kovex {

// Open flags of ZFileOpenArchive, ZFileOpenArchiveFromFile and ZFileOpenDirectoryArchive (a view
// inherits its parent's).
inline constexpr uint32_t kOpenStrictHeader = 0x8;  // header at the first position only
inline constexpr uint32_t kOpenWritable = 0x10;
inline constexpr uint32_t kOpenLastArchive = 0x20;  // the last archive in the host file
inline constexpr uint32_t kOpenKeepMD5Column = 0x40;
inline constexpr uint32_t kOpenKeepCRC32Column = 0x80;
inline constexpr uint32_t kOpenKeepTimeColumn = 0x100;
inline constexpr uint32_t kOpenKeepVerifyColumn = 0x200;
inline constexpr uint32_t kOpenExtendedTables = 0x400;  // HET and BET instead of hash/block
inline constexpr uint32_t kOpenLoadTables = 0x800;      // read the tables during the open
inline constexpr uint32_t kOpenKeepDeltaColumn = 0x1000;
inline constexpr uint32_t kOpenDeltaLayers = 0x2000;
inline constexpr uint32_t kOpenKeepHostSize = 0x4000;  // do not set the host file's size
inline constexpr uint32_t kOpenWriteAccess = 0x8000;
inline constexpr uint32_t kOpenRemovable = 0x10000;
inline constexpr uint32_t kOpenRequireLocal = 0x20000;

// Bytes of the file-name field, terminator included.
inline constexpr size_t kArchiveNameCapacity = 1024;

// Owned by the extended-table code; a context holds at most one HET and one BET.
class ExtendedTable {
public:
    virtual ~ExtendedTable() = default;
};

// A partial MD5 of a file closed while being verified, taken up at the next open of the entry.
class SavedVerificationState {
public:
    virtual ~SavedVerificationState() = default;
};

// The signature-check state of an archive. Wipe clears its secrets before it is deleted.
class AuthenticationRecord {
public:
    virtual ~AuthenticationRecord() = default;
    virtual void Wipe() = 0;
};

// The names read from "(listfile)" and those added since: pointers into text chunks the pool
// owns. A chunk is either a list file's own buffer (its names split in place, nothing free) or a
// zero-filled block of kNamePoolChunkSize bytes that added names are copied into.
struct NamePool {
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        size_t freeBytes = 0;  // at the chunk's end
    };
    std::vector<char*> names;
    std::vector<Chunk> chunks;
    size_t current = 0;  // the chunk the next added name is tried in
    bool made = false;   // the list file was looked for (the pool exists)

    // A pooled copy of `name` (appended to `names`), or null when it cannot be had (a name as
    // long as a chunk, or no memory).
    const char* Add(const char* name);
    // Empties the pool, freeing every chunk.
    void Clear();
};
inline constexpr size_t kNamePoolChunkSize = 260000;

struct NameListEntry {
    const char* name;     // borrowed from the name pool, or an internal name's constant
    uint32_t blockIndex;  // 0xFFFFFFFF for internal names
};

struct PatchMetadata {
    uint32_t size = 0;
    std::unique_ptr<char[]> text;
    bool loaded = false;
};

using Md5Key = std::array<uint8_t, 16>;
// Runs when the last use of the archive ends; its result becomes the destroy's result.
using CloseHook = bool (*)(struct ArchiveContext* context);

struct ArchiveContext {
    ArchiveContext();
    ~ArchiveContext();
    ArchiveContext(const ArchiveContext&) = delete;
    ArchiveContext& operator=(const ArchiveContext&) = delete;

    Lock::Mutex lock;  // ArchiveLock and table loading
    HZARCHIVE handle = 0;
    HZFILE stream = nullptr;  // the archive's own file; null for a directory archive
    int32_t priority = 0;
    int32_t sequence = 0;      // process-wide open sequence number
    HZARCHIVE parent = 0;      // a view's archive
    ArchiveHeader header{};    // derived fields filled in
    int64_t headerOffset = 0;  // host offset of the header (the probed one during the search)
    int64_t archiveEnd = 0;    // header offset + archive size
    int64_t userDataOffset = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 16384;
    uint32_t reserved = 0;
    bool compressTables = false;
    bool wantVersion3 = false;
    int32_t requestedRawChunkSize = 0;
    bool setSizeAtClose = true;
    int64_t minimumSizeAtClose = 0;
    char fileName[kArchiveNameCapacity] = {};  // "" for a directory archive
    // A view: its sub-path in backslash form with a trailing backslash. A directory archive:
    // its absolute folder. Otherwise empty.
    std::string viewSubPath;
    uint32_t attributesPresent = 0;
    std::unique_ptr<ExtendedTable> bet;
    std::unique_ptr<ExtendedTable> het;
    BlockTable blockEntries;
    std::vector<HashEntry> hashEntries;
    std::multimap<Md5Key, uint32_t> contentIndex;  // equal digests in entry order
    bool contentIndexBuilt = false;
    std::vector<std::unique_ptr<SavedVerificationState>> savedVerificationStates;
    // Set once the tables are loaded (release), so that a reader that sees it (acquire) sees them.
    std::atomic<bool> tablesLoaded{false};
    uint16_t locale = 0;
    uint8_t platform = 0;
    int32_t checksumFlags = 0;  // 1 CRC32, 2 time, 4 MD5, 8 delta
    std::vector<uint16_t> compressionMethods;
    void* userPointer = nullptr;  // the caller's; never touched
    std::unique_ptr<AuthenticationRecord> authentication;
    CloseHook closeHook = nullptr;
    // Set when the close hook failed: the write journal is kept for the next open to restore.
    bool keepJournal = false;
    int32_t searchExclusionCount = 0;
    NamePool namePool;
    std::vector<NameListEntry> nameList;
    bool nameListComplete = false;
    int32_t nameListUserCount = 0;
    PatchMetadata patchMetadata;
    Lock::Mutex patchMetadataLock;
    int64_t appendPosition = -1;  // -1 until computed
    int64_t reservedSpace = 0;
    // While the archive changes: the header-relative position from which the write journal
    // saved the archive's tail. Below it only room that was free before the change is written
    // (space allocation keeps to that). 0 for an archive not changing or created new.
    int64_t changeFloor = 0;
    Lock::Mutex spaceLock;
    std::multimap<int64_t, uint32_t> freeSpaceMap;  // size -> block index
    Util::NameHashTable signatureMap;
    std::atomic<int32_t> openRefCount{0};

    bool IsView() const { return parent != 0; }
    bool IsDirectoryArchive() const { return stream == nullptr && parent == 0; }
};

// The teardown of a context whose last use is gone: frees its tables, drops its stream (and,
// when a close hook was set and did not fail, deletes the archive's write journal) and deletes
// it. Null is ignored.
void DestroyArchiveContext(ArchiveContext* context);

}  // namespace Corvalen::Kovex
