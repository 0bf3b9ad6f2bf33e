/*
 * Turns a file's logical offsets into positions in the lower record by adding a base, then runs
 * the transfer as a request on that record's own layer stack. The owner's function fields point at
 * the free Call functions, which dispatch virtually, so a derived handler's overrides are reached
 * through the same fields. One reference to the lower record is held until SetLower replaces it or
 * the handler is destroyed.
 */
#include "archive/io/io_handler.h"

#include <algorithm>

#include "archive/api/archive_errors.h"

namespace System_Kovex {

IOHandler::IOHandler(IOFileRecord* owner, IOFileRecord* lower)
    : owner_(owner), lower_(lower), basePosition_(owner->blockEntry.position) {
    if (lower_ != nullptr)
        AddFileRecordRef(lower_);
    // Set in the base constructor, so a derived constructor, which runs later, can replace either
    // field.
    owner_->readFunction = &CallReadData;
    owner_->writeFunction = &CallWriteData;
}

IOHandler::~IOHandler() {
    DropFileRecordRef(lower_);
}

bool IOHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    if (lower_ == nullptr)
        return false;
    const uint32_t wanted = *count;
    const int64_t position = basePosition_ + offset;
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = lower_;
    request.buffer = buffer;
    request.offset = position;
    request.count = wanted;
    if (!RunFileOperation(&request))
        return false;
    // On this failure, as on a failed request, *count keeps the value the caller passed in.
    if (request.count != wanted) {
        Corvalen::Kovex::PushArchiveError(ZFILE_ERROR_HANDLE_EOF,
                                          "ReadData - short read at %lld: %u of %u bytes",
                                          static_cast<long long>(position), request.count, wanted);
        return false;
    }
    *count = request.count;
    return true;
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
    owner_->readFunction = &CallReadData;
    return ReadData(buffer, offset, count);
}

bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool) {
    const int64_t size = owner_->blockEntry.fileSize;
    // With a size of 1000, offset 900 and length 200 become 900 and 100, while offset 1200 becomes
    // 1000 with length 0. The base is not added, so the result stays in logical offsets.
    if (*offset >= size) {
        *offset = size;
        *length = 0;
    } else if (*offset + static_cast<int64_t>(*length) > size) {
        *length = static_cast<uint32_t>(size - *offset);
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    if (lower_ == nullptr)
        return false;
    IORequest request{};
    request.op = IO_OP_WRITE;
    request.file = lower_;
    request.buffer = const_cast<void*>(buffer);
    request.offset = basePosition_ + offset;
    request.count = count;
    // A partial write counts as failure, but unlike ReadData this pushes no error of its own.
    return RunFileOperation(&request) && request.count == count;
}

bool IOHandler::Commit(IORequest*) {
    return true;
}

uint32_t IOHandler::ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) {
    const int64_t left = std::max<int64_t>(0, owner->blockEntry.fileSize - offset);
    return static_cast<uint32_t>(std::min<int64_t>(count, left));
}

void IOHandler::RefreshBase() {
    basePosition_ = owner_->blockEntry.position;
}

bool IOHandler::ResizeTables() {
    return true;
}

void IOHandler::SetTargetLength(uint64_t) {}

void IOHandler::SetLower(IOFileRecord* lower, int64_t basePosition) {
    // The new reference is taken before the old one is dropped, so passing the record already held
    // cannot bring its count to 0 in between.
    if (lower != nullptr)
        AddFileRecordRef(lower);
    DropFileRecordRef(lower_);
    lower_ = lower;
    basePosition_ = basePosition;
}

bool CallReadData(IOHandler* handler, void* buffer, int64_t offset, uint32_t* count) {
    return handler->ReadData(buffer, offset, count);
}

bool CallInitializeAndRead(IOHandler* handler, void* buffer, int64_t offset, uint32_t* count) {
    return handler->InitializeAndRead(buffer, offset, count);
}

bool CallWriteData(IOHandler* handler, const void* buffer, int64_t offset, uint32_t count) {
    return handler->WriteData(buffer, offset, count);
}

}  // namespace System_Kovex
