/*
 * Turns the core's four archive IO calls into IORequests: each function fills a zeroed request on
 * its stack and passes it through SendToTopLayer, which adds the record and calls the top layer.
 * The functions are gathered in the constant kArchiveIO, whose address the core holds between
 * InstallArchiveIO and RemoveArchiveIO.
 */
#include "archive/archive_io.h"

#include "archive/io_request.h"
#include "core/file/archive_io.h"

namespace System_Kovex {
namespace {

bool SendToTopLayer(IOHandle handle, IORequest* request) {
    ArchiveFileRecord* record = *handle;
    if (record == nullptr || record->ioTop == nullptr)
        return false;
    request->file = record;
    return CallIOLayer(record->ioTop, request);
}

// `count` carries the wanted bytes in and the layer's figure out. It is written back on failure
// too, so without a layer it keeps the wanted number.
bool Read(IOHandle handle, void* buffer, int64_t offset, int32_t* count) {
    IORequest request{};
    request.op = IO_OP_READ;
    request.buffer = buffer;
    request.offset = offset;
    request.count = *count;
    const bool ok = SendToTopLayer(handle, &request);
    *count = request.count;
    return ok;
}

bool Write(IOHandle handle, const void* buffer, int64_t offset, int32_t count) {
    IORequest request{};
    request.op = IO_OP_WRITE;
    request.buffer = const_cast<void*>(buffer);  // a write's layers only read it
    request.offset = offset;
    request.count = count;
    return SendToTopLayer(handle, &request);
}

bool SetSize(IOHandle handle, int64_t size) {
    IORequest request{};
    request.op = IO_OP_SET_SIZE;
    request.offset = size;
    return SendToTopLayer(handle, &request);
}

bool Flush(IOHandle handle) {
    IORequest request{};
    request.op = IO_OP_FLUSH;
    return SendToTopLayer(handle, &request);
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
