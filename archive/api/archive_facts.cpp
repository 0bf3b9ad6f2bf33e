/*
 * Answers questions about an open archive and loads its patch metadata into the context on first
 * demand. The handle-taking functions share one pattern: GetArchivePtr takes a use, the context is
 * read, and ReleaseArchivePtr gives the use back on every path after a successful resolve.
 * LoadPatchMetadata and IsArchiveWritable work on a context directly, so their caller must keep it
 * alive.
 */
#include "archive/api/archive_facts.h"

#include <cstring>
#include <mutex>
#include <new>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"

namespace Corvalen::Kovex {
namespace {

// Lets the metadata be found even while its archive is closing or excluded from search.
constexpr uint32_t kOpenFlagsForMetadata = kFindAnyArchive;

// Restores the empty state after a failed load; `loaded` needs no reset because it is set only
// once a load has succeeded.
void ForgetMetadata(PatchMetadata* metadata) {
    metadata->text.reset();
    metadata->size = 0;
}

}  // namespace

bool LoadPatchMetadata(ArchiveContext* context) {
    std::lock_guard<Lock::Mutex> guard(context->patchMetadataLock);
    PatchMetadata& metadata = context->patchMetadata;
    if (metadata.loaded)
        return true;
    InitializeTables(context);

    const uint8_t anyDigest[16] = {};
    HZFILE file = nullptr;
    if (ZFileOpenFileEx(context->handle, kPatchMetadataFileName, anyDigest, kOpenFlagsForMetadata,
                        &file, nullptr, -1) == 0 ||
        file == nullptr)
        return false;
    // An unknown size comes back as -1 and is refused below before the cast to unsigned could turn
    // it into a huge value. Without a record `stored` is 0, so only an empty file passes.
    const int64_t size = ZFileGetFileSize(file);
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    const int64_t stored = record != nullptr ? record->blockEntry.storedSize : 0;
    // The metadata is one block of size + 1 bytes: a size the stored bytes cannot unfold to is
    // refused before anything is allocated for it.
    if (size < 0 || size >= 0xFFFFFFFFll ||
        static_cast<uint64_t>(size) > static_cast<uint64_t>(stored) * kMaxInternalFileExpansion) {
        ForgetMetadata(&metadata);
        ZFileCloseFile(file);
        return false;
    }
    // The largest accepted size is 0xFFFFFFFE, so length + 1 is at most 0xFFFFFFFF and cannot wrap
    // to 0.
    const auto length = static_cast<uint32_t>(size);
    metadata.text.reset(new (std::nothrow) char[length + 1]);
    metadata.size = metadata.text != nullptr ? length + 1 : 0;
    uint32_t got = 0;
    // An empty file skips the read, which would set last error 38 at the end of the file. The
    // count is compared because ZFileReadFile also answers true for a short read.
    if (metadata.text != nullptr &&
        (length == 0 ||
         (ZFileReadFile(file, metadata.text.get(), length, &got) && got == length))) {
        // For "abc", length is 3, the zero byte goes to index 3 and size is 4.
        metadata.text[length] = '\0';
        metadata.loaded = true;
    } else {
        ForgetMetadata(&metadata);
    }
    ZFileCloseFile(file);
    return metadata.loaded;
}

bool IsArchiveWritable(const ArchiveContext* context) {
    if (context == nullptr || context->stream == nullptr || context->closeHook != nullptr)
        return false;
    // A stream without a record passes this check; only a record with a null or empty name rules
    // writing out.
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(context->stream);
    if (record != nullptr && (record->name == nullptr || record->name[0] == '\0'))
        return false;
    return (context->openFlags & kOpenWritable) != 0;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

bool ZFileGetPatchMetadata(HZARCHIVE archive, Corvalen::Util::InlineByteBuffer<4096>* out) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    // With a null `out` the call still loads the metadata and reports whether that worked.
    bool loaded = LoadPatchMetadata(context);
    // Loaded bytes never change again, so they are copied without the lock while the use keeps
    // the context alive.
    if (loaded && out != nullptr) {
        loaded = out->Resize(context->patchMetadata.size);
        if (loaded)
            std::memcpy(out->data(), context->patchMetadata.text.get(),
                        context->patchMetadata.size);
    }
    ReleaseArchivePtr(context);
    return loaded;
}

uint16_t ZFileGetArchiveVersion(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    const uint16_t version = context->header.version;
    ReleaseArchivePtr(context);
    return version;
}

bool ZFileHasPatchBits(HZARCHIVE archive) {
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    // Has to come before attributesPresent is read, so that the answer does not depend on whether
    // an earlier call initialized the tables.
    InitializeTables(context);
    const bool present = (context->attributesPresent & kAttributeDelta) != 0;
    ReleaseArchivePtr(context);
    return present;
}
