// Name lookup in the hash table, rebuilding the table at a new size, the positions of the
// internal files and the table check (see archive_tables.h).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/format/name_hash.h"

namespace Corvalen::Kovex {
namespace {

// The largest value, so that std::min in LowestSpecialFilePosition passes over an absent file.
constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

// The next slot of a probe chain. Written out rather than masked so that a table whose count
// is not a power of two is still walked slot by slot and back to its start.
uint32_t NextSlot(uint32_t slot, uint32_t count) {
    return slot + 1 == count ? 0 : slot + 1;
}

// Either kind of slot can take a new entry. A search must tell them apart, since it stops at an
// empty slot but goes on past a deleted one.
bool SlotIsFree(const HashEntry& entry) {
    return entry.blockIndex == kHashSlotEmpty || entry.blockIndex == kHashSlotDeleted;
}

}  // namespace

// Walks the probe chain from the slot that the name's offset hash picks and returns a slot index,
// not a block index, or -1. With allowFallback, an entry whose locale and platform each equal the
// wanted value or 0 is taken when there is no exact match.
int32_t FindHashEntry(ArchiveContext* context, const char* name, bool allowFallback) {
    if (context == nullptr)
        return -1;
    InitializeTables(context);
    const std::vector<HashEntry>& table = context->hashEntries;
    const uint32_t count = static_cast<uint32_t>(table.size());
    if (count == 0)
        return -1;
    const NameLookupHashes hashes = HashNameForLookup(name);
    // The mask keeps the start inside the table, since its result is at most count - 1.
    const uint32_t start = hashes.offset & (count - 1);
    if (table[start].blockIndex == kHashSlotEmpty)
        return -1;

    const uint64_t pair = hashes.pair;
    // The pair holds nameA in its low half and nameB in its high half; RehashTable builds its
    // search key the same way.
    const uint32_t nameA = static_cast<uint32_t>(pair);
    const uint32_t nameB = static_cast<uint32_t>(pair >> 32);
    const uint16_t locale = context->locale;
    const uint8_t platform = context->platform;
    int32_t result = -1;
    uint32_t slot = start;
    do {
        const HashEntry& entry = table[slot];
        // An empty slot ends the chain. A deleted one does not, because entries of the same chain
        // may lie behind it.
        if (entry.blockIndex == kHashSlotEmpty)
            break;
        if (entry.nameA == nameA && entry.nameB == nameB && entry.blockIndex != kHashSlotDeleted) {
            if (entry.locale == locale && entry.platform == platform)
                return static_cast<int32_t>(slot);
            // The walk goes on, since an exact match may still follow; of several fallbacks the
            // last in the chain wins.
            if (allowFallback && (entry.locale == locale || entry.locale == 0) &&
                (entry.platform == platform || entry.platform == 0))
                result = static_cast<int32_t>(slot);
        }
        slot = NextSlot(slot, count);
    } while (slot != start);
    // Reached at an empty slot or after one full round, which is what ends the search in a table
    // without empty slots.
    return result;
}

// Accepts a fallback match too. On a miss, slot receives -1.
bool LookupName(ArchiveContext* context, const char* name, int32_t* slot) {
    const int32_t found = FindHashEntry(context, name, true);
    if (slot != nullptr)
        *slot = found;
    return found >= 0;
}

// The entries hold the name pair but not the offset hash that picks their first slot, so moving
// them takes the names from the name list. With an offset hash of 0x35, an entry starts at slot 5
// of 16 but at slot 21 of 32.
bool RehashTable(ArchiveContext* context, uint32_t newSlots) {
    // 16 & 15 is 0 and passes; 12 & 11 is 8 and is refused. The mask below reaches the whole table
    // only for a power of two.
    if (newSlots == 0 || (newSlots & (newSlots - 1)) != 0 || newSlots > kMaxTableEntries)
        return false;
    const bool listed = AcquireNameList(context);
    bool rebuilt = false;
    if (listed) {
        try {
            std::vector<std::pair<uint64_t, const char*>> names;
            names.reserve(context->nameList.size());
            // The name pointers are borrowed from the name list, so it must stay acquired until
            // the new table is built.
            for (const NameListEntry& entry : context->nameList)
                names.emplace_back(HashNamePair(entry.name), entry.name);
            std::sort(names.begin(), names.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });

            std::vector<HashEntry> table(
                newSlots, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashSlotEmpty});
            rebuilt = true;
            for (const HashEntry& old : context->hashEntries) {
                // Slots with block index 0xFFFFFFFE or 0xFFFFFFFF are not carried over into the
                // new table.
                if (old.blockIndex > 0xFFFFFFFD)
                    continue;
                const uint64_t pair = static_cast<uint64_t>(old.nameB) << 32 | old.nameA;
                auto found = std::lower_bound(
                    names.begin(), names.end(), pair,
                    [](const auto& entry, uint64_t key) { return entry.first < key; });
                // One entry without a listed name stops the whole rebuild: its new slot cannot be
                // computed, and leaving it out would lose a file.
                if (found == names.end() || found->first != pair) {
                    rebuilt = false;
                    break;
                }
                const uint32_t start = HashName(found->second, kHashTableOffset) & (newSlots - 1);
                uint32_t slot = start;
                while (!SlotIsFree(table[slot])) {
                    slot = NextSlot(slot, newSlots);
                    if (slot == start)
                        break;
                }
                // Still occupied after a full round means that newSlots is too small for the
                // entries.
                if (!SlotIsFree(table[slot])) {
                    rebuilt = false;
                    break;
                }
                table[slot] = old;
            }
            if (rebuilt) {
                // The old table and its count stay untouched up to here, so a failure above leaves
                // them in use.
                context->hashEntries = std::move(table);
                context->header.hashCount = newSlots;
            }
        } catch (const std::bad_alloc&) {
            rebuilt = false;
        }
    }
    ReleaseNameList(context);
    return rebuilt;
}

int64_t GetSpecialFilePosition(ArchiveContext* context, const char* name) {
    int64_t index = -1;
    InitializeTables(context);
    // The HET table is asked only when there is no hash table.
    if (context->hashEntries.empty()) {
        if (context->het != nullptr)
            index = FindHetEntry(context, name);
    } else {
        const int32_t slot = FindHashEntry(context, name, true);
        if (slot >= 0)
            index = context->hashEntries[static_cast<size_t>(slot)].blockIndex;
    }
    // The signed 64-bit index keeps -1, for no match, apart from the block index 0xFFFFFFFF. Other
    // values past the last block are refused by the count.
    if (index < 0 || index == 0xFFFFFFFF ||
        static_cast<uint64_t>(index) >= BlockEntryCount(context))
        return kNotFound;
    BlockEntry entry;
    GetBlockEntry(&entry, context, static_cast<uint32_t>(index));
    return entry.position;
}

// If none of the three files is present, the result is kNotFound.
int64_t LowestSpecialFilePosition(ArchiveContext* context) {
    return std::min({GetSpecialFilePosition(context, kAttributesFileName),
                     GetSpecialFilePosition(context, kListFileName),
                     GetSpecialFilePosition(context, kSignatureFileName)});
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

bool ZFileVerifyArchiveTables(HZARCHIVE archive) {
    // Paired with ReleaseArchivePtr at the end. From here on a failed check clears good instead of
    // returning, so that the release is reached.
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    bool good = InitializeTables(context) && context->header.hashCount != 0 &&
                context->header.blockCount != 0;
    // Block indexes in the hash table are checked only for an archive without a HET table.
    if (good && context->het == nullptr) {
        for (const HashEntry& entry : context->hashEntries) {
            if (entry.blockIndex != kHashSlotEmpty && entry.blockIndex != kHashSlotDeleted &&
                entry.blockIndex >= context->header.blockCount) {
                good = false;
                break;
            }
        }
    }
    // The stored files (with their chunk MD5s) lie inside the archive without overlap.
    // Positions are compared in one frame, as they are stored, relative to the header; files
    // are taken in position order (a file placed in reused room has a later index than the
    // files behind it), and files that store nothing take no room.
    const int64_t archiveSize = static_cast<int64_t>(context->header.archiveSize);
    const uint32_t chunk = context->header.rawChunkSize;
    std::vector<std::pair<int64_t, int64_t>> rooms;
    const uint32_t count = good ? BlockEntryCount(context) : 0;
    for (uint32_t i = 0; good && i < count; ++i) {
        BlockEntry entry;
        GetBlockEntry(&entry, context, i);
        if (!(entry.flags & kBlockExists) || (entry.flags & kBlockDeleteMarker) ||
            entry.storedSize == 0)
            continue;
        // -1 marks a negative size, which the next check refuses; cast to unsigned, it would turn
        // into a huge one.
        const int64_t room = entry.storedSize < 0
                                 ? -1
                                 : static_cast<int64_t>(SizeWithChunkMD5s(
                                       static_cast<uint64_t>(entry.storedSize), chunk));
        // Compared by subtraction, because position + room could overflow. In an archive of 1000
        // bytes, a file at 900 may take 100 bytes but not 101.
        if (entry.position < 0 || room < 0 || room > archiveSize - entry.position) {
            good = false;
            break;
        }
        rooms.emplace_back(entry.position, entry.position + room);
    }
    std::sort(rooms.begin(), rooms.end());
    // After the sort it is enough to compare neighbours. A range ends before its second value, so
    // 32 to 90 followed by 90 to 120 passes, while a start at 89 would not.
    for (size_t i = 1; good && i < rooms.size(); ++i)
        good = rooms[i].first >= rooms[i - 1].second;
    if (good) {
        // The last check is that the name list can be acquired; its contents are not looked at.
        good = AcquireNameList(context);
        ReleaseNameList(context);
    }
    ReleaseArchivePtr(context);
    return good;
}
