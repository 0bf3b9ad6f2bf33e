/*
 * Carries out file operations directly on a disk file through the core file API and passes none of
 * them to a lower layer. DiskOpen stores the stream in the record's lowerFile, and the later
 * operations work on that stream until DiskClose clears it. Results travel back in the request
 * itself: the count for reads and writes, the offset for a size query. Callers reach the functions
 * through the operation table of one constant layer.
 */
#include <cstdlib>

#include "archive/io/base_layers.h"
#include "core/file/file_api.h"
#include "core/string/string_util.h"

namespace System_Kovex {
namespace {

namespace File = Corvalen::File;

// The core API counts bytes in 32 signed bits.
bool FitsCoreCount(uint32_t count) {
    return count <= 0x7FFFFFFFu;
}

bool DiskOpen(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    const char* path = request->pathOverride != nullptr ? request->pathOverride : request->name;
    if (path == nullptr || !File::Open(path, request->flags, &record->lowerFile))
        return false;
    File::FileInfo info{};
    // A failed size query does not fail the open; the record then keeps the sizes it already had.
    if (File::GetFileInfo(record->lowerFile, &info)) {
        record->blockEntry.storedSize = info.size;
        record->blockEntry.fileSize = info.size;
    }
    record->name = Corvalen::String::Duplicate(path);
    record->position = 0;
    return true;
}

bool DiskClose(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    // Freeing null does nothing, so a repeated close after a failed one passes this step unharmed.
    std::free(record->name);
    record->name = nullptr;
    if (record->lowerFile == nullptr)
        return true;
    if (!File::Close(record->lowerFile))
        return false;  // the stream stays, so a later close may try again
    record->lowerFile = nullptr;
    return true;
}

bool DiskRead(IOLayer*, IORequest* request) {
    // Checked before the cast, since 0x80000000 would become a negative count. A request refused
    // here keeps its count, while one that fails in the core API gets 0.
    if (!FitsCoreCount(request->count))
        return false;
    int32_t count = static_cast<int32_t>(request->count);
    const bool ok =
        File::ReadAt(request->file->lowerFile, request->buffer, request->offset, &count, 0);
    request->count = ok ? static_cast<uint32_t>(count) : 0;
    return ok;
}

bool DiskWrite(IOLayer*, IORequest* request) {
    if (!FitsCoreCount(request->count))
        return false;
    int32_t count = static_cast<int32_t>(request->count);
    const bool ok =
        File::WriteAt(request->file->lowerFile, request->buffer, request->offset, &count, 0);
    request->count = ok ? static_cast<uint32_t>(count) : 0;
    return ok;
}

bool DiskFlush(IOLayer*, IORequest* request) {
    return File::Flush(request->file->lowerFile);
}

bool DiskGetSize(IOLayer*, IORequest* request) {
    File::FileInfo info{};
    // A failed query shows as offset -1 and not as a false result, so the caller has to look at
    // the offset.
    request->offset = File::GetFileInfo(request->file->lowerFile, &info) ? info.size : -1;
    return true;
}

bool DiskSetSize(IOLayer*, IORequest* request) {
    return File::SetSize(request->file->lowerFile, request->offset, 0);
}

bool DiskSeek(IOLayer*, IORequest* request) {
    return File::Seek(request->file->lowerFile, request->offset, 0);
}

bool DiskReopen(IOLayer*, IORequest* request) {
    return File::Reopen(&request->file->lowerFile);
}

constexpr IOLayer kDiskLayer = [] {
    // Slots not assigned below stay null, which RunFileOperation and ForwardToLower answer with
    // false.
    IOLayer layer{};
    layer.mask = kLayerDisk;
    layer.ops[IO_OP_OPEN] = &DiskOpen;
    layer.ops[IO_OP_CLOSE] = &DiskClose;
    layer.ops[IO_OP_READ] = &DiskRead;
    layer.ops[IO_OP_WRITE] = &DiskWrite;
    layer.ops[IO_OP_FLUSH] = &DiskFlush;
    layer.ops[IO_OP_GET_SIZE] = &DiskGetSize;
    layer.ops[IO_OP_SET_SIZE] = &DiskSetSize;
    layer.ops[IO_OP_SEEK] = &DiskSeek;
    layer.ops[IO_OP_REOPEN] = &DiskReopen;
    return layer;
}();

}  // namespace

const IOLayer& GetDiskLayerTemplate() {
    return kDiskLayer;
}

}  // namespace System_Kovex
