/*
 * Opens and reads delta files by applying their patches to a source file. DeltaOpen keeps the
 * header's values in a DeltaData on the record, moves the block entry behind the header and only
 * then opens the layers below, which therefore see nothing but patch bytes. DeltaRead completes
 * the chain of sources, patches from the base upwards and serves the result. A request sent with
 * ReadBelow starts under this layer and gets the raw patch, while one sent with RunFileOperation
 * starts at the top of a record's stack; mixing the two up would patch patched data or hash the
 * wrong bytes.
 */
#include "archive/io/delta_layer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/format/layout.h"
#include "archive/io/io_handler.h"
#include "archive/io/io_stack.h"
#include "archive/io/metadata_layer.h"
#include "archive/open/archive_context.h"
#include "archive/patch/patch.h"
#include "archive/repair/repair_on_demand.h"
#include "core/hash/md5.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::PushArchiveError;

constexpr uint32_t kDigestSize = 16;

std::atomic<PatchedDataCallback> g_patchedData{nullptr};
// Never null, as SetPatchApplier puts the default in place of null, so PatchLevel calls it without
// a check. Relaxed order is enough because only the pointer itself is exchanged.
std::atomic<PatchApplier> g_applier{&Corvalen::Patch::ApplyMemoryPatch};

// Null for a null record and for a record without delta state. The chain walks rely on the second
// case to recognise the base.
DeltaData* DeltaOf(const IOFileRecord* record) {
    return record != nullptr ? static_cast<DeltaData*>(record->deltaState) : nullptr;
}

// Decided by the archive's open flags, so a record without an archive is not streamed.
bool Streamed(const IOFileRecord* record) {
    return record->archive != nullptr &&
           (record->archive->openFlags & Corvalen::Kovex::kOpenDeltaLayers) != 0;
}

bool Md5Is(const uint8_t* data, size_t length, const uint8_t* expected) {
    uint8_t digest[kDigestSize];
    Corvalen::Hash::MD5Buffer(digest, data, static_cast<int32_t>(length));
    return std::memcmp(digest, expected, kDigestSize) == 0;
}

// A second call finds no state and does nothing. Releasing the source may drop the last reference
// to its record, whose close then releases its own source, so a chain unwinds level by level.
void ReleaseDeltaData(IOFileRecord* record) {
    DeltaData* delta = DeltaOf(record);
    if (delta == nullptr)
        return;
    std::free(delta->applied);
    ReleaseFileHandle(delta->source);
    delete delta;
    record->deltaState = nullptr;
}

// Bytes [offset, offset + count) of the patch data through the layers below `layer`.
bool ReadBelow(IOLayer* layer, IOFileRecord* record, void* buffer, int64_t offset, uint32_t count) {
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = record;
    request.buffer = buffer;
    request.offset = offset;
    request.count = count;
    // A short read counts as a failure, so callers can use the whole buffer after true.
    return ForwardToLower(layer, &request) && request.count == count;
}

// The chunk `code` of the patch data at or after *offset; false when a head cannot be read or a
// chunk claims size 0.
bool FindPatchChunk(IOLayer* layer, IOFileRecord* record, const char* code, int64_t* offset,
                    uint8_t* head) {
    // The caller's offset moves along and ends at the head of the chunk found. For a patch that
    // starts with "PTCH" followed by "MD5_", the search goes from 0 to 16 and stops there, so the
    // chunk's content starts at 24.
    const DeltaData* delta = DeltaOf(record);
    while (*offset + 8 <= static_cast<int64_t>(delta->deltaSize)) {
        if (!ReadBelow(layer, record, head, *offset, 8))
            return false;
        if (std::memcmp(head, code, 4) == 0)
            return true;
        // The size counts from the chunk's head, so adding it lands on the next head. Size 0 would
        // read the same head for ever. "PTCH" is stepped over by a fixed 16 bytes, whatever its
        // size word says.
        const uint32_t size = Corvalen::Kovex::LoadLE32(head + 4);
        if (std::memcmp(head, "PTCH", 4) == 0)
            *offset += 16;
        else if (size == 0)
            return false;
        else
            *offset += size;
    }
    return false;
}

bool OpenSourceFile(IOFileRecord* record) {
    DeltaData* delta = DeltaOf(record);
    if (delta->source != nullptr)
        return true;
    // The handle kept on the record comes first; the archive's own handle is used only when that
    // is 0.
    HZARCHIVE archive = record->archiveHandle;
    if (archive == 0 && record->archive != nullptr)
        archive = record->archive->handle;
    HZFILE source = nullptr;
    // All files of a chain share one name, so the source MD5 is what picks the right one. It must
    // be filled in before this call.
    if (ZFileOpenFileEx(archive, record->name, delta->sourceMD5, Corvalen::Kovex::kFindChain,
                        &source, nullptr, -1) == 0 ||
        source == nullptr) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail to open ", "OpenSrcFile");
        return false;
    }
    delta->source = source;
    return true;
}

// The digests from the "MD5_" chunk, the source opened and, with `checkChain`, every level down
// to the base switched to this layer. The answer is the record's chain-complete byte.
bool PrepareSource(IOLayer* layer, IOFileRecord* record, bool checkChain) {
    DeltaData* delta = DeltaOf(record);
    // A zero source MD5 means the digests have not been read yet; later calls skip the search.
    if (Corvalen::Hash::MD5DigestIsZero(delta->sourceMD5)) {
        int64_t offset = 0;
        uint8_t head[8];
        uint8_t digests[2 * kDigestSize];
        // The source digest comes first and the target digest 16 bytes later. Two equal digests
        // are refused, since the patch would name its own result as its source. Nothing is stored
        // until these checks pass, so a later call starts the search again.
        if (!FindPatchChunk(layer, record, "MD5_", &offset, head) ||
            !ReadBelow(layer, record, digests, offset + 8, sizeof digests) ||
            std::memcmp(digests, digests + kDigestSize, kDigestSize) == 0)
            return false;
        std::memcpy(delta->sourceMD5, digests, kDigestSize);
        std::memcpy(delta->targetMD5, digests + kDigestSize, kDigestSize);
    }
    if (!OpenSourceFile(record)) {
        record->patchChainComplete = 0;
        return false;
    }
    if (checkChain) {
        bool complete = true;
        for (IOFileRecord* at = RecordOf(delta->source); at != nullptr;) {
            // This has to come before the delta state is looked at: a delta file that is not yet
            // switched to this layer has no state and would be taken for the base.
            if (!ReadAndInitializeMetadata(at)) {
                complete = false;
                break;
            }
            const DeltaData* level = DeltaOf(at);
            if (level == nullptr)
                break;  // the base
            // A delta level without an open source leaves a hole in the chain. It happens, for
            // example, with a level from a streamed archive, whose open does not call
            // PrepareSource.
            if (level->source == nullptr) {
                complete = false;
                break;
            }
            at = RecordOf(level->source);
        }
        if (!complete) {
            ReleaseFileHandle(delta->source);
            delta->source = nullptr;
            record->patchChainComplete = 0;
        }
    }
    // Once cleared, the byte is not set again here, so later calls on the same record fail too,
    // even if the source opens.
    return record->patchChainComplete != 0;
}

int64_t SizeThroughStack(IOFileRecord* record) {
    IORequest request{};
    request.op = IO_OP_GET_SIZE;
    request.file = record;
    return RunFileOperation(&request) ? request.offset : -1;
}

// The whole of `source` through its own stack; *size the bytes read.
std::unique_ptr<uint8_t[]> ReadWhole(IOFileRecord* source, uint32_t* size) {
    const int64_t length = SizeThroughStack(source);
    // A request's count has 32 bits, so a longer source cannot be read in one piece.
    if (length < 0 || length > 0xFFFFFFFFll)
        return nullptr;
    // At least one byte is allocated, so an empty source still gives a non-null pointer and null
    // is left to mean failure.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
    if (bytes == nullptr)
        return nullptr;
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = source;
    request.buffer = bytes.get();
    request.offset = 0;
    request.count = static_cast<uint32_t>(length);
    if (length > 0 && (!RunFileOperation(&request) || request.count != length))
        return nullptr;
    *size = static_cast<uint32_t>(length);
    return bytes;
}

// The base of the chain (`sourceHandle`), read whole and checked against `level`'s source MD5;
// a mismatch is repaired once and read again.
std::unique_ptr<uint8_t[]> ReadSource(const DeltaData* level, HZFILE sourceHandle, uint32_t* size) {
    // The first failure asks for a repair, and only a repair that succeeds leads to the second and
    // last read. Both failures push an error, so even a read saved by the repair leaves one
    // behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        *size = 0;
        std::unique_ptr<uint8_t[]> bytes = ReadWhole(RecordOf(sourceHandle), size);
        if (bytes != nullptr && Md5Is(bytes.get(), *size, level->sourceMD5))
            return bytes;
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - Read source error %u", "ReadSource",
                         *size);
        if (attempt == 0 && !Corvalen::Kovex::TryRepairFile(sourceHandle))
            break;
    }
    return nullptr;
}

// One level's patch read whole through the layers below its delta layer and checked against
// the header's MD5 (repaired once on a mismatch), applied to `source` into `target`, and the
// output checked against the level's target MD5.
bool PatchLevel(IOFileRecord* levelRecord, const uint8_t* source, uint32_t sourceLength,
                uint8_t* target) {
    DeltaData* level = DeltaOf(levelRecord);
    // Looked up in the level's own stack, because each level reads its patch through the layers of
    // its own record.
    IOLayer* layer = FindLayer(levelRecord->stack, kLayerDelta);
    if (layer == nullptr)
        return false;
    std::unique_ptr<uint8_t[]> patch(new (std::nothrow) uint8_t[level->deltaSize]);
    if (patch == nullptr)
        return false;
    bool read = false;
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        // Offset 0 is the first patch byte, not the header, because the block entry was moved
        // behind the header when the file was opened.
        read = ReadBelow(layer, levelRecord, patch.get(), 0, level->deltaSize) &&
               Md5Is(patch.get(), level->deltaSize, level->patchMD5);
        if (read)
            break;
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - Read delta error %lld %u", "PatchLevel",
                         0ll, level->deltaSize);
        if (attempt > 0)
            break;
        // The repair takes a handle and only the record is at hand, so one is made for the call
        // and released at once.
        HZFILE handle = NewFileHandle(levelRecord);
        const bool repaired = handle != nullptr && Corvalen::Kovex::TryRepairFile(handle);
        ReleaseFileHandle(handle);
        if (!repaired)
            break;
        // The repair may leave the record with another stack, so the layer is looked up again
        // before the second read.
        layer = FindLayer(levelRecord->stack, kLayerDelta);
        if (layer == nullptr)
            return false;
    }
    if (!read)
        return false;
    // The bytes actually read are the source's length: a size that could not be asked for must
    // not reach the applier as a huge length.
    const auto targetLength = static_cast<uint32_t>(level->targetSize);
    if (!g_applier.load(std::memory_order_relaxed)(patch.get(), level->deltaSize, target,
                                                   targetLength, source, sourceLength))
        return false;
    // The output is checked after it has been written, so on false the target may hold wrong bytes
    // and the caller must not use it.
    return Md5Is(target, targetLength, level->targetMD5);
}

// The chain applied from the base upwards into `target` (this file's target size).
bool PatchIntoBuffer(IOFileRecord* record, uint8_t* target) {
    std::vector<IOFileRecord*> levels;  // this file first, the deepest delta last
    HZFILE base = nullptr;
    for (IOFileRecord* at = record; at != nullptr;) {
        DeltaData* level = DeltaOf(at);
        if (level == nullptr)
            break;
        if (at != record)
            at->blockEntry.crc32 = 0;
        levels.push_back(at);
        base = level->source;
        at = RecordOf(level->source);
    }
    // The walk has to end on an open source that is not a delta file itself. A non-null base also
    // means that at least one level was collected, which levels.back() below needs.
    if (base == nullptr || DeltaOf(RecordOf(base)) != nullptr)
        return false;

    uint32_t sourceLength = 0;
    std::unique_ptr<uint8_t[]> source = ReadSource(DeltaOf(levels.back()), base, &sourceLength);
    if (source == nullptr)
        return false;
    // Runs from the deepest level to index 1 and leaves index 0, the file being read, to the call
    // after the loop. With three levels the passes are i = 2 and i = 1; with one level there is no
    // pass and the base goes straight into the final patch.
    for (size_t i = levels.size(); i-- > 1;) {
        const DeltaData* level = DeltaOf(levels[i]);
        const uint64_t size = level->targetSize;
        std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
        if (output == nullptr || !PatchLevel(levels[i], source.get(), sourceLength, output.get())) {
            PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
        // The output becomes the source of the next level up, and the previous source is freed
        // here, so the whole chain is not held in memory.
        source = std::move(output);
        sourceLength = static_cast<uint32_t>(size);
    }
    if (!PatchLevel(record, source.get(), sourceLength, target)) {
        PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
        return false;
    }
    const DeltaData* delta = DeltaOf(record);
    // Loaded once into a local, so a callback cleared by another thread cannot turn null between
    // the test and the call. The extra reference keeps the record alive should the callback
    // release the file.
    if (PatchedDataCallback callback = g_patchedData.load(std::memory_order_relaxed)) {
        AddFileRecordRef(record);
        callback(target, delta->targetSize, record, delta->targetMD5);
        DropFileRecordRef(record);
    }
    return true;
}

bool PatchIntoAppliedBuffer(IOFileRecord* record) {
    DeltaData* delta = DeltaOf(record);
    const size_t size = static_cast<size_t>(delta->targetSize);
    // Taken with malloc because ReleaseDeltaData uses free. An empty target still asks for one
    // byte, as malloc may answer null for 0, which would look like a failure.
    auto* applied = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (applied == nullptr)
        return false;
    if (!PatchIntoBuffer(record, applied)) {
        std::free(applied);
        return false;
    }
    // Stored only after the patch has passed its checks, so a non-null applied buffer is complete
    // and DeltaRead can serve from it directly.
    delta->applied = applied;
    delta->appliedSize = static_cast<uint32_t>(size);
    return true;
}

// The entry as the handlers below see it: the patch behind the header.
bool AdjustHandleBlockEntry(IOFileRecord* record) {
    DeltaData* delta = DeltaOf(record);
    if (delta->deltaSize == 0) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0",
                         "AdjustHandleBlockEntry");
        return false;
    }
    // The header must be stored whole in front of the patch.
    if (record->blockEntry.storedSize < kDeltaHeaderSize) {
        PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - stored size %u holds no delta header",
                         "AdjustHandleBlockEntry",
                         static_cast<unsigned>(record->blockEntry.storedSize));
        return false;
    }
    // A header at position 5000 with 1028 bytes stored gives a patch at 5028 with 1000 bytes
    // stored. The stored size is reduced in place, so this must run only once for each opening; a
    // second run would take off another 28 bytes.
    record->blockEntry.position = delta->position + kDeltaHeaderSize;
    if (record->ioHandler != nullptr)
        record->ioHandler->RefreshBase();
    record->blockEntry.storedSize -= kDeltaHeaderSize;
    record->blockEntry.fileSize = delta->deltaSize;
    return true;
}

bool InitializeDeltaData(IOFileRecord* record, const uint8_t* header) {
    auto* delta = new (std::nothrow) DeltaData();
    if (delta == nullptr)
        return false;
    delta->owner = record;
    // The entry still describes the whole file here. Its size and position have to be saved before
    // AdjustHandleBlockEntry overwrites them with those of the patch.
    delta->targetSize = record->blockEntry.fileSize;
    delta->position = record->blockEntry.position;
    if (header != nullptr) {
        // The patch size is at byte 8 and the patch MD5 takes bytes 12 to 27, which ends the
        // 28-byte header.
        delta->deltaSize = Corvalen::Kovex::LoadLE32(header + 8);
        std::memcpy(delta->patchMD5, header + 12, kDigestSize);
    }
    // Attached before the adjustment, which reads it from the record, and so that the close after
    // a failure finds it and frees it.
    record->deltaState = delta;
    return header == nullptr || AdjustHandleBlockEntry(record);
}

// The answer is always false, so callers can return it directly. The close runs through the whole
// stack and DeltaClose frees the delta state; after that the record gets the stack of an empty
// mask and its requests no longer reach this layer.
bool DeltaOpenFailed(IOFileRecord* record) {
    PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - error and close", "delta_open");
    IORequest close{};
    close.op = IO_OP_CLOSE;
    close.file = record;
    RunFileOperation(&close);
    record->stack = GetIOStack(0);
    return false;
}

bool DeltaOpen(IOLayer* layer, IORequest* request) {
    IOFileRecord* record = request->file;
    // The open request carries the delta header in its buffer; null stands for a file being
    // created.
    const auto* header = static_cast<const uint8_t*>(request->buffer);
    if (header == nullptr) {
        // A delta file being created: nothing to patch yet.
        if (!ForwardToLower(layer, request)) {
            PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - stack open error", "delta_open");
            return DeltaOpenFailed(record);
        }
        return InitializeDeltaData(record, nullptr) || DeltaOpenFailed(record);
    }
    if (!InitializeDeltaData(record, header)) {
        PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - InitializeDeltaData error", "delta_open");
        return DeltaOpenFailed(record);
    }
    const DeltaData* delta = DeltaOf(record);
    const uint32_t sector = record->archive != nullptr ? record->archive->sectorSize : 0;
    // Set only when the patch spans more whole sectors than the target. With 4096-byte sectors, a
    // target of 3000 and a patch of 9000 give 0 against 2 and set the flag; a target of 8200 gives
    // 2 against 2 and does not. The test for sector 0 comes first to protect the divisions.
    if (sector != 0 && sector <= delta->deltaSize && delta->targetSize < delta->deltaSize &&
        delta->targetSize / sector < delta->deltaSize / sector)
        request->flags |= kFileOpenNoTableRoom;  // the table room is sized for the target

    // A plain handler made for the header read stays out of the handlers' rebuild, and the new
    // handler takes over what it reads through (the chunk MD5 record, when there is one).
    IOHandler* previous = record->ioHandler;
    record->ioHandler = nullptr;
    record->readFunction = nullptr;
    record->writeFunction = nullptr;
    const bool opened = ForwardToLower(layer, request);
    // With the record's field cleared, the old handler belongs to this function and is deleted
    // whether the open worked or not. What it reads through is passed on before that.
    if (previous != nullptr) {
        if (opened && record->ioHandler != nullptr && previous->lower() != nullptr)
            record->ioHandler->SetLower(previous->lower(), record->ioHandler->basePosition());
        delete previous;
    }
    if (!opened)
        return DeltaOpenFailed(record);
    // Opens the direct source but does not walk the chain below it, which is left to the first
    // read. A missing source therefore already fails the open.
    if (!Streamed(record) && !PrepareSource(layer, record, false))
        return DeltaOpenFailed(record);
    return true;
}

bool DeltaClose(IOLayer* layer, IORequest* request) {
    ReleaseDeltaData(request->file);
    return ForwardToLower(layer, request);
}

bool DeltaRead(IOLayer* layer, IORequest* request) {
    IOFileRecord* record = request->file;
    DeltaData* delta = DeltaOf(record);
    if (delta == nullptr || Streamed(record))
        return ForwardToLower(layer, request);
    if (delta->deltaSize == 0)
        return false;  // a file being written has nothing to patch yet
    // Runs on each patched read, also when the content is kept already, so a broken chain fails
    // the read before its range is looked at.
    if (!PrepareSource(layer, record, true))
        return false;
    const int64_t offset = request->offset;
    // An offset equal to the target size passes and reads 0 bytes; a larger one fails.
    if (offset < 0 || static_cast<uint64_t>(offset) > delta->targetSize ||
        delta->targetSize > 0xFFFFFFFFu)
        return false;
    uint32_t count = request->count;
    // Added in 64 bits so that a large count cannot wrap. With a target of 4100 bytes, a read of
    // 50 at 4090 is cut to 10.
    if (static_cast<uint64_t>(offset) + count > delta->targetSize)
        count = static_cast<uint32_t>(delta->targetSize - static_cast<uint64_t>(offset));
    request->count = count;
    if (count == 0)
        return true;
    if (delta->applied == nullptr) {
        // The result is not kept, so a second whole read patches again unless a partial read has
        // filled the applied buffer in between. If patching fails, the caller's buffer may already
        // have been written to.
        if (offset == 0 && count == delta->targetSize)
            return PatchIntoBuffer(record, static_cast<uint8_t*>(request->buffer));
        if (!PatchIntoAppliedBuffer(record)) {
            PushArchiveError(ZFILE_ERROR_PATCH_FAILED,
                             "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                             static_cast<long long>(offset), static_cast<int>(count),
                             static_cast<unsigned long long>(delta->targetSize));
            return false;
        }
    }
    if (static_cast<uint64_t>(offset) + count > delta->appliedSize)
        return false;
    std::memcpy(request->buffer, delta->applied + offset, count);
    return true;
}

bool DeltaWrite(IOLayer*, IORequest*) {
    PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - delta files cannot be written yet",
                     "delta_write");
    return false;
}

bool DeltaGetSize(IOLayer* layer, IORequest* request) {
    const DeltaData* delta = DeltaOf(request->file);
    if (delta == nullptr)
        return ForwardToLower(layer, request);
    // Answered from the delta state, because the entry's file size was replaced by the patch size
    // at opening and the layers below no longer know the target's.
    request->offset =
        static_cast<int64_t>(Streamed(request->file) ? delta->deltaSize : delta->targetSize);
    return true;
}

// The template holds no state of any file; what belongs to one file is in its DeltaData, so one
// constant serves them all.
constexpr IOLayer kDeltaLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerDelta;
    layer.ops[IO_OP_OPEN] = &DeltaOpen;
    layer.ops[IO_OP_CLOSE] = &DeltaClose;
    layer.ops[IO_OP_READ] = &DeltaRead;
    layer.ops[IO_OP_WRITE] = &DeltaWrite;
    layer.ops[IO_OP_GET_SIZE] = &DeltaGetSize;
    return layer;
}();

}  // namespace

const IOLayer& GetDeltaLayerTemplate() {
    return kDeltaLayer;
}

// The pointer is borrowed from the source handle: it ends with the delta file's close or when a
// broken chain lets the source go. It is also null while the source has not been opened.
IOFileRecord* GetDeltaSourceRecord(const IOFileRecord* record) {
    const DeltaData* delta = DeltaOf(record);
    return delta != nullptr ? RecordOf(delta->source) : nullptr;
}

// Either output may be null to skip it. Both digests are zeros until the patch's "MD5_" chunk has
// been read, which does not happen for a streamed file, and the answer is still true then.
bool GetDeltaDigests(HZFILERecord* file, uint8_t* sourceMD5, uint8_t* targetMD5) {
    const DeltaData* delta = DeltaOf(RecordOf(file));
    if (delta == nullptr)
        return false;
    if (sourceMD5 != nullptr)
        std::memcpy(sourceMD5, delta->sourceMD5, kDigestSize);
    if (targetMD5 != nullptr)
        std::memcpy(targetMD5, delta->targetMD5, kDigestSize);
    return true;
}

// Null turns the callback off. A patch that has already loaded the old pointer may still call it
// after this returns.
void SetPatchedDataCallback(PatchedDataCallback callback) {
    g_patchedData.store(callback, std::memory_order_relaxed);
}

void SetPatchApplier(PatchApplier applier) {
    g_applier.store(applier != nullptr ? applier : &Corvalen::Patch::ApplyMemoryPatch,
                    std::memory_order_relaxed);
}

}  // namespace System_Kovex
