// The bytes of a ZQV archive: where it lies in its host file, the archive header in its four
// versions, the user-data header before it, the hash, block and hi-block tables, the frame of
// the extended tables and the reserved file names; and the widened in-memory BlockEntry every
// other part of the engine works with.
//
// Every integer in the file is little-endian; the readers and writers here go through explicit
// byte loads and stores, so the structures below are the decoded forms, not overlays of the
// file. Positions in the header and the tables count from the archive header (the header
// offset in the host file), never from the start of the host file.
//
// Threads: plain data and pure functions; nothing here locks, allocates or sets an error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Kovex {

// --- four-character codes (four ASCII bytes in file order, read as one little-endian word) --

constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr uint32_t kArchiveMagic = FourCC('Z', 'Q', 'V', '\x1A');
inline constexpr uint32_t kUserDataMagic = FourCC('Z', 'Q', 'V', '\x1B');
inline constexpr uint32_t kHetSignature = FourCC('H', 'E', 'T', '\x1A');
inline constexpr uint32_t kBetSignature = FourCC('B', 'E', 'T', '\x1A');

// The header search probes the host file in steps of this many bytes.
inline constexpr int64_t kHeaderAlignment = 512;

// --- user-data header ----------------------------------------------------------------------

inline constexpr size_t kUserDataHeaderSize = 12;

struct UserDataHeader {
    uint32_t magic;
    uint32_t userDataSize;  // bytes of user data after this header
    uint32_t headerOffset;  // from the start of this header to the archive header
};

// False when the bytes do not start with the user-data magic (`available` below 12 included).
bool ReadUserDataHeader(const uint8_t* bytes, size_t available, UserDataHeader* out);
void WriteUserDataHeader(const UserDataHeader& header, uint8_t* out);

// --- archive header ------------------------------------------------------------------------

// Room of the in-memory copy: the largest header (version 3) is 208 bytes.
inline constexpr size_t kArchiveHeaderRoom = 208;
// The reader needs this many bytes at a position before it looks for a header there.
inline constexpr size_t kMinimumHeaderProbe = 44;
// Bytes 0-191 of a version-3 header are covered by the MD5 kept in bytes 192-207.
inline constexpr size_t kHeaderHashedBytes = 192;

// Sector size = 512 << shift. Shifts above this are refused as no header: the sector handlers
// keep one sector in memory, and 16 MiB is far above any sector size the writer uses.
inline constexpr uint16_t kMaxSectorShift = 15;

// Bounds a header must keep to be taken for one (the open refuses it otherwise): no table
// holds more entries, and a compressed table does not unfold to more than this many times its
// stored bytes (tables are compressed with zlib, which cannot exceed about 1:1032).
inline constexpr uint32_t kMaxTableEntries = 1u << 24;
inline constexpr uint64_t kMaxTableExpansion = 1100;

// The decoded header. After ReadArchiveHeader the fields of later versions hold the values
// derived for older ones (see ReadArchiveHeader), so later code reads the version-3 fields
// whatever the version was.
struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize32;  // low 32 bits of the archive size as stored at offset 8
    uint16_t version;
    uint16_t sectorShift;
    uint32_t hashTablePositionLow;
    uint32_t blockTablePositionLow;
    uint32_t hashCount;
    uint32_t blockCount;
    // version 1
    uint64_t hiBlockPosition;  // 0: no hi-block table
    uint16_t hashTablePositionHigh;
    uint16_t blockTablePositionHigh;
    // version 2
    uint64_t archiveSize;  // 64-bit archive size (derived for versions 0 and 1)
    uint64_t betPosition;
    uint64_t hetPosition;
    // version 3 (stored sizes derived for versions 0 and 1)
    uint64_t hashTableSize;
    uint64_t blockTableSize;
    uint64_t hiBlockTableSize;
    uint64_t hetTableSize;
    uint64_t betTableSize;
    uint32_t rawChunkSize;  // 0: no per-chunk MD5s (always 0 for versions 0 and 1)
    uint8_t blockTableMD5[16];
    uint8_t hashTableMD5[16];
    uint8_t hiBlockTableMD5[16];
    uint8_t betTableMD5[16];
    uint8_t hetTableMD5[16];
    uint8_t headerMD5[16];

    uint64_t HashTablePosition() const {
        return static_cast<uint64_t>(hashTablePositionHigh) << 32 | hashTablePositionLow;
    }
    uint64_t BlockTablePosition() const {
        return static_cast<uint64_t>(blockTablePositionHigh) << 32 | blockTablePositionLow;
    }
    uint32_t SectorSize() const { return 512u << sectorShift; }
};

// The header size the writer stores for a version: 32, 44, 68, 208; 68 above version 3 (the
// writer knows no fields beyond version 3, which is why such archives are not opened for
// writing).
uint32_t HeaderSizeForVersion(uint16_t version);

// Decodes the 208 bytes at `bytes` (bytes the caller could not read must be zero) into `out`.
// False when they are no header: wrong magic, or a header size the version does not allow
// (version 0 exactly 32, 1 exactly 44, 2 either 44 or 68, 3 and above at least 208). A
// version-2 header is read as version 1: its version becomes 1 and its version-2 fields are
// ignored. For versions 0 and 1 the derived fields are filled in: version 0 has no hi-block
// table and no high position parts; the raw chunk size is 0; the hash table's stored size is
// the distance from it to the block table; with a hi-block table the block table runs up to
// it and the archive ends after the hi-block table, without one the block table is 16 bytes
// an entry and the archive size is the smaller of the block table's end and the 32-bit size.
// The MD5 of a version-3 header is not checked here (HeaderMD5Matches).
bool ReadArchiveHeader(const uint8_t* bytes, ArchiveHeader* out);

// Encodes `header` for its version into `out` (kArchiveHeaderRoom bytes, zero-filled first) and
// returns the header size written (HeaderSizeForVersion), which is also stored in the size
// field. For version 3 and above bytes 192-207 receive the MD5 of bytes 0-191 (the struct's
// headerMD5 is not used). Versions above 3 are written as 68 bytes.
uint32_t WriteArchiveHeader(const ArchiveHeader& header, uint8_t* out);

// True when bytes 192-207 hold the MD5 of bytes 0-191.
bool HeaderMD5Matches(const uint8_t* headerBytes);

// --- hash table ----------------------------------------------------------------------------

inline constexpr uint32_t kHashSlotEmpty = 0xFFFFFFFF;
inline constexpr uint32_t kHashSlotDeleted = 0xFFFFFFFE;

struct HashEntry {
    uint32_t nameA;
    uint32_t nameB;
    uint16_t locale;   // 0: neutral
    uint8_t platform;  // 0: neutral
    uint8_t reserved;  // cleared when a table is loaded
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16, "hash entries are read and written as 16-byte records");

// --- block table ---------------------------------------------------------------------------

inline constexpr uint32_t kBlockExists = 0x80000000;
inline constexpr uint32_t kBlockDeleteMarker = 0x02000000;
inline constexpr uint32_t kBlockSingleUnit = 0x01000000;
inline constexpr uint32_t kBlockEncryptionMask = 0x000F0000;
inline constexpr uint32_t kBlockKeyAdjusted = 0x00020000;
inline constexpr uint32_t kBlockCompressionMask = 0x0000FF00;

struct StoredBlockEntry {
    uint32_t positionLow;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
static_assert(sizeof(StoredBlockEntry) == 16, "block entries are read as 16-byte records");

// The widened block entry, in memory only. The fields keep the order of the stored record and
// the attribute columns; the compiler's natural alignment makes the record 64 bytes.
struct BlockEntry {
    int64_t position;    // from the header; bits 32-47 from the hi-block table
    int64_t storedSize;  // compressed size
    int64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;  // "(attributes)" time column
    uint32_t crc32;     // "(attributes)" CRC32 column
    uint8_t md5[16];    // "(attributes)" MD5 column; all zero = none
    uint8_t verifyPending;
    uint8_t deltaFlag;
};

// The widened form of a stored entry and its hi-block value (0 without a hi-block table); the
// attribute fields are 0.
BlockEntry WidenBlockEntry(const StoredBlockEntry& stored, uint16_t hiBlock);

// --- extended tables (HET and BET) ---------------------------------------------------------

inline constexpr size_t kExtendedTableFrameSize = 12;

struct ExtendedTableFrame {
    uint32_t signature;  // kHetSignature or kBetSignature
    uint32_t version;    // the writer stores 1; readers ignore it
    uint32_t dataSize;   // the body's size before compression
};

// False when fewer than 12 bytes are available.
bool ReadExtendedTableFrame(const uint8_t* bytes, size_t available, ExtendedTableFrame* out);
void WriteExtendedTableFrame(const ExtendedTableFrame& frame, uint8_t* out);

// --- per-chunk MD5s ------------------------------------------------------------------------

// Bytes of chunk MD5s that follow a stored region of `n` bytes: 16 per `rawChunkSize` bytes
// (the last chunk may be short); 0 for n = 0 or a chunk size of 0.
uint64_t ChunkMD5Bytes(uint64_t n, uint32_t rawChunkSize);
// n plus ChunkMD5Bytes(n, rawChunkSize).
uint64_t SizeWithChunkMD5s(uint64_t n, uint32_t rawChunkSize);

// --- reserved names ------------------------------------------------------------------------

inline constexpr const char kListFileName[] = "(listfile)";
inline constexpr const char kAttributesFileName[] = "(attributes)";
inline constexpr const char kSignatureFileName[] = "(signature)";
inline constexpr const char kPatchMetadataFileName[] = "(patch_metadata)";
inline constexpr const char kUserDataFileName[] = "(user data)";

// --- little-endian access ------------------------------------------------------------------

inline uint16_t LoadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadLE32(p)) | static_cast<uint64_t>(LoadLE32(p + 4)) << 32;
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
    StoreLE32(p, static_cast<uint32_t>(v));
    StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Hash and block tables as they are stored: arrays of 16-byte records of four little-endian
// words each. `bytes` holds 16 x count bytes.
void ReadHashEntries(const uint8_t* bytes, uint32_t count, HashEntry* out);
void WriteHashEntries(const HashEntry* entries, uint32_t count, uint8_t* out);
void ReadStoredBlockEntries(const uint8_t* bytes, uint32_t count, StoredBlockEntry* out);
void WriteStoredBlockEntries(const StoredBlockEntry* entries, uint32_t count, uint8_t* out);

}  // namespace Corvalen::Kovex
