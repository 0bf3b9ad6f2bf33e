/*
 * Assembles an archive image in memory so that tests can control its layout, including sizes,
 * checksums and table entries that disagree with the data. The setters and AddFile collect
 * settings and files, and Build turns them into a BuiltArchive. Build places and encodes each file
 * first, because a file's key can depend on its position, then writes the hash and block tables
 * behind the data, and fills in the header last, once positions, sizes and digests are known.
 * Positions count from the archive header, while the finished bytes may carry user data before it
 * and a trailer after it.
 */
#include "archive/builder/archive_builder.h"

#include <cstdlib>
#include <cstring>

#include "archive/format/name_hash.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex::testing {
namespace {

// Data is written only below this position; entries beyond it describe data that is not there.
constexpr uint64_t kMaxWrittenPosition = 1ull << 30;

// Overwrites bytes at an absolute position and grows the string when the range passes its end. A
// gap is filled with zeros: 4 bytes put at 10 into an empty string give 14 bytes, the first 10 of
// them zero.
void PutBytes(std::string* out, uint64_t at, const void* data, size_t size) {
    if (out->size() < at + size)
        out->resize(at + size, '\0');
    std::memcpy(out->data() + at, data, size);
}

// Writes one digest per chunk, back to back from `at`, with a shorter last chunk where needed:
// 10000 bytes in chunks of 4096 give digests over 4096, 4096 and 1808 bytes, 48 bytes in all.
// `chunk` must not be zero, or the loop would never advance; Build checks this before calling.
void AppendChunkMD5s(std::string* out, uint64_t at, const std::string& data, uint32_t chunk) {
    uint64_t put = at;
    for (size_t start = 0; start < data.size(); start += chunk) {
        uint8_t digest[16];
        const size_t length = std::min<size_t>(chunk, data.size() - start);
        Hash::MD5Buffer(digest, data.data() + start, static_cast<int32_t>(length));
        PutBytes(out, put, digest, sizeof digest);
        put += sizeof digest;
    }
}

// Emits the low byte first whatever the host's byte order, so 100 becomes 64 00 00 00 in hex.
void Put32(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

// "(listfile)" and "(attributes)" (version 100) for `files`, appended to them.
void AppendInternalFiles(uint32_t columns, std::vector<ArchiveFile>* files) {
    // The list is gathered before the two internal files are appended, so it names neither of
    // them.
    std::string listFile;
    for (const ArchiveFile& file : *files)
        listFile += file.name + "\r\n";
    const size_t userFiles = files->size();
    // Rows cover the two internal files as well, since they get block entries of their own after
    // the user files. Row i describes block i, so the columns below must keep the order of
    // `files`.
    const size_t n = userFiles + 2;
    std::string attributes;
    Put32(&attributes, 100);
    Put32(&attributes, columns);
    if (columns & 1) {
        for (size_t i = 0; i < n; ++i) {
            const ArchiveFile* file = i < userFiles ? &(*files)[i] : nullptr;
            uint32_t crc = 0;
            // Internal files keep a CRC of zero. For a user file a non-negative crc32 replaces the
            // computed one, which lets a test record a value that does not match the data.
            if (file != nullptr)
                crc = file->crc32 >= 0 ? static_cast<uint32_t>(file->crc32)
                                       : Hash::Crc32(file->data.data(),
                                                     static_cast<uint32_t>(file->data.size()), 0);
            Put32(&attributes, crc);
        }
    }
    // This column takes eight bytes per row, all left at zero.
    if (columns & 2)
        attributes.append(8 * n, '\0');
    if (columns & 4) {
        for (size_t i = 0; i < n; ++i) {
            if (i >= userFiles) {
                attributes.append(16, '\0');
                continue;
            }
            const ArchiveFile& file = (*files)[i];
            // An md5 of exactly 16 bytes is recorded as given; with any other length, including
            // none, the digest is computed from the unencoded data.
            if (file.md5.size() == 16) {
                attributes += file.md5;
            } else {
                uint8_t digest[Hash::kMD5DigestSize];
                Hash::MD5Buffer(digest, file.data.data(), static_cast<int32_t>(file.data.size()));
                attributes.append(reinterpret_cast<const char*>(digest), sizeof digest);
            }
        }
    }
    if (columns & 8) {
        // One bit for each entry but the last, the most significant bit of each byte first.
        std::string bits((n + 6) / 8, '\0');
        // Bits for the internal files stay clear. With 8 user files n is 10, so (10 + 6) / 8 gives
        // 2 bytes for 9 bits; file 0 sets 0x80 in byte 0, and file 7 sets 0x01 there.
        for (size_t i = 0; i < userFiles; ++i) {
            if ((*files)[i].patchBit)
                bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
        }
        attributes += bits;
    }
    ArchiveFile list;
    list.name = "(listfile)";
    list.data = listFile;
    // The push order must match the row order above: the list takes the last row but one and the
    // attributes the last.
    files->push_back(list);
    ArchiveFile attributeFile;
    attributeFile.name = "(attributes)";
    attributeFile.data = attributes;
    files->push_back(attributeFile);
}

void TableMD5(const std::string& bytes, uint8_t* out) {
    Hash::MD5Buffer(out, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// --- encoded files (written here independently of the engine's readers) ---------------------

uint32_t FileKey(const ArchiveFile& file, uint64_t position, uint32_t fileSize) {
    // Only the part after the last slash of either kind feeds the key, so the same file name in
    // two directories gives the same base key.
    const size_t slash = file.name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? file.name : file.name.substr(slash + 1);
    uint32_t key = HashName(base.c_str(), kHashFileKey);
    // The adjusted key binds the file to its place and size, using the low 32 bits of the
    // position. A base key of 0x1000 at position 0x200 with size 0x10 gives 0x1200 ^ 0x10 =
    // 0x1210. Moving the stored bytes without encoding them again would therefore break
    // decryption.
    if (file.flags & kBlockKeyAdjusted)
        key = (key + static_cast<uint32_t>(position)) ^ fileSize;
    return key;
}

// Maps a sum of zero to 0xFFFFFFFF, because EncodeFile leaves zero in the table for a sector that
// has no checksum.
uint32_t SectorChecksum(const std::string& unit) {
    const uint32_t sum = Hash::Adler32(unit.data(), static_cast<uint32_t>(unit.size()), 0);
    return sum == 0 ? 0xFFFFFFFF : sum;
}

// One unit of `content` as the file's flags and methods say; `flagged` receives the codec's
// flag byte (1: no method of its own that checks the data).
std::string EncodeUnit(const ArchiveFile& file, const std::string& content, uint8_t* flagged) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    // Any other compression flag selects a bare DCL stream with no leading method byte. Under
    // 0x0200 a lone DCL method is handled here too, but with the method byte in front.
    const bool zcomp = (file.flags & kBlockCompressionMask) == 0x0200;
    const bool dclByte =
        zcomp && file.methods.size() == 1 && file.methods[0].method == System_ZComp::kMethodDcl;
    if (!zcomp || dclByte) {
        const std::vector<uint8_t> stream =
            System_ZComp::testing::DclEncode(bytes, content.size(), file.dcl);
        const size_t total = stream.size() + (dclByte ? 1 : 0);
        // Encoding must save at least one byte, or the content is stored as it is. For 100 bytes
        // of content a 99-byte stream is kept when bare, but with the method byte it totals 100
        // and is dropped. Empty content always takes this branch.
        if (total >= content.size()) {
            *flagged = 1;
            return content;
        }
        *flagged = 0;
        std::string unit =
            dclByte ? std::string(1, static_cast<char>(System_ZComp::kMethodDcl)) : std::string();
        unit.append(reinterpret_cast<const char*>(stream.data()), stream.size());
        return unit;
    }
    std::string unit(content.size(), '\0');
    // Goes in as the room available, the size of the content, and is read back after the call as
    // the length of the encoded unit.
    uint32_t length = static_cast<uint32_t>(unit.size());
    uint8_t flag = 0;
    if (!System_ZComp::Compress(unit.data(), &length, &flag, content.data(),
                                static_cast<uint32_t>(content.size()),
                                static_cast<uint32_t>(file.methods.size()), file.methods.data()))
        std::abort();  // a test asked for a method the codec does not know
    unit.resize(length);
    *flagged = flag;
    return unit;
}

std::string LittleEndianWords(const std::vector<uint32_t>& words) {
    std::string bytes(4 * words.size(), '\0');
    for (size_t i = 0; i < words.size(); ++i)
        StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 * i, words[i]);
    return bytes;
}

// The stored bytes of an encoded file at `position`; fills in `out`'s key, table and checksums.
std::string EncodeFile(const ArchiveFile& file, uint64_t position, uint32_t fileSize,
                       uint32_t sectorSize, BuiltFile* out) {
    // The key is computed and handed to the caller even when the file is not enciphered.
    const bool enciphered = (file.flags & kBlockEncryptionMask) != 0;
    const uint32_t key = FileKey(file, position, fileSize);
    out->key = key;
    const std::string& content = file.data;

    if ((file.flags & kBlockCompressionMask) == 0) {
        std::string stored = content;
        // Uncompressed data has no sector table, yet it is still enciphered sector by sector, the
        // key rising by one each time. The last piece may be shorter than a sector.
        if (enciphered) {
            for (size_t at = 0, unit = 0; at < stored.size(); at += sectorSize, ++unit)
                EncryptTable(stored.data() + at, std::min<size_t>(sectorSize, stored.size() - at),
                             static_cast<uint32_t>(key + unit));
        }
        return stored;
    }
    // A single unit is encoded as a whole and enciphered with the plain key. It returns before the
    // sector table and checksums, which stay unset in `out`.
    if (file.flags & kBlockSingleUnit) {
        uint8_t flagged = 0;
        std::string unit = EncodeUnit(file, content, &flagged);
        if (enciphered)
            EncryptTable(unit.data(), unit.size(), key);
        return unit;
    }

    // Rounds up: 1000 bytes in sectors of 512 give 999 / 512 + 1 = 2. Empty content needs its own
    // case because size() - 1 would wrap around.
    const uint32_t sectors =
        content.empty() ? 0 : static_cast<uint32_t>((content.size() - 1) / sectorSize + 1);
    std::vector<std::string> units;
    std::vector<uint32_t> sums(sectors, 0);
    for (uint32_t i = 0; i < sectors; ++i) {
        uint8_t flagged = 0;
        units.push_back(
            EncodeUnit(file, content.substr(size_t{i} * sectorSize, sectorSize), &flagged));
        // The sum covers the encoded unit before encryption; enciphering happens further down, on
        // a copy. Under kFlagged a sector whose flag byte is not 1 keeps a zero entry.
        if (file.checksums == SectorChecksums::kAll ||
            (file.checksums == SectorChecksums::kFlagged && flagged == 1))
            sums[i] = SectorChecksum(units.back());
    }

    std::string checksumTable;
    const bool withChecksums =
        file.checksums == SectorChecksums::kFlagged || file.checksums == SectorChecksums::kAll;
    if (withChecksums && sectors > 0) {
        // The editor runs before the sums are recorded and packed, so `out` reports the edited
        // values, the same ones that go into the stored bytes.
        if (file.checksumEditor)
            file.checksumEditor(sums);
        out->checksums = sums;
        const std::string plain = LittleEndianWords(sums);
        checksumTable.assign(plain.size(), '\0');
        uint32_t length = static_cast<uint32_t>(plain.size());
        uint8_t flag = 0;
        const System_ZComp::CompressionMethod sparse{System_ZComp::kMethodSparse, 0};
        System_ZComp::Compress(checksumTable.data(), &length, &flag, plain.data(),
                               static_cast<uint32_t>(plain.size()), 1, &sparse);
        checksumTable.resize(length);
    }

    // The extra entry marks the end of the checksum table. It is present even when no checksums
    // are written, and then equals the entry before it; only kNoTableEntry leaves it out.
    const bool entryN1 = file.checksums != SectorChecksums::kNoTableEntry;
    std::vector<uint32_t> table(sectors + (entryN1 ? 2 : 1));
    // Offsets count from the start of the stored file, so the first is the size of the table
    // itself. Two sectors encoded to 300 and 200 bytes give 16, 316, 516 and then 516 plus the
    // checksum table's size; without the extra entry they give 12, 312, 512.
    table[0] = static_cast<uint32_t>(4 * table.size());
    for (uint32_t i = 0; i < sectors; ++i)
        table[i + 1] = table[i] + static_cast<uint32_t>(units[i].size());
    if (entryN1)
        table[sectors + 1] = table[sectors] + static_cast<uint32_t>(checksumTable.size());
    // An edit changes only the stored offsets. The units below are still laid down in their
    // original order and sizes, so the table can be made to disagree with them.
    if (file.sectorTableEditor)
        file.sectorTableEditor(table);
    out->sectorTable = table;

    std::string stored = LittleEndianWords(table);
    // The table uses the key just below that of sector 0, and each sector adds its index. The
    // subtraction is unsigned, so a key of 0 wraps to 0xFFFFFFFF.
    if (enciphered)
        EncryptTable(stored.data(), stored.size(), key - 1);
    for (uint32_t i = 0; i < sectors; ++i) {
        std::string unit = units[i];
        if (enciphered)
            EncryptTable(unit.data(), unit.size(), key + i);
        stored += unit;
    }
    // The checksum table goes last and is never enciphered, even when the table and sectors are.
    stored += checksumTable;
    return stored;
}

}  // namespace

// Rebuilds the entry from what Build recorded while placing the file, so changes made by a table
// editor do not show here. An index out of range throws through at().
BlockEntry BuiltArchive::EntryOf(size_t file) const {
    const BuiltFile& built = files.at(file);
    BlockEntry entry{};
    entry.position = static_cast<int64_t>(built.position);
    entry.storedSize = built.storedSize;
    entry.fileSize = built.fileSize;
    entry.flags = built.flags;
    return entry;
}

// Turns an offset within a stored file into an index into `bytes`: a header at 512, a file at 208
// and an offset of 4 give 724. The file index is checked, the offset is not.
size_t BuiltArchive::HostOffset(size_t file, uint64_t offset) const {
    return static_cast<size_t>(headerOffset) + static_cast<size_t>(files.at(file).position) +
           static_cast<size_t>(offset);
}

// Overwrites one header field in the finished image; any width other than 2 or 4 writes 8 bytes.
// From version 3 on, the digest that follows the hashed bytes is then recomputed, unless keepMD5
// asks for the old one to stay and mismatch. The other members of BuiltArchive keep their values.
void BuiltArchive::PatchHeader(size_t field, uint64_t value, int width, bool keepMD5) {
    uint8_t* header = reinterpret_cast<uint8_t*>(bytes.data() + headerOffset);
    if (width == 2)
        StoreLE16(header + field, static_cast<uint16_t>(value));
    else if (width == 4)
        StoreLE32(header + field, static_cast<uint32_t>(value));
    else
        StoreLE64(header + field, value);
    if (version >= 3 && !keepMD5)
        Hash::MD5Buffer(header + kHeaderHashedBytes, header,
                        static_cast<int32_t>(kHeaderHashedBytes));
}

ArchiveBuilder& ArchiveBuilder::SetVersion(uint16_t version) {
    version_ = version;
    return *this;
}
// Zero selects the usual size for the version. The size also sets where the first file without a
// position of its own begins.
ArchiveBuilder& ArchiveBuilder::SetHeaderSize(uint32_t size) {
    headerSize_ = size;
    return *this;
}
// A sector is 512 shifted left by this value, so 3 gives 4096 bytes.
ArchiveBuilder& ArchiveBuilder::SetSectorShift(uint16_t shift) {
    sectorShift_ = shift;
    return *this;
}
// Zero lets Build choose. Any other count must be a power of two, since slots are found by masking
// with count - 1.
ArchiveBuilder& ArchiveBuilder::SetHashCount(uint32_t count) {
    hashCount_ = count;
    return *this;
}
// A negative offset lets Build decide: 0 without user data, otherwise the first aligned position
// after it.
ArchiveBuilder& ArchiveBuilder::SetHeaderOffset(int64_t offset) {
    headerOffset_ = offset;
    return *this;
}
ArchiveBuilder& ArchiveBuilder::SetUserData(const std::string& data, int64_t at) {
    hasUserData_ = true;
    userData_ = data;
    userDataAt_ = at;
    return *this;
}
ArchiveBuilder& ArchiveBuilder::SetEncipherTables(bool encipher) {
    encipher_ = encipher;
    return *this;
}
// A request that Build can override: a position above 32 bits forces the table in, and version 0
// always leaves it out.
ArchiveBuilder& ArchiveBuilder::SetHiBlockTable(bool present) {
    hiBlock_ = present;
    return *this;
}
// Takes effect only from version 3 on; zero means no chunk digests.
ArchiveBuilder& ArchiveBuilder::SetRawChunkSize(uint32_t size) {
    rawChunkSize_ = size;
    return *this;
}
// The trailer follows the archive and is not counted in its recorded size.
ArchiveBuilder& ArchiveBuilder::SetTrailer(const std::string& bytes) {
    trailer_ = bytes;
    return *this;
}
// A nonzero mask adds both internal files, the list included; zero adds neither.
ArchiveBuilder& ArchiveBuilder::SetAttributes(uint32_t columns) {
    attributeColumns_ = columns;
    return *this;
}
// The editor sees the tables after they are filled and before they are serialized, enciphered and
// hashed, so its changes end up in consistent digests and in the header's entry counts.
ArchiveBuilder& ArchiveBuilder::SetTableEditor(
    std::function<void(std::vector<HashEntry>&, std::vector<StoredBlockEntry>&,
                       std::vector<uint16_t>&)>
        editor) {
    editor_ = std::move(editor);
    return *this;
}
// The order of calls fixes the block index of each file.
ArchiveBuilder& ArchiveBuilder::AddFile(const ArchiveFile& file) {
    files_.push_back(file);
    return *this;
}
ArchiveBuilder& ArchiveBuilder::AddFile(const std::string& name, const std::string& data) {
    ArchiveFile file;
    file.name = name;
    file.data = data;
    return AddFile(file);
}

BuiltArchive ArchiveBuilder::Build() const {
    // Works on a copy, so building twice does not add the internal files twice.
    std::vector<ArchiveFile> files = files_;
    if (attributeColumns_ != 0)
        AppendInternalFiles(attributeColumns_, &files);
    BuiltArchive built;
    built.version = version_;
    const uint32_t headerSize = headerSize_ != 0 ? headerSize_ : HeaderSizeForVersion(version_);
    built.headerSize = headerSize;
    int64_t headerOffset = headerOffset_;
    if (headerOffset < 0) {
        headerOffset = 0;
        if (hasUserData_) {
            const int64_t end = userDataAt_ + static_cast<int64_t>(kUserDataHeaderSize) +
                                static_cast<int64_t>(userData_.size());
            // Rounds up to the alignment; an end that already lies on it stays put.
            headerOffset = (end + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment;
        }
    }
    built.headerOffset = headerOffset;

    std::string archive;  // header-relative bytes
    archive.resize(headerSize, '\0');

    // File data.
    const uint32_t chunk = version_ >= 3 ? rawChunkSize_ : 0;
    std::vector<StoredBlockEntry> blocks;
    std::vector<uint16_t> hiBlocks;
    uint64_t next = headerSize;
    bool needHiBlock = hiBlock_;
    const uint32_t sectorSize = 512u << sectorShift_;
    for (const ArchiveFile& file : files) {
        // A file without an explicit position goes right behind the furthest data so far.
        const uint64_t position = file.position >= 0 ? static_cast<uint64_t>(file.position) : next;
        const auto fileSize = static_cast<uint32_t>(
            file.fileSize >= 0 ? file.fileSize : static_cast<int64_t>(file.data.size()));
        BuiltFile placed;
        const std::string stored =
            file.encode ? EncodeFile(file, position, fileSize, sectorSize, &placed) : file.data;
        // Beyond the limit nothing is written and `next` stays where it was, yet the entry is
        // still recorded. A test can thus describe a huge position without allocating the space.
        if (position < kMaxWrittenPosition) {
            PutBytes(&archive, position, stored.data(), stored.size());
            if (chunk > 0)
                AppendChunkMD5s(&archive, position + stored.size(), stored, chunk);
            // Taking the maximum keeps a file placed at a low explicit position from pulling later
            // ones back over existing data. The chunk digests count as occupied space here, but
            // not in storedSize.
            next = std::max<uint64_t>(
                next, position + stored.size() + ChunkMD5Bytes(stored.size(), chunk));
        }
        StoredBlockEntry entry{};
        entry.positionLow = static_cast<uint32_t>(position);
        entry.storedSize = static_cast<uint32_t>(stored.size());
        entry.fileSize = fileSize;
        entry.flags = file.flags;
        blocks.push_back(entry);
        // The position is split across two tables: 0x100000200 is stored as 0x200 in the block
        // entry and 1 here.
        hiBlocks.push_back(static_cast<uint16_t>(position >> 32));
        if (position >> 32)
            needHiBlock = true;
        built.filePositions.push_back(position);
        placed.name = file.name;
        placed.position = position;
        placed.storedSize = entry.storedSize;
        placed.fileSize = fileSize;
        placed.flags = file.flags;
        built.files.push_back(std::move(placed));
    }
    if (version_ == 0)
        needHiBlock = false;

    // Hash table.
    uint32_t hashCount = hashCount_;
    // Picks a power of two with at least half the slots empty: 3 files get 8 slots, 5 files get
    // 16.
    if (hashCount == 0) {
        hashCount = 4;
        while (hashCount < 2 * files.size())
            hashCount *= 2;
    }
    std::vector<HashEntry> hashes(
        hashCount, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashSlotEmpty});
    for (size_t i = 0; i < files.size(); ++i) {
        // A file left out of the hash table still keeps its block entry.
        if (!files[i].inHashTable || hashCount == 0)
            continue;
        uint32_t slot = HashStartSlot(files[i].name, hashCount);
        // Linear probing that wraps at the end of the table. The probe limit ends the loop even
        // when a small fixed count leaves no empty slot.
        for (uint32_t probes = 0; probes < hashCount && hashes[slot].blockIndex != kHashSlotEmpty;
             ++probes)
            slot = (slot + 1) & (hashCount - 1);
        const uint64_t pair = HashNamePair(files[i].name.c_str());
        hashes[slot] = HashEntry{static_cast<uint32_t>(pair),
                                 static_cast<uint32_t>(pair >> 32),
                                 files[i].locale,
                                 files[i].platform,
                                 0,
                                 static_cast<uint32_t>(i)};
    }
    if (editor_)
        editor_(hashes, blocks, hiBlocks);

    std::string hashBytes(16 * hashes.size(), '\0');
    WriteHashEntries(hashes.data(), static_cast<uint32_t>(hashes.size()),
                     reinterpret_cast<uint8_t*>(hashBytes.data()));
    std::string blockBytes(16 * blocks.size(), '\0');
    WriteStoredBlockEntries(blocks.data(), static_cast<uint32_t>(blocks.size()),
                            reinterpret_cast<uint8_t*>(blockBytes.data()));
    // Only these two tables are enciphered; the high-position table is written plain.
    if (encipher_) {
        EncryptTable(hashBytes.data(), hashBytes.size(), kHashTableKey);
        EncryptTable(blockBytes.data(), blockBytes.size(), kBlockTableKey);
    }
    std::string hiBytes;
    if (needHiBlock) {
        hiBytes.resize(2 * hiBlocks.size());
        for (size_t i = 0; i < hiBlocks.size(); ++i)
            StoreLE16(reinterpret_cast<uint8_t*>(hiBytes.data()) + 2 * i, hiBlocks[i]);
    }

    const uint64_t hashPosition = std::max<uint64_t>(next, archive.size());
    PutBytes(&archive, hashPosition, hashBytes.data(), hashBytes.size());
    const uint64_t blockPosition = hashPosition + hashBytes.size();
    PutBytes(&archive, blockPosition, blockBytes.data(), blockBytes.size());
    const uint64_t hiPosition = needHiBlock ? blockPosition + blockBytes.size() : 0;
    if (needHiBlock)
        PutBytes(&archive, hiPosition, hiBytes.data(), hiBytes.size());
    const uint64_t archiveSize = blockPosition + blockBytes.size() + hiBytes.size();
    archive.resize(archiveSize, '\0');

    ArchiveHeader h{};
    h.magic = kArchiveMagic;
    h.archiveSize32 = static_cast<uint32_t>(archiveSize);
    h.version = version_;
    h.sectorShift = sectorShift_;
    h.hashTablePositionLow = static_cast<uint32_t>(hashPosition);
    h.blockTablePositionLow = static_cast<uint32_t>(blockPosition);
    // Counts come from the vectors, so entries added or removed by the editor are reflected.
    h.hashCount = static_cast<uint32_t>(hashes.size());
    h.blockCount = static_cast<uint32_t>(blocks.size());
    h.hiBlockPosition = hiPosition;
    h.hashTablePositionHigh = static_cast<uint16_t>(hashPosition >> 32);
    h.blockTablePositionHigh = static_cast<uint16_t>(blockPosition >> 32);
    h.archiveSize = archiveSize;
    h.hashTableSize = hashBytes.size();
    h.blockTableSize = blockBytes.size();
    h.hiBlockTableSize = hiBytes.size();
    h.rawChunkSize = chunk;
    // The digests cover the table bytes as written, that is, after encryption.
    TableMD5(blockBytes, h.blockTableMD5);
    TableMD5(hashBytes, h.hashTableMD5);
    if (!hiBytes.empty())
        TableMD5(hiBytes, h.hiBlockTableMD5);
    uint8_t headerBytes[kArchiveHeaderRoom];
    WriteArchiveHeader(h, headerBytes);
    // Puts the size in use into bytes 4 to 7. This must come before the digest below, which covers
    // the header's leading bytes.
    StoreLE32(headerBytes + 4, headerSize);
    if (version_ >= 3)
        Hash::MD5Buffer(headerBytes + kHeaderHashedBytes, headerBytes,
                        static_cast<int32_t>(kHeaderHashedBytes));
    // A smaller header size cuts the header short, and a larger one leaves zeros after it.
    std::memcpy(archive.data(), headerBytes, std::min<size_t>(headerSize, kArchiveHeaderRoom));

    built.hashTablePosition = hashPosition;
    built.blockTablePosition = blockPosition;
    built.hiBlockPosition = hiPosition;
    built.archiveSize = archiveSize;

    std::string host;
    if (hasUserData_) {
        uint8_t userHeader[kUserDataHeaderSize];
        // The recorded offset runs from the start of the user data header to the archive header,
        // not from the start of the host bytes.
        WriteUserDataHeader(UserDataHeader{kUserDataMagic, static_cast<uint32_t>(userData_.size()),
                                           static_cast<uint32_t>(headerOffset - userDataAt_)},
                            userHeader);
        PutBytes(&host, static_cast<uint64_t>(userDataAt_), userHeader, sizeof userHeader);
        PutBytes(&host, static_cast<uint64_t>(userDataAt_) + kUserDataHeaderSize, userData_.data(),
                 userData_.size());
    }
    host.resize(static_cast<size_t>(headerOffset), '\0');
    host += archive;
    host += trailer_;
    built.bytes = std::move(host);
    return built;
}

// Masking stands in for a modulo and needs a power of two: with 16 slots a hash of 0x1237 starts
// at slot 7.
uint32_t HashStartSlot(const std::string& name, uint32_t count) {
    return HashName(name.c_str(), kHashTableOffset) & (count - 1);
}

// Gives the buffer its own heap copy of the bytes, which the caller releases with
// FreeMemoryArchive. At least one byte is requested, because malloc(0) may return null.
HZFILE OpenMemoryArchive(const std::string& bytes, System_Kovex::MemoryBuffer* buffer) {
    buffer->size = bytes.size();
    buffer->data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buffer->data, bytes.data(), bytes.size());
    return System_Kovex::OpenMemoryFile(buffer);
}

// Clearing the pointer makes a second call harmless, as free accepts null. It does not close the
// file handle opened on the buffer.
void FreeMemoryArchive(System_Kovex::MemoryBuffer* buffer) {
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->size = 0;
}

}  // namespace Corvalen::Kovex::testing
