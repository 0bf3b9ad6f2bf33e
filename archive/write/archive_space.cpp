/*
 * Places stored data in an archive, either in the room of a deleted entry or at the append
 * position. The block table's records are what counts: the free-space map is only an index over
 * them, from room size to entry number, so each hit is checked against its record before use.
 * InitAppendPosition has to run before the first allocation, because it sets the append position
 * and builds the map. Records hold data sizes without chunk digests, while map keys and the append
 * position count the digests too; StoredSizeWithDigests and DataSizeFitting convert between the
 * two.
 */
#include "archive/write/archive_space.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <vector>

namespace Corvalen::Kovex {
namespace {

using Record = BlockTable::Record;

// The largest data size whose room with digests fits `room` bytes (0 when none does).
int64_t DataSizeFitting(int64_t room, uint32_t chunk) {
    if (room <= 0 || chunk == 0)
        return room < 0 ? 0 : room;
    const auto c = static_cast<unsigned __int128>(chunk);
    const auto total = static_cast<unsigned __int128>(room);
    // One 16-byte digest goes with each chunk or part of one, so this is room / (chunk + 16)
    // rounded up, times 16. With chunk 4096, a room of 4128 gives 2 digests and 4096 data bytes,
    // which need only 4112: not every room can be filled exactly. The product can pass 64 bits,
    // hence the wider type.
    const auto digests = ((c * total - 1) / (c * (c + 16))) * 16 + 16;
    int64_t data = room - static_cast<int64_t>(digests);
    while (data > 0 && StoredSizeWithDigests(data, chunk) > room)
        --data;
    return data < 0 ? 0 : data;
}

bool IsFreeRoom(const BlockTable& table, size_t index) {
    const Record& r = table.record(index);
    return !(r.flags & kBlockExists) && r.position >= 0 && !table.FreedInChange(index);
}

}  // namespace

int64_t StoredSizeWithDigests(int64_t size, uint32_t chunk) {
    if (size <= 0 || chunk == 0)
        return size;
    return static_cast<int64_t>(SizeWithChunkMD5s(static_cast<uint64_t>(size), chunk));
}

void InitAppendPosition(ArchiveContext* context, uint32_t headerSize) {
    // The lock must be recursive: RebuildFreeSpaceMap takes it again below.
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    if (context->appendPosition != -1)
        return;
    context->reservedSpace = 0;
    int64_t append = context->headerOffset + headerSize;
    const uint32_t chunk = context->header.rawChunkSize;
    const BlockTable& table = context->blockEntries;
    for (size_t i = 0; i < table.size(); ++i) {
        const Record& r = table.record(i);
        // A deleted entry of size 0 holds no bytes, such as one emptied by a merge, so its
        // position must not push the append position out.
        if (r.position < 0 || (!(r.flags & kBlockExists) && r.storedSize == 0))
            continue;
        append = std::max(append, r.position + StoredSizeWithDigests(r.storedSize, chunk));
    }
    context->appendPosition = std::max(append, context->changeFloor);
    RebuildFreeSpaceMap(context);
}

int64_t AllocateArchiveSpace(ArchiveContext* context, int64_t size, bool mayReuse,
                             bool sizeIncludesDigests) {
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    const uint32_t chunk = context->header.rawChunkSize;
    const int64_t wanted = sizeIncludesDigests ? size : StoredSizeWithDigests(size, chunk);
    auto& map = context->freeSpaceMap;
    if (mayReuse && wanted > 0) {
        // Keys are room sizes, so the search starts at the smallest room that is large enough and
        // goes up.
        for (auto it = map.lower_bound(wanted); it != map.end(); ++it) {
            const uint32_t index = it->second;
            if (index >= context->blockEntries.size() || !IsFreeRoom(context->blockEntries, index))
                continue;
            Record& r = context->blockEntries.record(index);
            const int64_t room = StoredSizeWithDigests(r.storedSize, chunk);
            if (room < wanted)
                continue;
            const int64_t position = r.position;
            if (room == wanted) {
                // The entry stays in the table as an empty free one; its old bytes now belong to
                // the caller.
                r.storedSize = 0;
                map.erase(it);
                return position;
            }
            // What is left must itself be a room for some data and its digests.
            const int64_t rest = room - wanted;
            const int64_t data = DataSizeFitting(rest, chunk);
            if (data <= 0 || StoredSizeWithDigests(data, chunk) != rest)
                continue;
            map.erase(it);
            // The front goes to the caller and the entry keeps the rest. With chunk 4096, taking
            // 516 from a room of 1016 leaves 500, recorded as 484 data bytes plus one digest.
            r.position = position + wanted;
            r.storedSize = static_cast<uint32_t>(data);
            map.emplace(rest, index);
            return position;
        }
    }
    const int64_t position = context->appendPosition;
    context->appendPosition += wanted;
    context->reservedSpace -= wanted;
    return position;
}

void ShrinkArchiveSpace(ArchiveContext* context, int64_t position, int64_t oldSize, int64_t newSize,
                        bool sizesIncludeDigests) {
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    const uint32_t chunk = context->header.rawChunkSize;
    const int64_t oldRoom = sizesIncludeDigests ? oldSize : StoredSizeWithDigests(oldSize, chunk);
    const int64_t newRoom = sizesIncludeDigests ? newSize : StoredSizeWithDigests(newSize, chunk);
    // Only the last room can give space back this way; for one further forward nothing changes.
    if (position + oldRoom == context->appendPosition)
        context->appendPosition = std::max(position + newRoom, context->changeFloor);
}

void RebuildFreeSpaceMap(ArchiveContext* context) {
    std::lock_guard<Lock::Mutex> guard(context->spaceLock);
    BlockTable& table = context->blockEntries;
    const uint32_t chunk = context->header.rawChunkSize;
    context->freeSpaceMap.clear();
    std::vector<uint32_t> order;
    order.reserve(table.size());
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (table.record(i).position >= 0)
            order.push_back(i);
    }
    // Touching rooms must be neighbours in the list for the run search; the index breaks ties, so
    // the merge result does not depend on the sort.
    std::sort(order.begin(), order.end(), [&table](uint32_t a, uint32_t b) {
        const int64_t pa = table.record(a).position;
        const int64_t pb = table.record(b).position;
        return pa != pb ? pa < pb : a < b;
    });

    size_t at = 0;
    while (at < order.size()) {
        if (!IsFreeRoom(table, order[at])) {
            ++at;
            continue;
        }
        // The run: free rooms that follow each other without a gap.
        size_t end = at;
        int64_t total = 0;
        int64_t next = table.record(order[at]).position;
        while (end < order.size() && IsFreeRoom(table, order[end])) {
            const Record& r = table.record(order[end]);
            const int64_t room = StoredSizeWithDigests(r.storedSize, chunk);
            // The merged size has to fit the record's 32-bit stored size, so a run stops before
            // its total passes that.
            if (r.position != next || total + room > 0xFFFFFFFFll)
                break;
            total += room;
            next = r.position + room;
            ++end;
        }
        if (end == at) {  // a room of its own too large to merge with anything
            ++at;
            continue;
        }
        Record& first = table.record(order[at]);
        const int64_t start = first.position;
        size_t rest = at + 1;
        int64_t data = DataSizeFitting(total, chunk);
        if (chunk >= 16 && end - at >= 2 && StoredSizeWithDigests(data, chunk) != total &&
            total > 32) {
            // The run cannot hold data and digests exactly: its last 32 bytes become a room of
            // 16 bytes and their digest in the run's second entry.
            Record& split = table.record(order[rest++]);
            // With chunk 4096, rooms of 2056 and 2072 total 4128, which no data size fills.
            // Splitting off 32 leaves 4096, filled by 4080 data bytes and one digest.
            split.position = start + total - 32;
            split.storedSize = 16;
            context->freeSpaceMap.emplace(32, order[at + 1]);
            total -= 32;
            data = DataSizeFitting(total, chunk);
        }
        first.storedSize = static_cast<uint32_t>(data);
        if (data > 0)
            context->freeSpaceMap.emplace(StoredSizeWithDigests(data, chunk), order[at]);
        for (size_t k = rest; k < end; ++k) {
            Record& r = table.record(order[k]);
            // Emptied entries keep a valid position, so they still count as free and can join a
            // run in a later rebuild.
            r.position = start + total;
            r.storedSize = 0;
        }
        at = end;
    }
}

}  // namespace Corvalen::Kovex
