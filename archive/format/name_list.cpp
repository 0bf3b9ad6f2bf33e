// "(listfile)", the name pool and the name list's users (see archive_tables.h).
#include <cstring>
#include <memory>
#include <new>

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"

namespace Corvalen::Kovex {
namespace {

// Splits `text` in place: every line end becomes a terminator and every line that ends is a
// name. CR LF and LF LF are one line end each.
void SplitNames(NamePool* pool, char* text, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        text[i] = '\0';
        pool->names.push_back(text + start);
        if (i + 1 < length && text[i + 1] == '\n')
            text[++i] = '\0';
        start = i + 1;
    }
}

// A zero-filled chunk of `size` bytes with nothing free, for a list file's text; null when
// memory is short.
char* AddTextChunk(NamePool* pool, size_t size) {
    NamePool::Chunk chunk;
    chunk.bytes.reset(new (std::nothrow) char[size + 1]());
    if (chunk.bytes == nullptr)
        return nullptr;
    chunk.size = size + 1;
    char* text = chunk.bytes.get();
    pool->chunks.push_back(std::move(chunk));
    return text;
}

// Whether a file of `size` bytes stored in `entry` may be loaded whole: its stored bytes lie
// inside the archive and it does not unfold further than an internal file can.
bool LoadableSize(const ArchiveContext* context, const BlockEntry& entry, int64_t size) {
    const int64_t archiveSize = static_cast<int64_t>(context->header.archiveSize);
    if (size < 0 || entry.position < 0 || entry.storedSize < 0 ||
        entry.storedSize > archiveSize - entry.position)
        return false;
    return static_cast<uint64_t>(size) <=
           static_cast<uint64_t>(entry.storedSize) * kMaxInternalFileExpansion;
}

constexpr const char* kInternalNames[] = {kSignatureFileName, kListFileName, kAttributesFileName};
constexpr uint32_t kAllInternal = (1u << 3) - 1;

}  // namespace

bool ParseListFile(NamePool* pool, const char* text, uint32_t length) {
    pool->Clear();
    char* copy = AddTextChunk(pool, length);
    if (copy == nullptr)
        return true;
    if (length > 0)
        std::memcpy(copy, text, length);
    SplitNames(pool, copy, length);
    return true;
}

bool LoadListFile(NamePool* pool, HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    HZFILE file = nullptr;
    bool loaded = false;
    if (OpenOwnFile(context, kListFileName, &file) == kLookupInArchive && file != nullptr) {
        const int64_t size = ZFileGetFileSize(file);
        if (size >= 0 && size <= 0x7FFFFFFF &&
            LoadableSize(context, file->record->blockEntry, size)) {
            char* text = AddTextChunk(pool, static_cast<size_t>(size));
            uint32_t got = 0;
            if (text != nullptr && ReadFileAt(file, text, 0, static_cast<uint32_t>(size), &got) &&
                got == size) {
                SplitNames(pool, text, static_cast<size_t>(size));
                loaded = true;
            }
        }
        ZFileCloseFile(file);
    }
    ReleaseArchivePtr(context);
    return loaded;
}

bool AcquireNameList(ArchiveContext* context) {
    if (context->nameListUserCount++ >= 1)
        return context->nameListComplete;
    InitializeTables(context);
    if (!context->namePool.made) {
        context->namePool.made = true;
        LoadListFile(&context->namePool, context->handle);
    }
    if (context->hashEntries.empty() && context->het != nullptr)
        BuildNameListFromHet(context);
    else
        BuildNameList(context);
    return context->nameListComplete;
}

void ReleaseNameList(ArchiveContext* context) {
    if (--context->nameListUserCount > 0)
        return;
    context->nameListUserCount = 0;
    context->nameList.clear();
    context->nameListComplete = false;
}

NamePoolCursor::NamePoolCursor(const NamePool* pool) : pool_(pool), unmet_(kAllInternal) {}

const char* NamePoolCursor::Next(bool* internal) {
    if (pool_ != nullptr && position_ < pool_->names.size()) {
        const char* name = pool_->names[position_++];
        *internal = false;
        for (uint32_t i = 0; i < 3; ++i) {
            if (std::strcmp(name, kInternalNames[i]) == 0) {
                *internal = true;
                unmet_ &= ~(1u << i);
            }
        }
        return name;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (unmet_ & (1u << i)) {
            unmet_ &= ~(1u << i);
            *internal = true;
            return kInternalNames[i];
        }
    }
    *internal = false;
    return nullptr;
}

void NamePoolCursor::Restart() {
    position_ = 0;
    unmet_ = kAllInternal;
}

}  // namespace Corvalen::Kovex
