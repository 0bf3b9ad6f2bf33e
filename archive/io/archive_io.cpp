/*
 * Turns the core's read, write, set-size and flush calls on an IO handle into requests for the
 * layer stack of the record in the handle's cell. Each function fills a zeroed request and passes
 * it to Run, which refuses an empty cell or a record without a stack before dispatching. The core
 * reaches them through one constant table, whose address is installed and later cleared.
 */
#include "archive/io/archive_io.h"

#include <cstdint>

#include "archive/io/io_layer.h"
#include "core/file/archive_io.h"

namespace System_Kovex {
namespace {

bool Run(IOHandle handle, IORequest* request) {
    IOFileRecord* record = *handle;
    if (record == nullptr || record->stack == nullptr)
        return false;
    request->file = record;
    return RunFileOperation(request);
}

bool Read(IOHandle handle, void* buffer, int64_t offset, int32_t* count) {
    // A negative count would become a huge unsigned one in the request.
    if (*count < 0)
        return false;
    IORequest request{};
    request.op = IO_OP_READ;
    request.buffer = buffer;
    request.offset = offset;
    request.count = static_cast<uint32_t>(*count);
    // The count is copied back after a failure too, so the caller sees what the layers left there.
    const bool ok = Run(handle, &request);
    *count = static_cast<int32_t>(request.count);
    return ok;
}

bool Write(IOHandle handle, const void* buffer, int64_t offset, int32_t count) {
    if (count < 0)
        return false;
    IORequest request{};
    request.op = IO_OP_WRITE;
    request.buffer = const_cast<void*>(buffer);  // a write's layers only read it
    request.offset = offset;
    request.count = static_cast<uint32_t>(count);
    return Run(handle, &request);
}

bool SetSize(IOHandle handle, int64_t size) {
    IORequest request{};
    request.op = IO_OP_SET_SIZE;
    request.offset = size;
    return Run(handle, &request);
}

bool Flush(IOHandle handle) {
    IORequest request{};
    request.op = IO_OP_FLUSH;
    return Run(handle, &request);
}

constinit const Corvalen::File::ArchiveIOOps kArchiveIO{&Read, &Write, &SetSize, &Flush};

}  // namespace

void InstallArchiveIO() {
    Corvalen::File::SetArchiveIO(&kArchiveIO);
}

void RemoveArchiveIO() {
    Corvalen::File::SetArchiveIO(nullptr);
}

}  // namespace System_Kovex
