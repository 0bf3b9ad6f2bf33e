/*
 * Gives access by handle to single fields of an open archive's context. Reads go through
 * ArchiveUse, which holds the context from the lookup until the function returns, while the
 * setters and both checksum-flag functions hold ArchiveLock instead. A handle that does not
 * resolve shows up as a null context, and each function tests for that before touching a field.
 * The flush goes further than a field: it sends a request to the archive's I/O record.
 */
#include "archive/api/archive_properties.h"

#include "archive/api/archive_handles.h"
#include "core/format/printf.h"
#include "core/string/string_util.h"

using namespace Corvalen::Kovex;

namespace {

// A use of the archive for the length of one accessor.
class ArchiveUse {
public:
    // Passing true takes a use that must be given back with ReleaseArchivePtr; the destructor does
    // so on every return path.
    explicit ArchiveUse(HZARCHIVE handle) : context_(GetArchivePtr(handle, true)) {}
    ~ArchiveUse() {
        if (context_ != nullptr)
            ReleaseArchivePtr(context_);
    }
    // A copy would release the same use twice.
    ArchiveUse(const ArchiveUse&) = delete;
    ArchiveUse& operator=(const ArchiveUse&) = delete;

    ArchiveContext* operator->() const { return context_; }
    explicit operator bool() const { return context_ != nullptr; }

private:
    ArchiveContext* context_;
};

}  // namespace

bool ZFileGetArchivePriority(HZARCHIVE archive, int32_t* priority) {
    ArchiveUse context(archive);
    if (priority != nullptr)
        *priority = context ? context->priority : 0;
    return static_cast<bool>(context);
}

uint16_t ZFileGetArchiveLocale(HZARCHIVE archive) {
    ArchiveUse context(archive);
    return context ? context->locale : 0;
}

void ZFileSetArchiveLocale(HZARCHIVE archive, uint16_t locale) {
    ArchiveLock lock(archive);
    if (lock.context() != nullptr)
        lock.context()->locale = locale;
}

void ZFileSetArchivePlatform(HZARCHIVE archive, uint8_t platform) {
    ArchiveLock lock(archive);
    if (lock.context() != nullptr)
        lock.context()->platform = platform;
}

bool ZFileGetArchiveName(HZARCHIVE archive, char* buffer, uint32_t size) {
    // Clearing the buffer before the lookup means a failed call leaves an empty string, not old
    // bytes.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    ArchiveUse context(archive);
    if (!context)
        return false;
    Corvalen::String::Copy(buffer, context->fileName, size);
    return true;
}

bool ZFileGetArchiveDisplayName(HZARCHIVE archive, char* buffer, uint32_t size) {
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    ArchiveUse context(archive);
    if (!context)
        return false;
    if (context->viewSubPath.empty())
        Corvalen::String::Copy(buffer, context->fileName, size);
    else if (context->fileName[0] != '\0')
        Corvalen::String::SNPrintf(buffer, size, "%s#%s", context->fileName,
                                   context->viewSubPath.c_str());
    else
        Corvalen::String::Copy(buffer, context->viewSubPath.c_str(), size);
    return true;
}

void* ZFileGetArchiveUserPointer(HZARCHIVE archive) {
    ArchiveUse context(archive);
    return context ? context->userPointer : nullptr;
}

void ZFileSetArchiveUserPointer(HZARCHIVE archive, void* pointer) {
    ArchiveLock lock(archive);
    if (lock.context() != nullptr)
        lock.context()->userPointer = pointer;
}

bool ZFileGetChecksumFlags(HZARCHIVE archive, int32_t* flags) {
    ArchiveLock lock(archive);
    if (lock.context() == nullptr)
        return false;
    if (flags != nullptr)
        *flags = lock.context()->checksumFlags;
    return true;
}

bool ZFileSetChecksumFlags(HZARCHIVE archive, int32_t flags) {
    ArchiveLock lock(archive);
    if (lock.context() == nullptr)
        return false;
    lock.context()->checksumFlags = flags;
    return true;
}

void ZFileSetCompressionMethods(HZARCHIVE archive, uint32_t count, const uint16_t* methods) {
    ArchiveLock lock(archive);
    if (lock.context() == nullptr)
        return;
    // A null list counts as empty whatever count says, since methods + count must not be formed
    // from a null pointer.
    if (methods == nullptr)
        count = 0;
    lock.context()->compressionMethods.assign(methods, methods + count);
}

bool ZFileSetArchiveSearchable(HZARCHIVE archive, bool searchable) {
    ArchiveLock lock(archive);
    if (lock.context() == nullptr)
        return false;
    // This is a count, not a switch: from 0, two calls with false and one with true leave 1, so
    // the archive stays excluded.
    lock.context()->searchExclusionCount += searchable ? -1 : 1;
    return true;
}

bool ZFileIsArchiveFile(HZARCHIVE archive, bool* isFile) {
    ArchiveUse context(archive);
    if (isFile != nullptr)
        *isFile = context && context->stream != nullptr;
    return true;
}

bool ZFileIsArchiveView(HZARCHIVE archive, bool* isView) {
    ArchiveUse context(archive);
    if (!context)
        return false;
    if (isView != nullptr)
        *isView = context->IsView();
    return true;
}

bool ZFileArchiveHasTables(HZARCHIVE archive) {
    ArchiveUse context(archive);
    if (!context)
        return false;
    // A view answers true before its header is looked at; otherwise both counts must be non-zero.
    return context->IsView() || (context->header.hashCount != 0 && context->header.blockCount != 0);
}

bool ZFileFlushArchive(HZARCHIVE archive) {
    ArchiveUse context(archive);
    if (!context)
        return false;
    System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(context->stream);
    if (record == nullptr)
        return true;
    // The use stays held until RunFileOperation has returned, because context is destroyed after
    // the return value is computed.
    System_Kovex::IORequest request{};
    request.op = System_Kovex::IO_OP_FLUSH;
    request.file = record;
    return System_Kovex::RunFileOperation(&request);
}
