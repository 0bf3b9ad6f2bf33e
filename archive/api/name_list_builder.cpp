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
#include "archive/open/engine_seams.h"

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
    // The used hash slots by name pair, in an open-addressed table of twice their count: each
    // name of the list finds its slots in one probe or so, whatever the archive's size.
    struct Collected {
        uint64_t pair;
        uint32_t slot;
        uint32_t next;  // the next collected slot of the same pair, or kNone
        bool matched;
    };
    constexpr uint32_t kNone = 0xFFFFFFFF;
    context->nameList.clear();
    std::vector<Collected> collected;
    collected.reserve(context->hashEntries.size());
    for (uint32_t i = 0; i < context->hashEntries.size(); ++i) {
        const HashEntry& entry = context->hashEntries[i];
        if (entry.blockIndex <= 0xFFFFFFFD)
            collected.push_back(
                {static_cast<uint64_t>(entry.nameB) << 32 | entry.nameA, i, kNone, false});
    }
    size_t buckets = 16;
    while (buckets < collected.size() * 2)
        buckets *= 2;
    std::vector<uint32_t> heads(buckets, kNone);  // the first collected slot of each pair
    auto bucketOf = [buckets](uint64_t pair) {
        return static_cast<size_t>((pair * 0x9E3779B97F4A7C15ull) >> 32) & (buckets - 1);
    };
    // Walked backwards so that each pair's chain runs in slot order from its first slot.
    for (size_t i = collected.size(); i-- > 0;) {
        size_t b = bucketOf(collected[i].pair);
        while (heads[b] != kNone && collected[heads[b]].pair != collected[i].pair)
            b = (b + 1) & (buckets - 1);
        collected[i].next = heads[b];
        heads[b] = static_cast<uint32_t>(i);
    }
    size_t unmatched = collected.size();

    // Marks every collected slot of the pair; the first of them, or null when there is none.
    auto match = [&](uint64_t pair) -> const Collected* {
        size_t b = bucketOf(pair);
        while (heads[b] != kNone && collected[heads[b]].pair != pair)
            b = (b + 1) & (buckets - 1);
        if (heads[b] == kNone)
            return nullptr;
        for (uint32_t at = heads[b]; at != kNone; at = collected[at].next) {
            if (!collected[at].matched) {
                collected[at].matched = true;
                --unmatched;
            }
        }
        return &collected[heads[b]];
    };

    for (const char* name :
         {kListFileName, kAttributesFileName, kSignatureFileName, kPatchMetadataFileName}) {
        if (match(HashNamePair(name)) != nullptr)
            context->nameList.push_back({name, 0xFFFFFFFF});
    }
    for (const char* name : context->namePool.names) {
        const Collected* found = match(HashNamePair(name));
        if (found == nullptr) {
            std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
            continue;
        }
        context->nameList.push_back({name, context->hashEntries[found->slot].blockIndex});
    }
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
