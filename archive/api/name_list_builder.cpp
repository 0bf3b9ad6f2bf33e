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

void BuildNameList(ArchiveContext* context) {
    struct Collected {
        uint64_t pair;
        uint32_t slot;
        bool matched;
    };
    context->nameList.clear();
    std::vector<Collected> collected;
    collected.reserve(context->hashEntries.size());
    for (uint32_t i = 0; i < context->hashEntries.size(); ++i) {
        const HashEntry& entry = context->hashEntries[i];
        if (entry.blockIndex <= 0xFFFFFFFD)
            collected.push_back({static_cast<uint64_t>(entry.nameB) << 32 | entry.nameA, i, false});
    }
    std::sort(collected.begin(), collected.end(),
              [](const Collected& a, const Collected& b) { return a.pair < b.pair; });
    size_t unmatched = collected.size();

    // Marks every collected slot of the pair; the first of them, or null when there is none.
    auto match = [&](uint64_t pair) -> const Collected* {
        auto first =
            std::lower_bound(collected.begin(), collected.end(), pair,
                             [](const Collected& entry, uint64_t key) { return entry.pair < key; });
        if (first == collected.end() || first->pair != pair)
            return nullptr;
        for (auto it = first; it != collected.end() && it->pair == pair; ++it) {
            if (!it->matched) {
                it->matched = true;
                --unmatched;
            }
        }
        return &*first;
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
    std::sort(context->nameList.begin(), context->nameList.end(), NameListBefore);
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
