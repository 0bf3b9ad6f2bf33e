// BlockTable: an archive's block entries in memory, compact.
//
// Every part of the engine hands entries around as the widened BlockEntry (layout.h), but an
// archive holds up to 2^24 of them, and the widened record is 64 bytes against 16 stored. The
// table therefore keeps each entry as a 24-byte record (position, the two 32-bit sizes, the
// flags and the two flag bytes) and the "(attributes)" columns (time, CRC32, MD5) in arrays of
// their own that exist only once a value other than 0 has been put into them. Get and Set
// convert between the two forms.
//
// Sizes are 32-bit in the record, as in the stored table: Set cuts a size outside 0..2^32-1 to
// 0 or 2^32-1 (no stored table could hold it; the writers refuse such files before they get
// here).
//
// Threads: a plain container; its owner (the archive context) serialises changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/format/layout.h"

namespace Corvalen::Kovex {

class BlockTable {
public:
    // The in-memory record of one entry.
    struct Record {
        int64_t position;
        uint32_t storedSize;
        uint32_t fileSize;
        uint32_t flags;
        uint8_t verifyPending;
        uint8_t deltaFlag;
        uint16_t marks;  // kept by Set; see FreedInChange
    };
    static_assert(sizeof(Record) == 24, "the record is what keeps the table small");

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // Frees everything.
    void clear();

    // `count` zero entries (columns dropped); false, with the table empty, when memory is short.
    bool Assign(size_t count);
    // Appends an entry; false when memory is short (nothing changes then).
    bool Append(const BlockEntry& entry);
    // Keeps the first `count` entries.
    void Truncate(size_t count);
    // Keeps the entries whose `keep` is true, in order (marks and columns with them); the
    // result maps each old index to its new one, kDropped for those let go.
    static constexpr uint32_t kDropped = 0xFFFFFFFF;
    std::vector<uint32_t> Keep(const std::vector<bool>& keep);

    BlockEntry Get(size_t index) const;
    void Set(size_t index, const BlockEntry& entry);

    const Record& record(size_t index) const { return records_[index]; }
    Record& record(size_t index) { return records_[index]; }

    // The columns one by one (a value of 0 where a column was never made).
    uint64_t time(size_t index) const { return times_.empty() ? 0 : times_[index]; }
    uint32_t crc32(size_t index) const { return crcs_.empty() ? 0 : crcs_[index]; }
    // Null when the entry has no MD5 (all zero).
    const uint8_t* md5(size_t index) const;
    void SetTime(size_t index, uint64_t time);
    void SetCrc32(size_t index, uint32_t crc32);
    void SetMd5(size_t index, const uint8_t* md5);
    void SetVerifyPending(size_t index, bool pending) {
        records_[index].verifyPending = pending ? 1 : 0;
    }
    void SetDeltaFlag(size_t index, bool delta) { records_[index].deltaFlag = delta ? 1 : 0; }

    // An entry whose stored bytes a change of the archive gave up although the archive as it
    // was before the change still needs them (its data lies outside what the write journal
    // saves): that room must not be written again until the change is complete.
    bool FreedInChange(size_t index) const { return (records_[index].marks & 1) != 0; }
    void MarkFreedInChange(size_t index) { records_[index].marks |= 1; }

    // Room for `count` 16-byte stored entries at the start of the records, for a table read in
    // place: ReadStored then widens them (the table must hold at least `count` entries).
    uint8_t* StoredBytes() { return reinterpret_cast<uint8_t*>(records_.data()); }
    // Widens the `count` stored entries that lie at StoredBytes() into the records, from the
    // last to the first, so that no stored entry is overwritten before it is read.
    void WidenStored(uint32_t count);

    // Bytes held, for the memory accounting of tests and benchmarks.
    size_t MemoryBytes() const;

private:
    bool MakeColumn(int which);

    std::vector<Record> records_;
    std::vector<uint64_t> times_;
    std::vector<uint32_t> crcs_;
    std::vector<std::array<uint8_t, 16>> md5s_;
};

}  // namespace Corvalen::Kovex
