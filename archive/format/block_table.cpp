/*
 * Converts entries between the wide BlockEntry and compact records, with times, CRC32s and MD5s in
 * side arrays. An empty side array means that the column was never made and its values read as 0;
 * otherwise it is as long as the record array, and the code that changes the length keeps them in
 * step. Set routes the three values through their setters, which make a column at the first value
 * other than 0. WidenStored expects a table already sized by Assign and filled through
 * StoredBytes. Entry indexes are not checked, so callers must stay below size().
 */
#include "archive/format/block_table.h"

#include <cstring>
#include <new>

namespace Corvalen::Kovex {
namespace {

// Column numbers for MakeColumn, which takes a value other than the first two as the MD5 column.
constexpr int kTimeColumn = 0;
constexpr int kCrcColumn = 1;
constexpr int kMd5Column = 2;

// A negative size becomes 0 and 0x100000000 becomes 0xFFFFFFFF; a bare cast would turn the latter
// into 0.
uint32_t CutSize(int64_t size) {
    if (size < 0)
        return 0;
    return size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

bool IsZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// The elements that resize adds are zero, which reads as no value, and a failed resize leaves the
// column as it was.
template <typename T>
bool GrowTo(std::vector<T>* column, size_t count) {
    try {
        column->resize(count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void BlockTable::clear() {
    // Swapping with an empty temporary gives the memory back; vector::clear would keep the
    // capacity.
    std::vector<Record>().swap(records_);
    std::vector<uint64_t>().swap(times_);
    std::vector<uint32_t>().swap(crcs_);
    std::vector<std::array<uint8_t, 16>>().swap(md5s_);
}

bool BlockTable::Assign(size_t count) {
    clear();
    try {
        records_.assign(count, Record{});
        return true;
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    }
}

bool BlockTable::Append(const BlockEntry& entry) {
    const size_t count = records_.size() + 1;
    try {
        records_.push_back(Record{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Columns that exist must reach the new length before Set writes to them. If one cannot grow,
    // Truncate cuts the records and the columns already grown back to count - 1.
    if ((!times_.empty() && !GrowTo(&times_, count)) ||
        (!crcs_.empty() && !GrowTo(&crcs_, count)) || (!md5s_.empty() && !GrowTo(&md5s_, count))) {
        Truncate(count - 1);
        return false;
    }
    Set(count - 1, entry);
    return true;
}

// A cut to 0 leaves the columns empty, so they count as never made again.
void BlockTable::Truncate(size_t count) {
    if (count >= records_.size())
        return;
    records_.resize(count);
    if (!times_.empty())
        times_.resize(count);
    if (!crcs_.empty())
        crcs_.resize(count);
    if (!md5s_.empty())
        md5s_.resize(count);
}

// Compacts in place: next never passes i, so an entry is read before its place is written over.
// With keep = {true, false, true}, entry 2 moves to 1 and the result is {0, kDropped, 1}. Entries
// past the end of keep are dropped.
std::vector<uint32_t> BlockTable::Keep(const std::vector<bool>& keep) {
    std::vector<uint32_t> remap(records_.size(), kDropped);
    size_t next = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (i >= keep.size() || !keep[i])
            continue;
        remap[i] = static_cast<uint32_t>(next);
        if (next != i) {
            records_[next] = records_[i];
            if (!times_.empty())
                times_[next] = times_[i];
            if (!crcs_.empty())
                crcs_[next] = crcs_[i];
            if (!md5s_.empty())
                md5s_[next] = md5s_[i];
        }
        ++next;
    }
    Truncate(next);
    return remap;
}

BlockEntry BlockTable::Get(size_t index) const {
    const Record& r = records_[index];
    BlockEntry entry{};
    entry.position = r.position;
    entry.storedSize = r.storedSize;
    entry.fileSize = r.fileSize;
    entry.flags = r.flags;
    entry.verifyPending = r.verifyPending;
    entry.deltaFlag = r.deltaFlag;
    if (!times_.empty())
        entry.fileTime = times_[index];
    if (!crcs_.empty())
        entry.crc32 = crcs_[index];
    if (!md5s_.empty())
        std::memcpy(entry.md5, md5s_[index].data(), 16);
    return entry;
}

void BlockTable::Set(size_t index, const BlockEntry& entry) {
    Record& r = records_[index];
    r.position = entry.position;
    r.storedSize = CutSize(entry.storedSize);
    r.fileSize = CutSize(entry.fileSize);
    r.flags = entry.flags;
    r.verifyPending = entry.verifyPending;
    r.deltaFlag = entry.deltaFlag;  // marks stay as they are
    SetTime(index, entry.fileTime);
    SetCrc32(index, entry.crc32);
    SetMd5(index, entry.md5);
}

// The pointer goes into the column and can become invalid when the table grows or is cleared.
const uint8_t* BlockTable::md5(size_t index) const {
    if (md5s_.empty() || IsZero(md5s_[index].data(), 16))
        return nullptr;
    return md5s_[index].data();
}

bool BlockTable::MakeColumn(int which) {
    const size_t count = records_.size();
    switch (which) {
        case kTimeColumn:
            return GrowTo(&times_, count);
        case kCrcColumn:
            return GrowTo(&crcs_, count);
        default:
            return GrowTo(&md5s_, count);
    }
}

// A column that cannot be made drops the value: the entry reads as having none, which every
// reader of the columns accepts (the attributes of a file are optional).
void BlockTable::SetTime(size_t index, uint64_t time) {
    // A 0 does not make a column, but it is written where the column exists, so it clears an
    // earlier time.
    if (times_.empty() && (time == 0 || !MakeColumn(kTimeColumn)))
        return;
    times_[index] = time;
}

void BlockTable::SetCrc32(size_t index, uint32_t crc32) {
    if (crcs_.empty() && (crc32 == 0 || !MakeColumn(kCrcColumn)))
        return;
    crcs_[index] = crc32;
}

void BlockTable::SetMd5(size_t index, const uint8_t* md5) {
    // A null pointer and 16 zero bytes mean the same here: no MD5.
    const bool zero = md5 == nullptr || IsZero(md5, 16);
    if (md5s_.empty() && (zero || !MakeColumn(kMd5Column)))
        return;
    if (zero)
        md5s_[index].fill(0);
    else
        std::memcpy(md5s_[index].data(), md5, 16);
}

void BlockTable::WidenStored(uint32_t count) {
    uint8_t* bytes = StoredBytes();
    // Record i starts at byte 24 * i, and the stored entries before it end at 16 * i, so writing
    // it spares those still to be read. Going upwards, record 0 would cover bytes 0 to 23 and with
    // them the start of stored entry 1 at 16.
    for (uint32_t i = count; i-- > 0;) {
        StoredBlockEntry stored;
        // Read into a local first, since records 0 and 1 overlap their own stored entries.
        ReadStoredBlockEntries(bytes + 16 * static_cast<size_t>(i), 1, &stored);
        Record r{};
        r.position = stored.positionLow;
        r.storedSize = stored.storedSize;
        r.fileSize = stored.fileSize;
        r.flags = stored.flags;
        std::memcpy(&records_[i], &r, sizeof r);
    }
}

// Counts capacity, not size, so room that Truncate leaves unused is included.
size_t BlockTable::MemoryBytes() const {
    return records_.capacity() * sizeof(Record) + times_.capacity() * sizeof(uint64_t) +
           crcs_.capacity() * sizeof(uint32_t) + md5s_.capacity() * 16;
}

}  // namespace Corvalen::Kovex
