// The HET and BET tables of version-3 archives: the HET a hash table of one byte per slot with
// bit-packed indexes, the BET the block entries bit-packed to the widths their largest values
// need. An archive opened with open flag 0x400 and without 0x10 uses them in place of the hash
// and block tables (reading them, or building them from those and "(listfile)"); the writer
// stores them beside the classic tables when it writes a version-3 archive.
//
// Bit arrays: bit k is bit k mod 8 of byte k / 8; a field of n bits at bit i holds the value's
// bits in order (bit j of the value is bit i + j). Writing a field that does not fit fails;
// reading one that does not fit gives 0.
//
// HET name hash: the name's first 259 characters with A-Z lowered and '/' turned into '\',
// hashed with HashLittle2 from (2, 1); the hash is second << 32 | first. With a table of name
// hash bit size b, h = (hash & (2^b - 1)) | 2^(b - 1); the slot byte is the top 8 of the b bits
// (never 0), name hash 2 the low b - 8 bits (kept in the BET), and probing starts at h modulo
// the slot count.
//
// Reading (ReadHetBody, ReadBetBody) checks every field before it is used: sizes that pass the
// body or do not agree with each other, bit widths above 64 (32 for indexes), fields that pass
// an entry, a slot count other than maximum entries x 100 / 75, and counts above 2^24 make the
// table unreadable. Lookups pass over a slot whose index names no BET entry, and a BET entry
// whose flag index names no flag value reads as no entry.
//
// Threads: plain data; the context's lock serialises what changes them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

struct BitArray {
    std::vector<uint8_t> bytes;
    uint64_t bitCount = 0;

    // `bits` bits, every byte `fill`; false when memory is short.
    bool Make(uint64_t bits, uint8_t fill);
    void Free();
    bool Write(uint64_t bit, uint32_t width, uint64_t value);
    uint64_t Read(uint64_t bit, uint32_t width) const;
};

uint64_t HetNameHash(const char* name);

class HetTable : public ExtendedTable {
public:
    uint32_t indexSizeTotal = 0;
    uint32_t indexExtraBits = 0;
    uint32_t indexSize = 0;
    std::vector<uint8_t> slots;  // 0 = empty
    BitArray indexes;
    uint32_t maxEntries = 0;
    uint32_t slotCount = 0;
    uint32_t hashBits = 0;
    uint64_t hashMask = 0;
    uint64_t topBit = 0;

    ~HetTable() override;
};

class BetTable : public ExtendedTable {
public:
    std::vector<uint32_t> flagValues;
    uint32_t entrySize = 0;
    uint32_t bitIndexPosition = 0;
    uint32_t bitIndexFileSize = 0;
    uint32_t bitIndexStoredSize = 0;
    uint32_t bitIndexFlagIndex = 0;
    uint32_t bitIndexReserved = 0;
    uint32_t bitCountPosition = 0;
    uint32_t bitCountFileSize = 0;
    uint32_t bitCountStoredSize = 0;
    uint32_t bitCountFlagIndex = 0;
    uint32_t bitCountReserved = 0;
    uint32_t hash2SizeTotal = 0;
    uint32_t hash2ExtraBits = 0;
    uint32_t hash2Size = 0;
    BitArray verifyPending;  // one bit an entry, with open flag 0x200
    bool hasVerifyColumn = false;
    BitArray hash2;
    BitArray fileTable;
    uint32_t entryCount = 0;
    uint32_t openFlags = 0;
    // Optional columns, chosen by the open flags the table was made with.
    std::vector<uint64_t> times;                // 0x100
    std::vector<uint32_t> crcs;                 // 0x80
    std::vector<std::array<uint8_t, 16>> md5s;  // 0x40
    std::vector<uint8_t> delta;  // 0x1000: (count + 7) / 8 bytes, most significant first

    ~BetTable() override;
};

// Making and freeing.
std::unique_ptr<HetTable> MakeHetTable(uint32_t maxEntries, uint32_t hashBits);
void SetHetHashBits(HetTable* het, uint32_t bits);
std::unique_ptr<BetTable> MakeBetTable(uint32_t entryCount, uint32_t openFlags);

HetTable* HetOf(const ArchiveContext* context);
BetTable* BetOf(const ArchiveContext* context);
// The number of block entries: of the block table when there is one, else of the BET.
uint32_t BlockEntryCount(const ArchiveContext* context);

// Lookup and insertion.
uint32_t HetFindIndex(const HetTable* het, uint64_t nameHash, const BetTable* bet);
uint32_t HetFindName(const HetTable* het, const char* name, const BetTable* bet);
bool HetInsert(HetTable* het, const char* name, uint32_t entryIndex, BetTable* bet);
bool GrowHetHashBits(ArchiveContext* context, uint32_t* bits);

// Building from the classic tables.
bool BuildHetFromNames(ArchiveContext* context, uint32_t firstBits, const char* listText,
                       uint32_t length);
void BuildHetForArchive(ArchiveContext* context, const char* listText, uint32_t length,
                        bool dropHashTable);
void BuildBetForArchive(ArchiveContext* context, bool dropBlockEntries);

// BET entries.
bool BetStoreEntry(BetTable* bet, uint32_t index, const BlockEntry& entry);
bool BetStoreAll(ArchiveContext* context);
bool BetReadEntry(const BetTable* bet, uint32_t index, BlockEntry* out);
bool BetSetHash2(BetTable* bet, uint32_t index, uint64_t value);
uint64_t BetGetHash2(const BetTable* bet, uint32_t index);
uint32_t BetSetHash2Size(BetTable* bet, uint32_t hashBits);
bool BetSetVerifyPending(BetTable* bet, uint32_t index, bool value);
bool BetGetVerifyPending(const BetTable* bet, uint32_t index);
void BetAddFlagValue(BetTable* bet, uint32_t value);
void BetComputeWidths(BetTable* bet, const BlockTable& entries);

// Bodies as stored (after the 12-byte frame).
uint64_t HetBodySize(const HetTable* het);
uint64_t BetBodySize(const BetTable* bet);
bool SaveHashEntryTableToBuffer(const HetTable* het, uint8_t* out, uint64_t outSize);
bool SaveBlockTableToBuffer(const BetTable* bet, uint8_t* out, uint64_t outSize);
std::unique_ptr<HetTable> ReadHetBody(const uint8_t* body, uint64_t length);
std::unique_ptr<BetTable> ReadBetBody(const uint8_t* body, uint64_t length, uint32_t openFlags);

// What table loading and the file API call. ReadExtendedTables reads the BET and then the HET
// of a version-3 archive and installs both (true) or neither; BuildExtendedTables makes them
// from the loaded classic tables and "(listfile)", dropping the block entries and, when the HET
// could be made, the hash table. FindHetEntry is the block index of `name`, or -1.
bool ReadExtendedTables(ArchiveContext* context);
void BuildExtendedTables(ArchiveContext* context);
int64_t FindHetEntry(ArchiveContext* context, const char* name);

}  // namespace Corvalen::Kovex
