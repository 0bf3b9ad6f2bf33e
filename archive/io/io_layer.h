// The archive engine's per-file IO layer stack: the layer record, the request passed down a
// stack, the record of every open file and the handle callers hold it by.
//
// Every file the engine opens (a file inside an archive, a loose file on disk, an archive's
// own file, a file held in memory) is an IOFileRecord driven through a stack of IOLayer
// records. A layer fills some of the eleven operation slots; the stack is built so that
// every slot of every layer holds the next implementation of that slot below it (see
// PushIOLayer), and the terminal layer at the bottom answers every slot but the physical span
// with false. Which layers a file gets is a bit mask chosen when it is opened; GetIOStack
// builds one stack per mask on first use and keeps it for the life of the process.
//
// Layer bits. Built today: 0x1 disk, 0x2 archive read, 0x4 memory, 0x40 hook (passes
// everything through) and the base-offset layer (present unless the build mask has 0x8000).
// Also 0x8 attributes, 0x10 lock, 0x80/0x100 aligned unit and write verify, 0x200 metadata,
// 0x400 delta and 0x4000 MD5 blocks (attributes_layer.h, lock_layer.h, write_verify_layers.cpp,
// metadata_layer.h, delta_layer.h, md5_block_layer.h), each found by GetOptionalLayerTemplate.
//
// Ownership: a built stack belongs to the stack cache and lives until the module
// "System_Kovex::IOStackManager" shuts down; files only borrow it. An IOFileRecord is
// reference counted (atomically); each HZFILERecord holds one reference, and the last drop
// runs IO_OP_CLOSE and frees the record's allocation, whose owner objects (handlers) the close
// destroys in place.
//
// Threads: stacks are shared read-only by every file and thread. A record's fields are not
// locked: operations on one file must be serialised by its users (or through the lock layer
// once it exists). Reference counts may change on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format/layout.h"

namespace Corvalen::File {
struct StreamRecord;
}
namespace Corvalen::Kovex {
struct ArchiveContext;
class ZqvErrorHandler;
}  // namespace Corvalen::Kovex

namespace System_Kovex {

class IOHandler;
struct IOFileRecord;
struct IORequest;
struct IOLayer;

// --- operations ----------------------------------------------------------------------------

enum IOOperation : uint32_t {
    IO_OP_OPEN = 0,
    IO_OP_CLOSE = 1,
    IO_OP_READ = 2,
    IO_OP_WRITE = 3,
    IO_OP_FLUSH = 4,
    IO_OP_GET_SIZE = 5,
    IO_OP_SET_SIZE = 6,
    IO_OP_SEEK = 7,
    IO_OP_REOPEN = 8,
    IO_OP_PURGE = 9,
    IO_OP_GET_PHYSICAL_SPAN = 10,
};
inline constexpr uint32_t kIOOperationCount = 11;

// --- layer bits ----------------------------------------------------------------------------

inline constexpr uint32_t kLayerDisk = 0x1;
inline constexpr uint32_t kLayerArchiveRead = 0x2;
inline constexpr uint32_t kLayerMemory = 0x4;
inline constexpr uint32_t kLayerAttributes = 0x8;
inline constexpr uint32_t kLayerLock = 0x10;
inline constexpr uint32_t kLayerHook = 0x40;
inline constexpr uint32_t kLayerAlignUnit = 0x80;
inline constexpr uint32_t kLayerWriteVerify = 0x100;
inline constexpr uint32_t kLayerMetadata = 0x200;
inline constexpr uint32_t kLayerDelta = 0x400;
inline constexpr uint32_t kLayerMd5Blocks = 0x4000;
// In a build mask: no base-offset layer. In a built stack's mask: the layer is present.
inline constexpr uint32_t kLayerBaseOffset = 0x8000;

// File-open flags that the IO layers read (the file API passes its open flags down in the
// open request).
inline constexpr uint32_t kFileOpenWrite = 0x4;
inline constexpr uint32_t kFileOpenInPlace = 0x200;
inline constexpr uint32_t kFileOpenRaw = 0x400;  // no sector handler: the stored bytes
inline constexpr uint32_t kFileOpenStandaloneRepair = 0x800;
inline constexpr uint32_t kFileOpenNoTableRoom = 0x20000;
// Open flag of IO_OP_OPEN: the record is being moved to another stack; only the handlers are
// made again.
inline constexpr uint32_t kOpenReopen = 0x10000;

// --- records -------------------------------------------------------------------------------

// A slot entry: called with the layer record it was found in.
using IOLayerOp = bool (*)(IOLayer* layer, IORequest* request);

struct IOLayer {
    // In a template the layer's own bit; in a built stack the OR of its own bit and the mask
    // of the layer below, so the top's mask names every layer of the stack.
    uint32_t mask;
    IOLayer* lower;  // next layer down; null at the bottom. Not owned (the cache owns copies).
    IOLayerOp ops[kIOOperationCount];  // null: not implemented by this layer
};

// One request, built zero-filled on the caller's stack.
struct IORequest {
    uint32_t op;
    IOFileRecord* file;
    const char* name;          // open: the file's name as the caller knows it
    const char* pathOverride;  // open of the disk layer: the path opened instead of the name
    // open: file-open flags (plus kOpenReopen); disk open: the core open mode; physical span:
    // the locality check; read: 0x1 asks the MD5-block layer to pass the read unchecked
    uint32_t flags;
    const Corvalen::Kovex::BlockEntry* blockEntry;  // open of an archive file
    int32_t entryIndex;                             // open: the entry's block index
    void* buffer;  // read and write; some opens pass a layer-specific object
    // read, write: file position; get size: the result; set size: the new size; physical
    // span: in/out start
    int64_t offset;
    // read, write: in wanted, out done; physical span: in/out length
    uint32_t count;
};

// The two entry points through which an archive file's base layer moves stored bytes; each
// takes the file's IO handler first.
using ReadFunction = bool (*)(IOHandler* handler, void* buffer, int64_t offset, uint32_t* count);
using WriteFunction = bool (*)(IOHandler* handler, const void* buffer, int64_t offset,
                               uint32_t count);

// One per open file. Trivial on purpose: records are one zero-filled allocation (archive
// files: with their name, sector-table room and handler rooms behind the fixed part) and the
// reference count is touched only through the functions below.
struct IOFileRecord {
    Corvalen::Kovex::BlockEntry blockEntry;  // for a disk file both sizes are the file's size
    int32_t entryIndex;  // block index the record came from; -2: nothing to write back
    int64_t position;    // next read position (archive read layer and file API)
    Corvalen::File::StreamRecord* lowerFile;  // the core stream of a disk file
    char* name;             // in the allocation (archive files) or a heap copy (disk files)
    void* attributesState;  // owned by the attributes layer
    void* lock;             // the lock layer's recursive mutex
    IOHandler* ioHandler;   // constructed in the handler room; destroyed by the close
    Corvalen::Kovex::ZqvErrorHandler* errorHandler;  // likewise, in the error-handler room
    ReadFunction readFunction;
    WriteFunction writeFunction;
    IOLayer* stack;                            // top layer of this file's stack
    Corvalen::Kovex::ArchiveContext* archive;  // null for loose and memory files
    uint64_t archiveHandle;                    // the HZARCHIVE the file was opened through, or 0
    int32_t refCount;  // atomic through AddFileRecordRef / DropFileRecordRef
    void* memoryState;
    void* alignedUnitState;
    void* writeVerifyState;
    void* deltaState;
    void* md5BlockState;
    int64_t baseOffset;  // added to every position by the base-offset layer
    uint8_t repaired;
    uint8_t patchChainComplete;  // 1 when made; the delta layer clears it
    // The file-open flags of an archive file's open (kOpenReopen left out): a move to another
    // stack (the metadata layer's switch) makes its handlers with them again.
    uint32_t openFlags;
    // Where the parts of an archive file's allocation lie (null / 0 for other records).
    uint32_t nameCapacity;        // bytes of the name area, terminator included
    uint32_t* sectorTableRoom;    // room for the sector offset table
    uint32_t sectorTableEntries;  // entries of that room (0: none)
    void* handlerRoom;
    uint32_t handlerRoomSize;
    void* errorHandlerRoom;
    uint32_t errorHandlerRoomSize;
};

// What callers hold a file by: one counted reference to a record.
struct HZFILERecord {
    IOFileRecord* record;
};

// --- dispatch ------------------------------------------------------------------------------

// Runs `request->op` on the top of the file's stack (request->file must be set). False when
// the record has no stack.
bool RunFileOperation(IORequest* request);
// Runs request->op on the layer below `layer`: how a layer passes on what it does not finish.
bool ForwardToLower(IOLayer* layer, IORequest* request);

// Maps a logical range of the file to the range of stored bytes it needs (IO_OP_GET_PHYSICAL_SPAN);
// on success *offset and *length hold the mapped range. False for a null handle.
bool GetFilePhysicalSpan(const HZFILERecord* file, int64_t* offset, uint32_t* length,
                         bool checkLocality);

// --- references ----------------------------------------------------------------------------

void AddFileRecordRef(IOFileRecord* record);
// The drop that reaches 0 runs IO_OP_CLOSE through the record's current stack and frees the
// record with Corvalen::Memory::Free; its answer is the close's (a writer's last bytes or
// tables could not be written), true for any other drop. Null is ignored (true).
bool DropFileRecordRef(IOFileRecord* record);
int32_t GetFileRecordRefCount(const IOFileRecord* record);

// A new handle holding a new reference to `record` (which must not be null).
HZFILERecord* NewFileHandle(IOFileRecord* record);
// Drops the handle's reference and deletes the handle; the drop's answer. Null is ignored.
bool ReleaseFileHandle(HZFILERecord* handle);
// The record of a handle, or null (null handle or empty handle).
inline IOFileRecord* RecordOf(const HZFILERecord* handle) {
    return handle != nullptr ? handle->record : nullptr;
}

// Drops the use of the archive context that an archive file's open took and, when the record
// holds a different archive handle, the use of that handle; a handle that no longer resolves
// is reported as error 6. Both fields are cleared.
void ReleaseFileArchiveRefs(IOFileRecord* record);

// A zero-filled record of `size` bytes (at least sizeof(IOFileRecord)) with its
// patch-chain-complete byte set; null when memory is short. Freed with FreeFileRecord before it
// was opened, and by DropFileRecordRef after.
IOFileRecord* AllocateFileRecord(size_t size);
void FreeFileRecord(IOFileRecord* record);

}  // namespace System_Kovex

using HZFILE = System_Kovex::HZFILERecord*;
