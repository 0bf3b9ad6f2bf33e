// The name pool's chunks and the building of an archive's name list (see
// archive_enumerators.h).
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "archive/api/archive_enumerators.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/format/name_hash.h"

namespace Corvalen::Kovex {

const char* NamePool::Add(const char* name) {
    if (name == nullptr)
        name = "";
    const size_t length = std::strlen(name);
    if (length + 1 >= kNamePoolChunkSize)
        return nullptr;
    for (;;) {
        if (current >= chunks.size()) {
            Chunk chunk;
            chunk.bytes.reset(new (std::nothrow) char[kNamePoolChunkSize]());
            if (chunk.bytes == nullptr)
                return nullptr;
            chunk.size = kNamePoolChunkSize;
            chunk.freeBytes = kNamePoolChunkSize;
            chunks.push_back(std::move(chunk));
        }
        Chunk& chunk = chunks[current];
        if (length + 1 < chunk.freeBytes) {
            char* copy = chunk.bytes.get() + (chunk.size - chunk.freeBytes);
            std::memcpy(copy, name, length);  // the zero-filled chunk holds the terminator
            chunk.freeBytes -= length + 1;
            names.push_back(copy);
            return copy;
        }
        ++current;
    }
}

void NamePool::Clear() {
    names.clear();
    names.shrink_to_fit();
    chunks.clear();
    current = 0;
}

bool NameListBefore(const NameListEntry& a, const NameListEntry& b) {
    if (a.name == nullptr || b.name == nullptr) {
        if (a.name != b.name)
            return a.name == nullptr;
    } else if (const int order = strcasecmp(a.name, b.name); order != 0) {
        return order < 0;
    }
    return a.blockIndex < b.blockIndex;
}

namespace {

// strcasecmp's order in the C locale: bytes compared as unsigned after folding A-Z.
inline uint8_t Folded(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + ('a' - 'A')) : byte;
}

// Whether `a` goes before `b` given that their first `depth` folded bytes are equal.
bool BeforeFrom(const NameListEntry& a, const NameListEntry& b, size_t depth) {
    const char* x = a.name + depth;
    const char* y = b.name + depth;
    while (*x != '\0' && Folded(*x) == Folded(*y)) {
        ++x;
        ++y;
    }
    if (Folded(*x) != Folded(*y))
        return Folded(*x) < Folded(*y);
    return a.blockIndex < b.blockIndex;
}

// Sorts entries (no null names) whose first `depth` folded bytes are equal by one folded byte
// at a time, most significant first: the work is linear in the bytes that tell names apart,
// where a comparison sort pays for every shared prefix again at each of its log n levels.
void RadixSort(NameListEntry* entries, size_t count, size_t depth, NameListEntry* spare) {
    while (count > 1) {
        if (count < 32) {
            std::sort(entries, entries + count,
                      [depth](const NameListEntry& a, const NameListEntry& b) {
                          return BeforeFrom(a, b, depth);
                      });
            return;
        }
        size_t counts[256] = {};
        for (size_t i = 0; i < count; ++i)
            ++counts[Folded(entries[i].name[depth])];
        // Names that all share this byte go on to the next without being moved.
        const size_t shared = counts[Folded(entries[0].name[depth])];
        if (shared == count && entries[0].name[depth] != '\0') {
            ++depth;
            continue;
        }
        size_t starts[256];
        size_t at = 0;
        for (size_t b = 0; b < 256; ++b) {
            starts[b] = at;
            at += counts[b];
        }
        for (size_t i = 0; i < count; ++i)
            spare[starts[Folded(entries[i].name[depth])]++] = entries[i];
        std::memcpy(static_cast<void*>(entries), spare, count * sizeof *entries);
        // Names that end here are equal: their block indexes order them.
        std::sort(entries, entries + counts[0], [](const NameListEntry& a, const NameListEntry& b) {
            return a.blockIndex < b.blockIndex;
        });
        size_t begin = counts[0];
        for (size_t b = 1; b < 256; ++b) {
            if (counts[b] > 1)
                RadixSort(entries + begin, counts[b], depth + 1, spare + begin);
            begin += counts[b];
        }
        return;
    }
}

}  // namespace

void SortNameList(std::vector<NameListEntry>* entries) {
    // Null names first, by block index (as NameListBefore orders them).
    auto named = std::stable_partition(entries->begin(), entries->end(),
                                       [](const NameListEntry& e) { return e.name == nullptr; });
    std::sort(entries->begin(), named, NameListBefore);
    const size_t count = static_cast<size_t>(entries->end() - named);
    if (count < 2)
        return;
    std::vector<NameListEntry> spare(count);
    RadixSort(&*named, count, 0, spare.data());
}

void BuildNameList(ArchiveContext* context) {
    // The used hash slots by name pair, in an open-addressed table. A bucket holds what a name of
    // the list needs (the block of the pair's first slot and how many slots have the pair), so each
    // name costs one probe into one table.
    struct Bucket {
        uint64_t pair;
        uint32_t blockIndex;  // of the pair's first slot
        uint32_t slots;       // with the pair, and kNamed once a name matched; 0: free
    };
    constexpr uint32_t kNamed = 0x80000000;  // above any slot count
    context->nameList.clear();
    size_t used = 0;
    for (const HashEntry& entry : context->hashEntries)
        used += entry.blockIndex <= 0xFFFFFFFD;
    // Filled to three quarters at most, its size no power of two: the start bucket is the mixed
    // pair's top 32 bits scaled to the count.
    const size_t buckets = used + used / 3 + 16;
    std::vector<Bucket> table(buckets, Bucket{0, 0, 0});
    auto find = [&](uint64_t pair) -> Bucket& {
        const uint64_t mixed = (pair * 0x9E3779B97F4A7C15ull) >> 32;
        size_t b = static_cast<size_t>((mixed * buckets) >> 32);
        while (table[b].slots != 0 && table[b].pair != pair)
            b = b + 1 == buckets ? 0 : b + 1;
        return table[b];
    };
    for (const HashEntry& entry : context->hashEntries) {
        if (entry.blockIndex > 0xFFFFFFFD)
            continue;
        Bucket& bucket = find(static_cast<uint64_t>(entry.nameB) << 32 | entry.nameA);
        if (bucket.slots++ == 0) {
            bucket.pair = static_cast<uint64_t>(entry.nameB) << 32 | entry.nameA;
            bucket.blockIndex = entry.blockIndex;
        }
    }
    size_t unmatched = used;
    context->nameList.reserve(context->namePool.names.size() + 4);

    // Marks every slot of the pair as named; the pair's bucket, or null when no slot has it.
    auto match = [&](uint64_t pair) -> const Bucket* {
        Bucket& bucket = find(pair);
        if (bucket.slots == 0)
            return nullptr;
        if ((bucket.slots & kNamed) == 0) {
            unmatched -= bucket.slots;
            bucket.slots |= kNamed;
        }
        return &bucket;
    };

    for (const char* name :
         {kListFileName, kAttributesFileName, kSignatureFileName, kPatchMetadataFileName}) {
        if (match(HashNamePair(name)) != nullptr)
            context->nameList.push_back({name, 0xFFFFFFFF});
    }
    for (const char* name : context->namePool.names) {
        const Bucket* found = match(HashNamePair(name));
        if (found == nullptr) {
            std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
            continue;
        }
        context->nameList.push_back({name, found->blockIndex});
    }
    // The buckets go before the sort takes its own buffer: the two never need to be held at once.
    std::vector<Bucket>().swap(table);
    SortNameList(&context->nameList);
    if (unmatched != 0) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", context->fileName);
        context->nameListComplete = false;
    } else {
        context->nameListComplete = true;
    }
}

void BuildNameListFromHet(ArchiveContext* context) {
    context->nameList.clear();
    NamePoolCursor cursor(&context->namePool);
    bool internal = false;
    while (const char* name = cursor.Next(&internal)) {
        if (internal)
            continue;
        const int64_t index = FindHetEntry(context, name);
        context->nameList.push_back({name, index < 0 ? 0xFFFFFFFF : static_cast<uint32_t>(index)});
    }
    context->nameListComplete = true;
}

}  // namespace Corvalen::Kovex
