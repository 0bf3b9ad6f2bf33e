/*
 * Runs operations on a file's layer stack and manages the lifetime of the record that owns the
 * stack. Each handle made here holds one reference on its record, and dropping the last one sends
 * a close through the stack before the memory is freed. The count is shared between threads, so it
 * is touched only through atomic_ref.
 */
#include <atomic>
#include <new>

#include "archive/api/archive_handles.h"
#include "archive/io/io_layer.h"
#include "core/memory/memory.h"

namespace System_Kovex {

bool RunFileOperation(IORequest* request) {
    IOLayer* top = request->file != nullptr ? request->file->stack : nullptr;
    if (top == nullptr || request->op >= kIOOperationCount || top->ops[request->op] == nullptr)
        return false;
    return top->ops[request->op](top, request);
}

// A layer calls this to hand on the same request. The lower layer is passed as the first argument,
// so that its operation sees its own state and can forward in turn.
bool ForwardToLower(IOLayer* layer, IORequest* request) {
    IOLayer* lower = layer->lower;
    if (lower == nullptr || request->op >= kIOOperationCount || lower->ops[request->op] == nullptr)
        return false;
    return lower->ops[request->op](lower, request);
}

bool GetFilePhysicalSpan(const HZFILERecord* file, int64_t* offset, uint32_t* length,
                         bool checkLocality) {
    // The request carries the span in and out. The caller's offset and length are written only on
    // success, so a failed call leaves them unchanged.
    IORequest request{};
    request.op = IO_OP_GET_PHYSICAL_SPAN;
    request.file = RecordOf(file);
    request.offset = *offset;
    request.count = *length;
    request.flags = checkLocality ? 1 : 0;
    if (request.file == nullptr || !RunFileOperation(&request))
        return false;
    *offset = request.offset;
    *length = request.count;
    return true;
}

void AddFileRecordRef(IOFileRecord* record) {
    std::atomic_ref<int32_t>(record->refCount).fetch_add(1);
}

bool DropFileRecordRef(IOFileRecord* record) {
    if (record == nullptr)
        return true;
    // fetch_sub returns the count before the subtraction. From 2 it returns 2 and the record lives
    // on; from 1 it returns 1 and this caller alone closes and frees it.
    if (std::atomic_ref<int32_t>(record->refCount).fetch_sub(1) != 1)
        return true;
    IORequest request{};
    request.op = IO_OP_CLOSE;
    request.file = record;
    const bool closed = RunFileOperation(&request);
    // The record is freed even when the close failed, so the returned value is the only sign of
    // that failure.
    FreeFileRecord(record);
    return closed;
}

int32_t GetFileRecordRefCount(const IOFileRecord* record) {
    return std::atomic_ref<int32_t>(const_cast<IOFileRecord*>(record)->refCount).load();
}

HZFILERecord* NewFileHandle(IOFileRecord* record) {
    auto* handle = new (std::nothrow) HZFILERecord{record};
    // The reference is taken only once the handle exists, so a failed allocation leaves the count
    // untouched.
    if (handle != nullptr)
        AddFileRecordRef(record);
    return handle;
}

bool ReleaseFileHandle(HZFILERecord* handle) {
    if (handle == nullptr)
        return true;
    const bool closed = DropFileRecordRef(handle->record);
    delete handle;
    return closed;
}

void ReleaseFileArchiveRefs(IOFileRecord* record) {
    Corvalen::Kovex::ArchiveContext* context = record->archive;
    const HZARCHIVE handle = record->archiveHandle;
    // Both fields are cleared before anything is released, so a repeated call finds null and 0 and
    // releases nothing.
    record->archive = nullptr;
    record->archiveHandle = 0;
    // The second use was taken only for a handle other than the context's own; decide that
    // before the context's release, which may destroy it.
    const bool otherHandle = handle != 0 && (context == nullptr || handle != context->handle);
    if (context != nullptr)
        Corvalen::Kovex::ReleaseArchivePtr(context);
    if (otherHandle) {
        if (Corvalen::Kovex::ArchiveContext* held = Corvalen::Kovex::GetArchivePtr(handle, false))
            Corvalen::Kovex::ReleaseArchivePtr(held);
    }
}

IOFileRecord* AllocateFileRecord(size_t size) {
    // The size may exceed the record's own, which leaves room behind it. The upper bound keeps the
    // cast to 32 bits below from cutting the size short.
    if (size < sizeof(IOFileRecord) || size > 0xFFFFFFFFu)
        return nullptr;
    auto* record = static_cast<IOFileRecord*>(
        Corvalen::Memory::Allocate(static_cast<uint32_t>(size), Corvalen::Memory::kAllocateZeroed));
    if (record != nullptr)
        record->patchChainComplete = 1;
    return record;
}

void FreeFileRecord(IOFileRecord* record) {
    Corvalen::Memory::Free(record);
}

}  // namespace System_Kovex
