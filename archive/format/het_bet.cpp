/*
 * Finds a file's entry index from its name through two bit-packed tables, and builds, saves and
 * loads both. The HET keeps one byte of each name's hash and an entry index per slot; the BET
 * keeps the file entries and the rest of each hash, so a lookup needs the two together. When
 * building, the BET comes first, because its entry count sizes the HET and its hash column must
 * have the right width before names go in. Both tables hang off the ArchiveContext, and a build or
 * read that fails leaves its new table out of it.
 */
#include "archive/format/het_bet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "archive/api/archive_files.h"
#include "archive/format/archive_tables.h"
#include "archive/format/name_hash.h"
#include "core/hash/jenkins.h"
#include "core/util/inline_byte_buffer.h"

namespace Corvalen::Kovex {
namespace {

// memcpy of `count` bytes that allows an empty range: a table or array with no entries has no
// storage, and memcpy must not be handed its null start even for zero bytes.
void CopyBytes(void* to, const void* from, size_t count) {
    if (count != 0)
        std::memcpy(to, from, count);
}

// Eight 32-bit fields, at offsets 0 to 28. SaveHashEntryTableToBuffer and ReadHetBody must agree
// on their order.
constexpr uint32_t kHetHeaderSize = 32;
// Nineteen 32-bit fields. SaveBlockTableToBuffer checks this size at compile time, and ReadBetBody
// reads the same nineteen.
constexpr uint32_t kBetHeaderSize = 76;
constexpr uint32_t kNotFound = 0xFFFFFFFF;

// Number of bits needed to hold `value`: 5 gives 3, 8 gives 4, and 0 gives 0. The zero case
// matters for the BET, where a column that holds nothing but zeros takes no room at all.
uint32_t BitLength(uint64_t value) {
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

// Mask of the low `bits` bits. 64 is a case of its own because shifting a 64-bit value by 64 is
// undefined.
uint64_t MaskOf(uint32_t bits) {
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// Rounds up to whole bytes: 8 bits take 1 byte, 9 take 2.
uint64_t BytesFor(uint64_t bits) {
    return (bits + 7) / 8;
}

// The pieces of a name's hash for a HET of `bits` bits.
struct HetKey {
    // The masked name hash with its top bit forced on. Its remainder by the slot count is the slot
    // where probing starts.
    uint64_t h;
    // The top eight bits of `h`. The forced top bit makes it at least 0x80, so it can't be
    // mistaken for the 0 that marks an empty slot.
    uint8_t slotByte;
    // The bits of `h` below the slot byte, kept in the BET under the entry's index. With the slot
    // byte it makes up the whole of `h`.
    uint64_t hash2;
};

// Splits a hash into what the two tables store. With 64 hash bits, 0x0123456789ABCDEF becomes h =
// 0x8123456789ABCDEF, slotByte = 0x81 and hash2 = 0x23456789ABCDEF. HetInsert and HetFindIndex
// must both go through here, or names put in would not be found again.
HetKey KeyOf(const HetTable* het, uint64_t nameHash) {
    HetKey key{};
    key.h = (nameHash & het->hashMask) | het->topBit;
    key.slotByte = static_cast<uint8_t>((key.h >> (het->hashBits - 8)) & 0xFF);
    key.hash2 = key.h & (het->hashMask >> 8);
    return key;
}

// Slots lie indexSizeTotal bits apart, but only the low indexSize bits of each are the index; a
// loaded table may have extra bits between them.
uint32_t SlotIndex(const HetTable* het, uint32_t slot) {
    return static_cast<uint32_t>(
        het->indexes.Read(static_cast<uint64_t>(slot) * het->indexSizeTotal, het->indexSize));
}

// Fills the vector with `count` zero values and turns running out of memory into false, so callers
// can give up without an exception.
template <typename T>
bool Allocate(std::vector<T>* vector, size_t count) {
    try {
        vector->assign(count, T{});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Gives the hash column a new width and sets all of it to zero, so hashes stored before are lost.
// The width has to be the HET's hash bits less 8: a narrower column would cut off hash2 and the
// comparison in HetFindIndex would fail.
bool ResetHash2(BetTable* bet, uint32_t total) {
    bet->hash2SizeTotal = total;
    bet->hash2ExtraBits = 0;
    bet->hash2Size = total;
    return bet->hash2.Make(static_cast<uint64_t>(bet->entryCount) * total, 0);
}

}  // namespace

// --- bit arrays ----------------------------------------------------------------------------

bool BitArray::Make(uint64_t bits, uint8_t fill) {
    // assign replaces the old contents, so Make can be called again on an array in use. On failure
    // the array ends up empty, not half changed.
    try {
        bytes.assign(static_cast<size_t>(BytesFor(bits)), fill);
    } catch (const std::bad_alloc&) {
        Free();
        return false;
    }
    bitCount = bits;
    return true;
}

void BitArray::Free() {
    // Swapping with an empty vector gives the memory back, which clear() need not do. The zero
    // bitCount also tells HetInsert that the array has to be made again.
    std::vector<uint8_t>().swap(bytes);
    bitCount = 0;
}

// Stores the low `width` bits of `value`, lowest bit first, across byte borders. Writing 1011
// (binary) in 4 bits at bit 6 sets bits 6 and 7 of byte 0, clears bit 0 of byte 1 and sets its bit
// 1. Higher bits of `value` are dropped silently, so a caller that cares must check the range
// first.
bool BitArray::Write(uint64_t bit, uint32_t width, uint64_t value) {
    // Written as a subtraction after `bit > bitCount` is ruled out, so that neither side can wrap;
    // `bit + width` could for a huge `bit`.
    if (width > 64 || bit > bitCount || width > bitCount - bit)
        return false;
    for (uint32_t j = 0; j < width; ++j) {
        const uint64_t at = bit + j;
        const uint8_t mask = static_cast<uint8_t>(1u << (at % 8));
        if ((value >> j) & 1)
            bytes[at / 8] |= mask;
        else
            bytes[at / 8] &= static_cast<uint8_t>(~mask);
    }
    return true;
}

// Reverse of Write. A range outside the array reads as 0, which looks the same as a stored 0, so
// callers check their index before they trust the value.
uint64_t BitArray::Read(uint64_t bit, uint32_t width) const {
    if (width == 0 || width > 64 || bit > bitCount || width > bitCount - bit)
        return 0;
    uint64_t value = 0;
    uint32_t j = 0;
    // Whole bytes where the field is byte-aligned, single bits at its edges.
    while (j < width) {
        const uint64_t at = bit + j;
        // Reading 12 bits at bit 6 takes two single bits, then byte 1 whole, then two single bits
        // of byte 2.
        if (at % 8 == 0 && width - j >= 8) {
            value |= static_cast<uint64_t>(bytes[at / 8]) << j;
            j += 8;
        } else {
            value |= static_cast<uint64_t>((bytes[at / 8] >> (at % 8)) & 1) << j;
            ++j;
        }
    }
    return value;
}

// --- tables --------------------------------------------------------------------------------

HetTable::~HetTable() {
    std::fill(slots.begin(), slots.end(), uint8_t{0});
}

BetTable::~BetTable() {
    std::fill(fileTable.bytes.begin(), fileTable.bytes.end(), uint8_t{0});
}

// Hashes a name so that spelling variants meet: ASCII capitals become small and '/' becomes '\\',
// so "Data/A.TXT" and "data\\a.txt" give the same value. A null name hashes like an empty one. At
// most 259 characters count, so longer names with the same first 259 hash alike.
uint64_t HetNameHash(const char* name) {
    char copy[260];
    size_t length = 0;
    if (name != nullptr) {
        for (; length < 259 && name[length] != '\0'; ++length) {
            char c = name[length];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            else if (c == '/')
                c = '\\';
            copy[length] = c;
        }
    }
    // These go in as seeds and come back as the two halves of the hash. Other seeds would change
    // the hash of each name, and tables already saved would no longer match.
    uint32_t first = 2;
    uint32_t second = 1;
    Hash::HashLittle2(copy, length, &first, &second);
    return static_cast<uint64_t>(second) << 32 | first;
}

// Keeps the three hash fields in step; change them only together. `bits` must be 1 to 64, since 0
// would make the shift below invalid.
void SetHetHashBits(HetTable* het, uint32_t bits) {
    het->hashBits = bits;
    het->hashMask = MaskOf(bits);
    het->topBit = uint64_t{1} << (bits - 1);
}

// Makes an empty HET with all slots free. The index array is left unmade until HetInsert or
// ReadHetBody needs it.
std::unique_ptr<HetTable> MakeHetTable(uint32_t maxEntries, uint32_t hashBits) {
    // Eight hash bits go to the slot byte, so at least 9 are needed for the BET to have one left
    // to compare.
    if (maxEntries > kMaxTableEntries || hashBits < 9 || hashBits > 64)
        return nullptr;
    auto het = std::make_unique<HetTable>();
    het->maxEntries = maxEntries;
    // A third more slots than entries, rounded down: 3 entries get 4 slots, but 1 entry gets 1 and
    // 2 get 2. Small tables can therefore be completely full, and 0 entries give 0 slots, which is
    // why the probing code checks for both.
    het->slotCount = static_cast<uint32_t>(static_cast<uint64_t>(maxEntries) * 100 / 75);
    // Wide enough for maxEntries itself, one more than the largest index. For 3 entries that is 2
    // bits, and the all-ones value 3 is never a valid index.
    het->indexSize = BitLength(maxEntries);
    het->indexSizeTotal = het->indexSize;
    het->indexExtraBits = 0;
    SetHetHashBits(het.get(), hashBits);
    if (!Allocate(&het->slots, het->slotCount))
        return nullptr;
    return het;
}

// Makes a BET with just the optional columns that `openFlags` asks for, zeroed. The entry layout
// and the packed arrays stay unset: BetComputeWidths or ReadBetBody supplies the layout, and
// ResetHash2 or ReadBetBody the hash column.
std::unique_ptr<BetTable> MakeBetTable(uint32_t entryCount, uint32_t openFlags) {
    if (entryCount > kMaxTableEntries)
        return nullptr;
    auto bet = std::make_unique<BetTable>();
    bet->entryCount = entryCount;
    bet->openFlags = openFlags;
    // Each line passes if its column isn't wanted or was allocated; the first failed allocation
    // stops the rest. The delta column holds one bit per entry, hence BytesFor.
    const bool ok =
        (!(openFlags & kOpenKeepTimeColumn) || Allocate(&bet->times, entryCount)) &&
        (!(openFlags & kOpenKeepCRC32Column) || Allocate(&bet->crcs, entryCount)) &&
        (!(openFlags & kOpenKeepMD5Column) || Allocate(&bet->md5s, entryCount)) &&
        (!(openFlags & kOpenKeepDeltaColumn) || Allocate(&bet->delta, BytesFor(entryCount)));
    if (!ok)
        return nullptr;
    if (openFlags & kOpenKeepVerifyColumn) {
        if (!bet->verifyPending.Make(entryCount, 0))
            return nullptr;
        bet->hasVerifyColumn = true;
    }
    return bet;
}

HetTable* HetOf(const ArchiveContext* context) {
    return static_cast<HetTable*>(context->het.get());
}

BetTable* BetOf(const ArchiveContext* context) {
    return static_cast<BetTable*>(context->bet.get());
}

// BuildBetForArchive may clear the block entries once they are packed. From then on the BET is
// what knows the count.
uint32_t BlockEntryCount(const ArchiveContext* context) {
    if (!context->blockEntries.empty() || context->bet == nullptr)
        return static_cast<uint32_t>(context->blockEntries.size());
    return BetOf(context)->entryCount;
}

// --- lookup --------------------------------------------------------------------------------

uint32_t HetFindIndex(const HetTable* het, uint64_t nameHash, const BetTable* bet) {
    if (het == nullptr || bet == nullptr || het->slotCount == 0 ||
        het->slots.size() < het->slotCount)
        return kNotFound;
    const HetKey key = KeyOf(het, nameHash);
    const auto first = static_cast<uint32_t>(key.h % het->slotCount);
    uint32_t slot = first;
    do {
        const uint8_t byte = het->slots[slot];
        // An empty slot ends the search, since HetInsert would have used it for this name.
        // Clearing a single slot would therefore hide names placed beyond it.
        if (byte == 0)
            break;
        if (byte == key.slotByte) {
            const uint32_t index = SlotIndex(het, slot);
            // The range check has to come first. Reading hash2 past the end gives 0, which could
            // equal a real hash2, and an index from a loaded table may hold anything.
            if (index < bet->entryCount && BetGetHash2(bet, index) == key.hash2)
                return index;
        }
        // Wraps to slot 0 after the last one. The loop's condition stops it after one full round
        // when no slot is empty.
        slot = slot + 1 == het->slotCount ? 0 : slot + 1;
    } while (slot != first);
    return kNotFound;
}

uint32_t HetFindName(const HetTable* het, const char* name, const BetTable* bet) {
    return HetFindIndex(het, HetNameHash(name), bet);
}

// Puts a name in the first free slot from its home slot and its hash2 in the BET. The BET's hash
// column must already be hashBits - 8 wide. False can mean a bad index, a hash already present, a
// full table or a failed write, and the caller isn't told which.
bool HetInsert(HetTable* het, const char* name, uint32_t entryIndex, BetTable* bet) {
    if (het == nullptr || bet == nullptr || het->slotCount == 0 || entryIndex >= bet->entryCount)
        return false;
    // The first insert after MakeHetTable or GrowHetHashBits makes the index array. All ones marks
    // unused indexes, as that value is too large to be an entry's index.
    if (het->indexes.bitCount == 0 &&
        !het->indexes.Make(static_cast<uint64_t>(het->slotCount) * het->indexSizeTotal, 0xFF))
        return false;
    const HetKey key = KeyOf(het, HetNameHash(name));
    const auto first = static_cast<uint32_t>(key.h % het->slotCount);
    uint32_t slot = first;
    while (het->slots[slot] != 0) {
        const uint32_t index = SlotIndex(het, slot);
        if (het->slots[slot] == key.slotByte && index < bet->entryCount &&
            BetGetHash2(bet, index) == key.hash2)
            return false;  // the name (or one hashing alike) is there already
        slot = slot + 1 == het->slotCount ? 0 : slot + 1;
        if (slot == first)
            return false;  // full
    }
    // The index goes in before the slot byte, so if this write fails the slot still counts as
    // empty.
    if (!het->indexes.Write(static_cast<uint64_t>(slot) * het->indexSizeTotal, het->indexSize,
                            entryIndex))
        return false;
    het->slots[slot] = key.slotByte;
    return BetSetHash2(bet, entryIndex, key.hash2);
}

// Adds one hash bit, to part names that looked alike. Existing slot bytes and hashes were cut from
// the old width and can't be converted, so both tables are emptied and the caller must insert all
// names again. Returns false at 64 bits, the whole of the name hash.
bool GrowHetHashBits(ArchiveContext* context, uint32_t* bits) {
    HetTable* het = HetOf(context);
    BetTable* bet = BetOf(context);
    if (het == nullptr || bet == nullptr || *bits >= 64)
        return false;
    ++*bits;
    het->indexes.Free();
    std::fill(het->slots.begin(), het->slots.end(), uint8_t{0});
    SetHetHashBits(het, *bits);
    return ResetHash2(bet, *bits - 8);
}

// --- building ------------------------------------------------------------------------------

bool BuildHetFromNames(ArchiveContext* context, uint32_t firstBits, const char* listText,
                       uint32_t length) {
    HetTable* het = HetOf(context);
    BetTable* bet = BetOf(context);
    if (het == nullptr || bet == nullptr)
        return false;
    // A list text is parsed into a pool of its own: the context's pool may be lent to the
    // archive's name list.
    NamePool textPool;
    const NamePool* pool = &textPool;
    if (listText != nullptr) {
        ParseListFile(&textPool, listText, length);
    } else {
        if (!context->namePool.made) {
            context->namePool.made = true;
            if (!LoadListFile(&context->namePool, context->handle)) {
                const int32_t slot = FindHashEntry(context, kListFileName, true);
                if (slot < 0)
                    return true;  // no "(listfile)": nothing to add
                BlockEntry entry{};
                const uint32_t index = context->hashEntries[static_cast<size_t>(slot)].blockIndex;
                if (index < BlockEntryCount(context))
                    GetBlockEntry(&entry, context, index);
                // The list file is in the hash table but could not be loaded. That is a failure if
                // its block exists; an absent block or a delete marker counts as having no list.
                return !(entry.flags & kBlockExists) || (entry.flags & kBlockDeleteMarker);
            }
        }
        pool = &context->namePool;
    }
    uint32_t bits = firstBits;
    NamePoolCursor cursor(pool);
    bool internal = false;
    while (const char* name = cursor.Next(&internal)) {
        const int32_t slot = FindHashEntry(context, name, true);
        if (slot < 0) {
            // Names the pool marks as internal may be missing from the archive. Any other name
            // that isn't in the hash table ends the build.
            if (internal)
                continue;
            return false;
        }
        const uint32_t index = context->hashEntries[static_cast<size_t>(slot)].blockIndex;
        if (HetInsert(het, name, index, bet))
            continue;
        // Each refused insert is answered with one more hash bit. A cause that more bits can't
        // cure, such as a full table, runs on to 64 bits and then ends in false. Starting at 64,
        // the first refusal is final.
        if (!GrowHetHashBits(context, &bits))
            return false;
        // Growing emptied the tables, so the names already inserted have to go in again from the
        // first.
        cursor.Restart();
    }
    return true;
}

void BuildHetForArchive(ArchiveContext* context, const char* listText, uint32_t length,
                        bool dropHashTable) {
    BetTable* bet = BetOf(context);
    // 56 is the 64 hash bits used below less the 8 in the slot byte. This must come before the
    // first HetInsert, which writes into the column.
    if (bet == nullptr || !ResetHash2(bet, 56))
        return;
    context->het = MakeHetTable(bet->entryCount, 64);
    if (context->het == nullptr || !BuildHetFromNames(context, 64, listText, length)) {
        // Without a complete HET the context goes on with its hash entries, which are still in
        // place here.
        context->het.reset();
        return;
    }
    // Only now can the hash entries go: BuildHetFromNames needed them to turn names into block
    // indexes.
    if (dropHashTable) {
        std::vector<HashEntry>().swap(context->hashEntries);
    }
}

// Keeps each distinct flags value once, in the order first seen. Packed entries hold a position in
// this list, so it may grow at the end but must not be reordered.
void BetAddFlagValue(BetTable* bet, uint32_t value) {
    if (std::find(bet->flagValues.begin(), bet->flagValues.end(), value) == bet->flagValues.end())
        bet->flagValues.push_back(value);
}

// Finds the largest value of each column and makes the column just wide enough for it. Must run
// before BetStoreEntry, which sizes the packed table by entrySize. A later entry with a larger
// value won't fit and is refused there.
void BetComputeWidths(BetTable* bet, const BlockTable& entries) {
    uint64_t position = 0;
    uint64_t stored = 0;
    uint64_t size = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const BlockTable::Record& r = entries.record(i);
        position =
            std::max<uint64_t>(position, static_cast<uint64_t>(std::max<int64_t>(0, r.position)));
        stored = std::max<uint64_t>(stored, r.storedSize);
        size = std::max<uint64_t>(size, r.fileSize);
        BetAddFlagValue(bet, r.flags);
    }
    const auto flags = static_cast<uint32_t>(bet->flagValues.size());
    bet->bitCountPosition = BitLength(position);
    bet->bitCountFileSize = BitLength(size);
    bet->bitCountStoredSize = BitLength(stored);
    // One shared flags value needs no index at all. The width is that of the count, not of the
    // last position: 3 values take 2 bits, 4 take 3.
    bet->bitCountFlagIndex = flags >= 2 ? BitLength(flags) : 0;
    bet->bitCountReserved = 0;
    // The columns follow each other without gaps. Widths of 10, 9, 8 and 2 bits start at 0, 10, 19
    // and 27, and an entry takes 29 bits.
    bet->bitIndexPosition = 0;
    bet->bitIndexFileSize = bet->bitCountPosition;
    bet->bitIndexStoredSize = bet->bitIndexFileSize + bet->bitCountFileSize;
    bet->bitIndexFlagIndex = bet->bitIndexStoredSize + bet->bitCountStoredSize;
    bet->bitIndexReserved = bet->bitIndexFlagIndex + bet->bitCountFlagIndex;
    bet->entrySize = bet->bitIndexReserved + bet->bitCountReserved;
}

bool BetStoreEntry(BetTable* bet, uint32_t index, const BlockEntry& entry) {
    if (index >= bet->entryCount)
        return false;
    // Made on the first store, when entrySize is known. Later calls must use the same layout, as
    // the bits are not moved.
    if (bet->fileTable.bitCount == 0 &&
        !bet->fileTable.Make(static_cast<uint64_t>(bet->entryCount) * bet->entrySize, 0))
        return false;
    // Entries are packed without padding, so with 29-bit entries the second starts at bit 29,
    // inside byte 3.
    const uint64_t at = static_cast<uint64_t>(index) * bet->entrySize;
    const auto position = static_cast<uint64_t>(std::max<int64_t>(0, entry.position));
    const auto fileSize = static_cast<uint64_t>(std::max<int64_t>(0, entry.fileSize));
    const auto storedSize = static_cast<uint64_t>(std::max<int64_t>(0, entry.storedSize));
    // BitArray::Write would drop the upper bits without a word and the entry would read back
    // wrong, so all three values are tested before the first is written.
    if ((position & ~MaskOf(bet->bitCountPosition)) != 0 ||
        (fileSize & ~MaskOf(bet->bitCountFileSize)) != 0 ||
        (storedSize & ~MaskOf(bet->bitCountStoredSize)) != 0)
        return false;  // a value wider than its field
    if (!bet->fileTable.Write(at + bet->bitIndexPosition, bet->bitCountPosition, position) ||
        !bet->fileTable.Write(at + bet->bitIndexFileSize, bet->bitCountFileSize, fileSize) ||
        !bet->fileTable.Write(at + bet->bitIndexStoredSize, bet->bitCountStoredSize, storedSize))
        return false;
    if (bet->flagValues.size() >= 2) {
        const auto found = std::find(bet->flagValues.begin(), bet->flagValues.end(), entry.flags);
        if (found == bet->flagValues.end())
            return false;
        const auto flagIndex = static_cast<uint64_t>(found - bet->flagValues.begin());
        if (!bet->fileTable.Write(at + bet->bitIndexFlagIndex, bet->bitCountFlagIndex, flagIndex))
            return false;
    }
    return true;
}

bool BetStoreAll(ArchiveContext* context) {
    BetTable* bet = BetOf(context);
    if (bet == nullptr)
        return false;
    for (uint32_t i = 0; i < bet->entryCount && i < context->blockEntries.size(); ++i) {
        if (!BetStoreEntry(bet, i, context->blockEntries.Get(i)))
            return false;
    }
    return true;
}

// Packs the context's block entries into a new BET and, if asked, drops the originals. The block
// entries are cleared only at the end, so each failure leaves them intact. The hash column is
// still empty afterwards; BuildHetForArchive fills it.
void BuildBetForArchive(ArchiveContext* context, bool dropBlockEntries) {
    const auto count = static_cast<uint32_t>(context->blockEntries.size());
    std::unique_ptr<BetTable> bet = MakeBetTable(count, context->openFlags);
    if (bet == nullptr)
        return;
    BetComputeWidths(bet.get(), context->blockEntries);
    context->bet = std::move(bet);
    if (!BetStoreAll(context)) {
        context->bet.reset();
        return;
    }
    BetTable* made = BetOf(context);
    // The columns keep what the block entries had, for the archive's own use afterwards.
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = context->blockEntries.Get(i);
        if (!made->times.empty())
            made->times[i] = entry.fileTime;
        if (!made->crcs.empty())
            made->crcs[i] = entry.crc32;
        if (!made->md5s.empty())
            std::memcpy(made->md5s[i].data(), entry.md5, 16);
        // This column runs from the highest bit down, unlike BitArray: entry 10 is bit 0x20 of
        // byte 1.
        if (!made->delta.empty() && entry.deltaFlag)
            made->delta[i / 8] = static_cast<uint8_t>(made->delta[i / 8] | (0x80 >> (i % 8)));
        if (made->hasVerifyColumn)
            made->verifyPending.Write(i, 1, entry.verifyPending ? 1 : 0);
    }
    if (dropBlockEntries)
        context->blockEntries.clear();
}

// Unpacks one entry by the layout in the BET. Besides the verify mark, the optional columns are
// not copied out, so time, CRC32 and MD5 keep their default values here.
bool BetReadEntry(const BetTable* bet, uint32_t index, BlockEntry* out) {
    *out = BlockEntry{};
    if (bet == nullptr || index >= bet->entryCount)
        return false;
    const uint64_t at = static_cast<uint64_t>(index) * bet->entrySize;
    out->position = static_cast<int64_t>(
        bet->fileTable.Read(at + bet->bitIndexPosition, bet->bitCountPosition));
    out->fileSize = static_cast<int64_t>(
        bet->fileTable.Read(at + bet->bitIndexFileSize, bet->bitCountFileSize));
    out->storedSize = static_cast<int64_t>(
        bet->fileTable.Read(at + bet->bitIndexStoredSize, bet->bitCountStoredSize));
    const size_t flags = bet->flagValues.size();
    if (flags == 0)
        return false;
    if (flags >= 2) {
        const uint64_t flagIndex =
            bet->fileTable.Read(at + bet->bitIndexFlagIndex, bet->bitCountFlagIndex);
        // The index field can hold more values than the list has, for example 3 in 2 bits with
        // three flags values, so a loaded entry may point past the end. The half-filled result is
        // then cleared.
        if (flagIndex >= flags) {
            *out = BlockEntry{};
            return false;
        }
        out->flags = bet->flagValues[static_cast<size_t>(flagIndex)];
    } else {
        out->flags = bet->flagValues[0];
    }
    if (bet->hasVerifyColumn)
        out->verifyPending = static_cast<uint8_t>(bet->verifyPending.Read(index, 1));
    return true;
}

// `value` must fit in hash2Size bits, as KeyOf's hash2 does when the column was sized for the same
// HET.
bool BetSetHash2(BetTable* bet, uint32_t index, uint64_t value) {
    return bet->hash2.Write(static_cast<uint64_t>(index) * bet->hash2SizeTotal, bet->hash2Size,
                            value);
}

uint64_t BetGetHash2(const BetTable* bet, uint32_t index) {
    return bet->hash2.Read(static_cast<uint64_t>(index) * bet->hash2SizeTotal, bet->hash2Size);
}

// Turns a HET's hash width into the column width, 64 into 56, and returns it. The stored hashes
// are wiped, so call it before inserting names.
uint32_t BetSetHash2Size(BetTable* bet, uint32_t hashBits) {
    const uint32_t size = hashBits >= 8 ? hashBits - 8 : 0;
    ResetHash2(bet, size);
    return size;
}

// Returns false when the BET was made without the verify column, so false here doesn't have to
// mean a bad index.
bool BetSetVerifyPending(BetTable* bet, uint32_t index, bool value) {
    return bet->hasVerifyColumn && index < bet->entryCount &&
           bet->verifyPending.Write(index, 1, value ? 1 : 0);
}

bool BetGetVerifyPending(const BetTable* bet, uint32_t index) {
    return bet->hasVerifyColumn && index < bet->entryCount &&
           bet->verifyPending.Read(index, 1) != 0;
}

// --- bodies --------------------------------------------------------------------------------

uint64_t HetBodySize(const HetTable* het) {
    return kHetHeaderSize + uint64_t{het->slotCount} +
           BytesFor(static_cast<uint64_t>(het->slotCount) * het->indexSizeTotal);
}

// Bytes the saved BET takes. The entries and the hashes are rounded up to whole bytes separately:
// 3 entries of 29 bits with 56-bit hashes and 3 flags values take 76 + 12 + 11 + 21 = 120.
uint64_t BetBodySize(const BetTable* bet) {
    return kBetHeaderSize + 4 * static_cast<uint64_t>(bet->flagValues.size()) +
           BytesFor(static_cast<uint64_t>(bet->entryCount) * bet->entrySize) +
           BytesFor(static_cast<uint64_t>(bet->entryCount) * bet->hash2SizeTotal);
}

// Writes the header, then the slot bytes, then the packed indexes. Nothing is written unless `out`
// can hold HetBodySize bytes and that size fits the 32-bit size field.
bool SaveHashEntryTableToBuffer(const HetTable* het, uint8_t* out, uint64_t outSize) {
    const uint64_t indexBytes =
        BytesFor(static_cast<uint64_t>(het->slotCount) * het->indexSizeTotal);
    const uint64_t size = HetBodySize(het);
    if (out == nullptr || outSize < size || size > 0xFFFFFFFFull ||
        het->slots.size() < het->slotCount)
        return false;
    StoreLE32(out, static_cast<uint32_t>(size));
    StoreLE32(out + 4, het->maxEntries);
    StoreLE32(out + 8, het->slotCount);
    StoreLE32(out + 12, het->hashBits);
    StoreLE32(out + 16, het->indexSizeTotal);
    StoreLE32(out + 20, het->indexExtraBits);
    StoreLE32(out + 24, het->indexSize);
    StoreLE32(out + 28, static_cast<uint32_t>(indexBytes));
    CopyBytes(out + kHetHeaderSize, het->slots.data(), het->slotCount);
    uint8_t* indexes = out + kHetHeaderSize + het->slotCount;
    // A HET that has had no insert has no index array yet. Filling the area first gives the file
    // the same all-ones indexes that HetInsert would have started from.
    std::memset(indexes, 0xFF, static_cast<size_t>(indexBytes));
    CopyBytes(indexes, het->indexes.bytes.data(),
              std::min<size_t>(het->indexes.bytes.size(), static_cast<size_t>(indexBytes)));
    return true;
}

// Writes the header, the flags values, the packed entries and the hashes, in the order ReadBetBody
// expects.
bool SaveBlockTableToBuffer(const BetTable* bet, uint8_t* out, uint64_t outSize) {
    const uint64_t tableBytes = BytesFor(static_cast<uint64_t>(bet->entryCount) * bet->entrySize);
    const uint64_t hashBytes =
        BytesFor(static_cast<uint64_t>(bet->entryCount) * bet->hash2SizeTotal);
    const uint64_t size = BetBodySize(bet);
    if (out == nullptr || outSize < size || size > 0xFFFFFFFFull)
        return false;
    const uint32_t fields[] = {static_cast<uint32_t>(size),
                               bet->entryCount,
                               bet->openFlags,
                               bet->entrySize,
                               bet->bitIndexPosition,
                               bet->bitIndexFileSize,
                               bet->bitIndexStoredSize,
                               bet->bitIndexFlagIndex,
                               bet->bitIndexReserved,
                               bet->bitCountPosition,
                               bet->bitCountFileSize,
                               bet->bitCountStoredSize,
                               bet->bitCountFlagIndex,
                               bet->bitCountReserved,
                               bet->hash2SizeTotal,
                               bet->hash2ExtraBits,
                               bet->hash2Size,
                               static_cast<uint32_t>(hashBytes),
                               static_cast<uint32_t>(bet->flagValues.size())};
    // Catches a field added or removed without changing the header size, which would shift all
    // that follows.
    static_assert(sizeof fields == kBetHeaderSize);
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        StoreLE32(out + 4 * i, fields[i]);
    uint8_t* at = out + kBetHeaderSize;
    for (uint32_t value : bet->flagValues) {
        StoreLE32(at, value);
        at += 4;
    }
    // Either array may not have been made yet; its part of the file then stays zero, and old
    // contents of `out` don't leak into it.
    std::memset(at, 0, static_cast<size_t>(tableBytes + hashBytes));
    CopyBytes(at, bet->fileTable.bytes.data(),
              std::min<size_t>(bet->fileTable.bytes.size(), static_cast<size_t>(tableBytes)));
    at += tableBytes;
    CopyBytes(at, bet->hash2.bytes.data(),
              std::min<size_t>(bet->hash2.bytes.size(), static_cast<size_t>(hashBytes)));
    return true;
}

// Rebuilds a HET from its saved form, or returns null if a size or width doesn't add up. All
// checks on the lengths come before the copies that rely on them.
std::unique_ptr<HetTable> ReadHetBody(const uint8_t* body, uint64_t length) {
    if (body == nullptr || length < kHetHeaderSize)
        return nullptr;
    const uint32_t tableSize = LoadLE32(body);
    const uint32_t maxEntries = LoadLE32(body + 4);
    const uint32_t slotCount = LoadLE32(body + 8);
    const uint32_t hashBits = LoadLE32(body + 12);
    const uint32_t indexTotal = LoadLE32(body + 16);
    const uint32_t indexExtra = LoadLE32(body + 20);
    const uint32_t indexSize = LoadLE32(body + 24);
    const uint32_t indexBytes = LoadLE32(body + 28);
    if (length < tableSize || maxEntries > kMaxTableEntries || hashBits < 9 || hashBits > 64 ||
        indexSize > 32 || indexTotal > 64 || indexSize > indexTotal ||
        indexExtra != indexTotal - indexSize)
        return nullptr;
    std::unique_ptr<HetTable> het = MakeHetTable(maxEntries, hashBits);
    // The slot count must be the one MakeHetTable derives from maxEntries, since `slots` was
    // allocated for that number and the copy below fills it.
    if (het == nullptr || slotCount != het->slotCount)
        return nullptr;
    const uint64_t needed = BytesFor(static_cast<uint64_t>(slotCount) * indexTotal);
    // The sum is done in 64 bits so that large 32-bit fields can't wrap round and pass the test.
    if (indexBytes > needed || uint64_t{kHetHeaderSize} + slotCount + indexBytes > tableSize)
        return nullptr;
    // The stored widths replace those MakeHetTable chose, because the file may use wider slots
    // with extra bits.
    het->indexSizeTotal = indexTotal;
    het->indexExtraBits = indexExtra;
    het->indexSize = indexSize;
    CopyBytes(het->slots.data(), body + kHetHeaderSize, slotCount);
    // The file may hold fewer index bytes than the slots need. The rest stays all ones, which
    // HetFindIndex turns down as out of range.
    if (!het->indexes.Make(static_cast<uint64_t>(slotCount) * indexTotal, 0xFF))
        return nullptr;
    CopyBytes(het->indexes.bytes.data(), body + kHetHeaderSize + slotCount, indexBytes);
    return het;
}

// Rebuilds a BET from its saved form, or returns null if the layout doesn't hold together. The
// open flags saved as f[2] are not used: the caller's `openFlags` decide which columns exist, and
// those start out zeroed.
std::unique_ptr<BetTable> ReadBetBody(const uint8_t* body, uint64_t length, uint32_t openFlags) {
    if (body == nullptr || length < kBetHeaderSize)
        return nullptr;
    uint32_t f[19];
    for (size_t i = 0; i < 19; ++i)
        f[i] = LoadLE32(body + 4 * i);
    const uint32_t tableSize = f[0];
    const uint32_t entryCount = f[1];
    if (length < tableSize || entryCount > kMaxTableEntries)
        return nullptr;
    std::unique_ptr<BetTable> bet = MakeBetTable(entryCount, openFlags);
    if (bet == nullptr)
        return nullptr;
    bet->entrySize = f[3];
    bet->bitIndexPosition = f[4];
    bet->bitIndexFileSize = f[5];
    bet->bitIndexStoredSize = f[6];
    bet->bitIndexFlagIndex = f[7];
    bet->bitIndexReserved = f[8];
    bet->bitCountPosition = f[9];
    bet->bitCountFileSize = f[10];
    bet->bitCountStoredSize = f[11];
    bet->bitCountFlagIndex = f[12];
    bet->bitCountReserved = f[13];
    bet->hash2SizeTotal = f[14];
    bet->hash2ExtraBits = f[15];
    bet->hash2Size = f[16];
    const uint32_t hashBytes = f[17];
    const uint32_t flagCount = f[18];
    // Every field inside the entry, no field wider than a value can be.
    const uint32_t indexes[] = {f[4], f[5], f[6], f[7], f[8]};
    const uint32_t counts[] = {f[9], f[10], f[11], f[12], f[13]};
    for (int i = 0; i < 5; ++i) {
        // Testing the start first keeps the subtraction from going below zero. Fields may overlap
        // or come in another order; they only have to end within the entry.
        if (counts[i] > 64 || indexes[i] > bet->entrySize ||
            counts[i] > bet->entrySize - indexes[i])
            return nullptr;
    }
    // Five fields of at most 64 bits limit an entry to 320 bits. This bound comes before the
    // multiplications by entryCount below.
    if (bet->entrySize > 5 * 64 || bet->bitCountFlagIndex > 32 || bet->hash2SizeTotal > 64 ||
        bet->hash2Size > bet->hash2SizeTotal ||
        bet->hash2ExtraBits != bet->hash2SizeTotal - bet->hash2Size)
        return nullptr;
    const uint64_t tableBytes = BytesFor(static_cast<uint64_t>(entryCount) * bet->entrySize);
    const uint64_t neededHash = BytesFor(static_cast<uint64_t>(entryCount) * bet->hash2SizeTotal);
    const uint64_t flagsEnd = kBetHeaderSize + 4 * static_cast<uint64_t>(flagCount);
    // Also bounds flagCount, since four bytes per flags value must fit in the table. Only after
    // this is it used to size flagValues.
    if (hashBytes > neededHash || flagsEnd + tableBytes + hashBytes > tableSize)
        return nullptr;
    try {
        bet->flagValues.resize(flagCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (uint32_t i = 0; i < flagCount; ++i)
        bet->flagValues[i] = LoadLE32(body + kBetHeaderSize + 4 * static_cast<size_t>(i));
    if (!bet->fileTable.Make(static_cast<uint64_t>(entryCount) * bet->entrySize, 0) ||
        !bet->hash2.Make(static_cast<uint64_t>(entryCount) * bet->hash2SizeTotal, 0))
        return nullptr;
    CopyBytes(bet->fileTable.bytes.data(), body + flagsEnd, static_cast<size_t>(tableBytes));
    CopyBytes(bet->hash2.bytes.data(), body + flagsEnd + tableBytes, hashBytes);
    return bet;
}

// --- what the tables' users call -----------------------------------------------------------

bool ReadExtendedTables(ArchiveContext* context) {
    const ArchiveHeader& h = context->header;
    if (h.version < 3 || h.betTableSize == 0 || h.hetTableSize == 0)
        return false;
    Util::InlineByteBuffer<4096> stored;
    Util::InlineByteBuffer<4096> unpacked;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!ReadExtendedTable(context, &stored, &unpacked, static_cast<int64_t>(h.betPosition),
                           h.betTableSize, &body, &bodyLength, kBlockTableKey, kBetSignature,
                           h.betTableMD5))
        return false;
    // The BET has to be parsed into its own storage now, because the next read is handed the same
    // two buffers and the same `body`.
    std::unique_ptr<BetTable> bet = ReadBetBody(body, bodyLength, context->openFlags);
    if (bet == nullptr ||
        !ReadExtendedTable(context, &stored, &unpacked, static_cast<int64_t>(h.hetPosition),
                           h.hetTableSize, &body, &bodyLength, kHashTableKey, kHetSignature,
                           h.hetTableMD5))
        return false;
    std::unique_ptr<HetTable> het = ReadHetBody(body, bodyLength);
    if (het == nullptr)
        return false;
    if (h.hetTableSize != uint64_t{bodyLength} + kExtendedTableFrameSize)
        context->compressTables = true;
    context->bet = std::move(bet);
    context->het = std::move(het);
    return true;
}

// Converts a loaded archive to the packed tables. The HET is tried only if there is a BET to hold
// its hashes. If the HET then fails, the BET stays and names are still found through the hash
// entries.
void BuildExtendedTables(ArchiveContext* context) {
    BuildBetForArchive(context, true);
    if (context->bet != nullptr)
        BuildHetForArchive(context, nullptr, 0, true);
}

int64_t FindHetEntry(ArchiveContext* context, const char* name) {
    const uint32_t index = HetFindName(HetOf(context), name, BetOf(context));
    return index == kNotFound ? -1 : index;
}

}  // namespace Corvalen::Kovex
