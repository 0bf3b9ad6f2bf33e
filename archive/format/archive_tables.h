// An open archive's tables: loading the hash and block tables (deciphered, decompressed and,
// in archives with chunk MD5s, checked against the header's MD5s), looking a name up in the
// hash table with the locale and platform fallback, the name list built from "(listfile)", the
// attribute columns of "(attributes)" and their setters, the content index, the signature map,
// the positions of the internal files and rebuilding the hash table at a new size.
//
// Sizes read from the archive are bounded before anything is allocated from them: the open has
// already placed every table inside the archive (archive_open.h), and table loading checks the
// sizes again against the archive's end in 64-bit arithmetic; the list file and "(attributes)"
// are loaded only when their stored bytes lie inside the archive and their size is at most
// kMaxTableExpansion times those bytes. A read that delivers fewer bytes than asked fails.
//
// Choices:
// - A hash slot holding the deleted marker 0xFFFFFFFE is accepted when the table is loaded (the
//   writer leaves such slots behind when it removes a name whose chain goes on) and is passed
//   over by every lookup; any other block index must be below the block count.
// - Block positions stay relative to the header, as stored. Where a range is asked of the
//   locality query (which works on host-file offsets) the header offset is added.
// - HET and BET tables (format/het_bet.h) are used in place of the hash and block tables by an
//   archive opened with flag 0x400 and without 0x10 (read, or built from those and
//   "(listfile)").
//
// Failures of table loading are written to standard error (the archive named by its path) and
// leave the empty tables of ResetTables(1), so later lookups find nothing; locality failures
// set the archive last error 2100 and push "InitializeTables - not local".
//
// Threads: InitializeTables and BuildContentIndex take the context's lock (recursive);
// everything else runs under the caller's use of the archive, and the name-list user count and
// the column setters lock nothing (callers serialise them under the archive's lock).
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"
#include "core/util/inline_byte_buffer.h"

namespace Corvalen::Kovex {

// A file's size may be at most this many times its stored bytes for the engine to load it
// whole for itself ("(listfile)", "(attributes)"): zlib, which the writer uses for them, cannot
// exceed about 1:1032.
inline constexpr uint64_t kMaxInternalFileExpansion = kMaxTableExpansion;

// --- table loading -------------------------------------------------------------------------

// Loads the tables once (idempotent); true when they are loaded. A view loads its parent's.
// Open flag 0x20000 asks every table range of the locality query first.
bool InitializeTables(ArchiveContext* context);
// Empty tables with `hashSlots` empty slots, counted as loaded.
void ResetTables(ArchiveContext* context, uint32_t hashSlots);

// `length` bytes at header-relative `position` of the archive's own file into `buffer`; in an
// archive with chunk MD5s their MD5 must equal `expectedMD5` (a mismatch is handed to repair
// unless repair is disabled). False on a failed or short read.
bool ReadVerifiedSection(ArchiveContext* context, void* buffer, int64_t position, uint32_t length,
                         const uint8_t* expectedMD5);
// A hash or block table: `storedSize` bytes at `position`, deciphered with `key` and, when
// fewer than `rawSize`, decompressed into `destination` (rawSize bytes). `scratch` holds the
// stored bytes of a compressed table. False unless exactly rawSize bytes result.
bool ReadClassicTable(ArchiveContext* context, void* destination,
                      Util::InlineByteBuffer<4096>* scratch, uint64_t storedSize, uint64_t rawSize,
                      int64_t position, uint32_t key, const uint8_t* expectedMD5);
// A HET or BET table (frame and body) at `position`: the frame's signature must be `signature`;
// *body points into one of the scratch buffers and *bodyLength is its length.
bool ReadExtendedTable(ArchiveContext* context, Util::InlineByteBuffer<4096>* stored,
                       Util::InlineByteBuffer<4096>* unpacked, int64_t position,
                       uint64_t storedSize, const uint8_t** body, uint32_t* bodyLength,
                       uint32_t key, uint32_t signature, const uint8_t* expectedMD5);
// A read of `length` bytes at `position` of the file's stack; *count holds the bytes read.
bool ReadFileAt(HZFILE file, void* buffer, int64_t position, uint32_t length, uint32_t* count);

// --- lookup --------------------------------------------------------------------------------

// The hash slot of `name`, or -1. Loads the tables first. An entry with the archive's locale
// and platform wins wherever it stands in the chain; with `allowFallback` otherwise the last
// entry of the chain whose locale and platform are each the archive's or neutral (0); an entry
// with another non-neutral locale or platform is never taken. Deleted slots are passed over.
int32_t FindHashEntry(ArchiveContext* context, const char* name, bool allowFallback);
// FindHashEntry with the fallback allowed; *slot receives the slot.
bool LookupName(ArchiveContext* context, const char* name, int32_t* slot);

// Rebuilds the hash table with `newSlots` slots (a power of two) from the name list. False,
// with the old table kept, when a slot's name is not in the name list or the new table cannot
// hold every entry.
bool RehashTable(ArchiveContext* context, uint32_t newSlots);

// The header-relative position of the block entry `name` resolves to, or INT64_MAX when it is
// not found; LowestSpecialFilePosition is the smallest of it for "(attributes)", "(listfile)"
// and "(signature)".
int64_t GetSpecialFilePosition(ArchiveContext* context, const char* name);
int64_t LowestSpecialFilePosition(ArchiveContext* context);

// --- name list -----------------------------------------------------------------------------

// Splits `text` into names (a line ends at CR or LF; one LF right after it belongs to the same
// line end; text after the last line end is no name) and replaces the pool's contents with
// them. `text` is copied. Always true.
bool ParseListFile(NamePool* pool, const char* text, uint32_t length);
// Reads "(listfile)" of the archive (only a file of this archive counts) and appends its names
// to the pool. False when it is absent, too large for its stored bytes or cannot be read.
bool LoadListFile(NamePool* pool, HZARCHIVE archive);

// The name list's users: the first one loads the tables, the name pool (once per context) and
// builds the list; every call answers whether the list file named every file. The last
// release empties the list (keeping its storage).
bool AcquireNameList(ArchiveContext* context);
void ReleaseNameList(ArchiveContext* context);

// Walks a pool's names and then the internal names "(signature)", "(listfile)" and
// "(attributes)" it did not meet; `internal` is set for those three wherever they come.
class NamePoolCursor {
public:
    explicit NamePoolCursor(const NamePool* pool);
    // The next name, or null at the end.
    const char* Next(bool* internal);
    void Restart();

private:
    const NamePool* pool_;  // not owned
    size_t position_ = 0;
    uint32_t unmet_ = 0;  // bits of the internal names not met yet
};

// --- attributes ----------------------------------------------------------------------------

// Column flags of "(attributes)".
inline constexpr uint32_t kAttributeCRC32 = 1;
inline constexpr uint32_t kAttributeTime = 2;
inline constexpr uint32_t kAttributeMD5 = 4;
inline constexpr uint32_t kAttributeDelta = 8;

// Reads "(attributes)" into the block entries. True when it is absent or deleted, and when it
// was read; false when it cannot be opened or read, or breaks the size rules. With
// `requireLocal` its stored bytes must be local.
bool ReadAttributes(ArchiveContext* context, bool requireLocal);
// Checks the size rules of an "(attributes)" file of `size` bytes with `flags` for `entries`
// entries; *deltaBytes is the room the delta column takes in it.
bool AttributesSizeAllowed(uint64_t size, uint32_t flags, uint32_t entries, uint64_t* deltaBytes);

// 1 when the file's stored bytes are present locally (always for a null file and without a
// locality query); a delta file asks its whole chain unless `skipDeltaCheck`.
int IsArchiveFileLocal(HZFILE file, bool skipDeltaCheck);

void BuildContentIndex(ArchiveContext* context);

// Column setters; `index` must name a block entry.
void SetEntryTime(ArchiveContext* context, uint32_t index, uint64_t time);
void SetEntryMD5(ArchiveContext* context, uint32_t index, const uint8_t* md5);
void SetEntryVerifyPending(ArchiveContext* context, uint32_t index, bool pending);
void SetEntryCRC32(ArchiveContext* context, uint32_t index, uint32_t crc32);
void SetEntryDeltaFlag(ArchiveContext* context, uint32_t index, bool delta);
bool GetEntryVerifyPending(ArchiveContext* context, uint32_t index);

// --- signature map -------------------------------------------------------------------------

// The map's key of a name: at most 259 characters lower-cased (no separator mapping), hashed
// with HashLittle2 from (2, 1), as first | second << 32 | 0x3F.
uint64_t SignatureKey(const char* name);
bool SetSignatureEntry(Util::NameHashTable* map, const char* name, const uint8_t* value);
// False for no out buffer, an empty map or an absent name.
bool GetSignatureEntry(Util::NameHashTable* map, const char* name, uint8_t* out);
bool RemoveSignatureEntry(Util::NameHashTable* map, const char* name);
void ClearSignatureMap(Util::NameHashTable* map);

}  // namespace Corvalen::Kovex

// Loads the tables and checks them: every hash slot's block index below the block count (empty
// and deleted slots aside) and the stored files in ascending order without overlap inside the
// archive; the answer is whether the list file names every file.
bool ZFileVerifyArchiveTables(HZARCHIVE archive);
