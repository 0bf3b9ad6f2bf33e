// Builds small ZQV archives byte by byte for tests: an optional user-data header, the archive
// header of any version, file data at chosen positions, the hash table, the block table and a
// hi-block table, plain or enciphered with the engine's own constants.
//
//     BuiltArchive built = ArchiveBuilder().SetVersion(1).AddFile("a\\b.txt", "hello").Build();
//     WriteFile(folder / "x.zqv", built.bytes);
//
// Files are placed one after another right behind the header unless a position is given; the
// tables follow the last file. With a raw chunk size (version 3) every file's stored bytes are
// followed by their chunk MD5s, and the table MD5s go into the header. Positions are relative
// to the archive header, as in the format.
//
// Malformed variants: edit the tables before they are written (SetTableEditor), or patch the
// built bytes (PatchHeader keeps a version-3 header's MD5 valid unless asked not to).
//
// Not thread-safe; one builder per test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/format/layout.h"
#include "archive/io/base_layers.h"

namespace Corvalen::Kovex::testing {

struct ArchiveFile {
    std::string name;
    std::string data;  // the stored bytes
    uint32_t flags = kBlockExists;
    int64_t position = -1;  // -1: right after the previous file
    int64_t fileSize = -1;  // -1: the size of `data`
    uint16_t locale = 0;
    uint8_t platform = 0;
    bool inHashTable = true;  // false: a block entry without a hash entry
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
    // Runs on the tables after they are made and before they are written.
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
