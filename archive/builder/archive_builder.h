// Builds small ZQV archives byte by byte, for tests and for the setup archive the build lays
// into the bundle: an optional user-data header, the archive header of any version, file data
// at chosen positions, the hash table, the block table and a hi-block table, plain or
// enciphered with the engine's own constants.
//
//     BuiltArchive built = ArchiveBuilder().SetVersion(1).AddFile("a\\b.txt", "hello").Build();
//     WriteFile(folder / "x.zqv", built.bytes);
//
// Files are placed one after another right behind the header unless a position is given; the
// tables follow the last file. With a raw chunk size (version 3) every file's stored bytes are
// followed by their chunk MD5s, and the table MD5s go into the header. Positions are relative
// to the archive header, as in the format.
//
// A file's `data` is stored as it is, unless the file asks to be encoded: then `data` is its
// content and the builder lays it out as the engine reads it (sectors behind their offset
// table, or one unit; compressed with any ZComp method or as DCL; enciphered with the file key,
// with or without the position-dependent adjustment; with or without sector checksums):
//
//     ArchiveFile file;
//     file.name = "data\\big.bin";
//     file.data = content;
//     file.flags = kBlockExists | 0x0200 | 0x00010000;  // ZComp sectors, enciphered
//     file.encode = true;
//     file.methods = {{System_ZComp::kMethodBzip2, 0}};
//     file.checksums = SectorChecksums::kAll;
//
// BuiltArchive::files says where every part went, so tests can damage exactly one of them.
//
// Malformed variants: edit the tables before they are written (SetTableEditor), edit an encoded
// file's offset table or checksums before they are enciphered or compressed (the file's
// editors), or patch the built bytes (PatchHeader keeps a version-3 header's MD5 valid unless
// asked not to).
//
// Not thread-safe; one builder per test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/codec/dcl_test_encoder.h"
#include "archive/codec/zcomp.h"
#include "archive/format/layout.h"
#include "archive/io/base_layers.h"

namespace Corvalen::Kovex::testing {

// Which sectors of an encoded sector file get a checksum.
enum class SectorChecksums : uint8_t {
    kNoTableEntry,  // the offset table ends at entry N (entry 0 is 4N + 4): no checksum table
    kNone,          // entry N + 1 equals entry N: an empty checksum table
    kFlagged,       // the sectors System_ZComp::Compress flags (raw, sparse, sparse + zlib/bzip2)
    kAll,           // every sector
};

struct ArchiveFile {
    std::string name;
    std::string data;  // the stored bytes; with `encode`, the file's content
    uint32_t flags = kBlockExists;
    int64_t position = -1;  // -1: right after the previous file
    int64_t fileSize = -1;  // -1: the size of `data` (of the content when encoded)
    uint16_t locale = 0;
    uint8_t platform = 0;
    bool inHashTable = true;  // false: a block entry without a hash entry
    // What SetAttributes writes for the file: the MD5 (16 bytes; empty: the MD5 of `data`), the
    // CRC-32 (negative: the CRC-32 of `data`) and the patch bit.
    std::string md5;
    int64_t crc32 = -1;
    bool patchBit = false;

    // Encoded files, laid out as `flags` say:
    //   - no compression bits: the content itself; with an encryption bit enciphered in units
    //     of the sector size, unit i with the file key + i;
    //   - kBlockSingleUnit: one unit over the whole content, enciphered with the key;
    //   - otherwise sectors of the archive's sector size behind their offset table (enciphered
    //     with key - 1, sector i with key + i), and the checksum table `checksums` asks for,
    //     compressed with the sparse method and stored plain;
    //   - compression bits exactly 0x0200: units made by System_ZComp::Compress with `methods`
    //     (empty: raw units). The one-entry list {0x08} makes DCL units behind the method byte,
    //     which Compress never produces;
    //   - other compression bits: DCL streams of the codec's test encoder (`dcl`), the sector's
    //     own bytes where the stream would not be shorter.
    // The file key is the file-key hash of the name after its last "/" or "", with flag
    // 0x00020000 (key + position) XOR file size, the position counted from the archive header.
    bool encode = false;
    std::vector<System_ZComp::CompressionMethod> methods{{System_ZComp::kMethodZlib, 0}};
    System_ZComp::testing::DclEncodeOptions dcl;
    SectorChecksums checksums = SectorChecksums::kNone;
    // Run on the plain offset table (N + 2 entries, or N + 1 with kNoTableEntry) and on the
    // plain checksum values (N, when there are any) before they are enciphered or compressed.
    std::function<void(std::vector<uint32_t>& table)> sectorTableEditor;
    std::function<void(std::vector<uint32_t>& checksums)> checksumEditor;
};

// Where an added file went.
struct BuiltFile {
    std::string name;
    uint64_t position = 0;  // header-relative
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint32_t flags = 0;
    uint32_t key = 0;  // the file key (encoded files)
    // Encoded sector files: the plain offset table as written; the stored extent of each
    // sector is [sectorTable[i], sectorTable[i + 1]).
    std::vector<uint32_t> sectorTable;
    std::vector<uint32_t> checksums;  // the plain values written, empty without a table
};

struct BuiltArchive {
    std::string bytes;  // the whole host file
    int64_t headerOffset = 0;
    uint32_t headerSize = 0;
    uint16_t version = 0;
    // Header-relative, as stored.
    uint64_t hashTablePosition = 0;
    uint64_t blockTablePosition = 0;
    uint64_t hiBlockPosition = 0;
    uint64_t archiveSize = 0;
    std::vector<uint64_t> filePositions;  // per added file, in order
    std::vector<BuiltFile> files;         // per added file, in order

    // The block entry of added file `file`, as the block table holds it.
    BlockEntry EntryOf(size_t file) const;
    // The offset in `bytes` of byte `offset` of added file `file`'s stored bytes.
    size_t HostOffset(size_t file, uint64_t offset) const;

    // Overwrites `width` (2, 4 or 8) bytes of the header at `field` (an offset in the header)
    // with `value`. For a header of version 3 or above the header MD5 is recomputed unless
    // `keepMD5` is set.
    void PatchHeader(size_t field, uint64_t value, int width, bool keepMD5 = false);
};

class ArchiveBuilder {
public:
    ArchiveBuilder& SetVersion(uint16_t version);
    // Stores this header size instead of the version's own (for example 44 for version 2).
    ArchiveBuilder& SetHeaderSize(uint32_t size);
    ArchiveBuilder& SetSectorShift(uint16_t shift);
    // A power of two; the default is the smallest one of at least 4 that is twice the files.
    ArchiveBuilder& SetHashCount(uint32_t count);
    // Where the header goes in the host file (default 0, or 512 after user data).
    ArchiveBuilder& SetHeaderOffset(int64_t offset);
    // A user-data header with `data` at host offset `at`, pointing at the archive header.
    ArchiveBuilder& SetUserData(const std::string& data, int64_t at = 0);
    ArchiveBuilder& SetEncipherTables(bool encipher);
    // A hi-block table even when no position needs one (versions 1 and above).
    ArchiveBuilder& SetHiBlockTable(bool present);
    ArchiveBuilder& SetRawChunkSize(uint32_t size);
    // Bytes appended after the archive's end.
    ArchiveBuilder& SetTrailer(const std::string& bytes);
    // "(listfile)" with every added name, then "(attributes)" with these columns (1 CRC-32,
    // 2 time, 4 MD5, 8 patch bits; see ArchiveFile), as the last two files; the two internal
    // files get zeros. 0: neither file.
    ArchiveBuilder& SetAttributes(uint32_t columns);
    // Runs on the hash and block tables after they are made and before they are written.
    ArchiveBuilder& SetTableEditor(
        std::function<void(std::vector<HashEntry>&, std::vector<StoredBlockEntry>&,
                           std::vector<uint16_t>&)>
            editor);

    ArchiveBuilder& AddFile(const ArchiveFile& file);
    ArchiveBuilder& AddFile(const std::string& name, const std::string& data);

    BuiltArchive Build() const;

private:
    uint16_t version_ = 1;
    uint32_t headerSize_ = 0;
    uint16_t sectorShift_ = 3;
    uint32_t hashCount_ = 0;
    int64_t headerOffset_ = -1;
    bool hasUserData_ = false;
    std::string userData_;
    int64_t userDataAt_ = 0;
    bool encipher_ = true;
    bool hiBlock_ = false;
    uint32_t rawChunkSize_ = 0;
    std::string trailer_;
    uint32_t attributeColumns_ = 0;
    std::function<void(std::vector<HashEntry>&, std::vector<StoredBlockEntry>&,
                       std::vector<uint16_t>&)>
        editor_;
    std::vector<ArchiveFile> files_;
};

// The slot a name lands in when the hash table of `count` slots is probed from its start.
uint32_t HashStartSlot(const std::string& name, uint32_t count);

// A memory file holding `bytes`; `buffer` receives the bytes and must outlive the file.
HZFILE OpenMemoryArchive(const std::string& bytes, System_Kovex::MemoryBuffer* buffer);
// Frees what OpenMemoryArchive put into `buffer`.
void FreeMemoryArchive(System_Kovex::MemoryBuffer* buffer);

}  // namespace Corvalen::Kovex::testing
