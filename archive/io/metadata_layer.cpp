/*
 * Stands in for the delta layer until a file's header has been read. The first read, or the open
 * itself when the delta flag is set, probes the start of the stored bytes, validates the header
 * and replaces the record's stack with one that holds the delta layer instead of this one. The new
 * stack is then opened with the probed header, and a waiting read is run again through it. Until
 * that switch the file size comes straight from the block entry.
 */
#include "archive/io/metadata_layer.h"

#include <algorithm>

#include "archive/api/archive_errors.h"
#include "archive/format/layout.h"
#include "archive/io/base_layers.h"
#include "archive/io/delta_layer.h"
#include "archive/io/io_handler.h"
#include "archive/io/io_stack.h"
#include "archive/io/md5_block_layer.h"
#include "archive/open/archive_context.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::PushArchiveError;

constexpr uint32_t kHeaderProbe = 256;

bool ReadHeaderBytes(IOFileRecord* record, uint8_t* header, uint32_t* count) {
    const int64_t stored = std::max<int64_t>(0, record->blockEntry.storedSize);
    // A stored size of 40 asks for 40 bytes, not 256. One of 20 asks for 20, which the caller then
    // rejects as shorter than a header.
    uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(kHeaderProbe, stored));
    // The handler counts offsets from the start of the file, hence 0 here, while the direct read
    // below needs the file's block position in the archive.
    if (record->readFunction != nullptr && record->ioHandler != nullptr) {
        if (!record->readFunction(record->ioHandler, header, 0, &wanted)) {
            PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - fail in readFunc ",
                             "ReadAndInitializeMetadata");
            return false;
        }
        *count = wanted;
        return true;
    }
    Corvalen::Kovex::ArchiveContext* archive = record->archive;
    IOFileRecord* archiveFile =
        archive != nullptr && archive->stream != nullptr ? archive->stream->record : nullptr;
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = archiveFile;
    request.buffer = header;
    request.offset = record->blockEntry.position;
    request.count = wanted;
    // The position is tested for a negative value before the cast, which would turn it into a huge
    // number. At position 1000, a 256-byte probe needs an archive size of at least 1256.
    const bool inside =
        archive != nullptr && record->blockEntry.position >= 0 &&
        static_cast<uint64_t>(record->blockEntry.position) + wanted <= archive->header.archiveSize;
    if (archiveFile == nullptr || !inside || !RunFileOperation(&request)) {
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - fail in Read",
                         "ReadAndInitializeMetadata");
        return false;
    }
    *count = request.count;
    return true;
}

bool MetadataOpen(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    if (!(request->flags & kOpenReopen) && !TakeArchiveFile(record, request))
        return false;
    const uint32_t archiveFlags = record->archive != nullptr ? record->archive->openFlags : 0;
    // Either the request or the archive can ask for the switch at once; a bad header then fails
    // the open rather than the first read.
    if ((request->flags | archiveFlags) & Corvalen::Kovex::kOpenDeltaLayers)
        return ReadAndInitializeMetadata(record);
    return true;
}

bool MetadataRead(IOLayer*, IORequest* request) {
    if (!ReadAndInitializeMetadata(request->file))
        return false;
    // The record's stack no longer contains this layer, so the request starts at the top of the
    // new stack and does not come back here.
    return RunFileOperation(request);
}

bool MetadataGetSize(IOLayer*, IORequest* request) {
    request->offset = request->file->blockEntry.fileSize;
    return true;
}

constexpr IOLayer kMetadataLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerMetadata;
    layer.ops[IO_OP_OPEN] = &MetadataOpen;
    layer.ops[IO_OP_READ] = &MetadataRead;
    layer.ops[IO_OP_GET_SIZE] = &MetadataGetSize;
    return layer;
}();

}  // namespace

// Masks in a stack are cumulative, each including the layers below, so the layer that owns a bit
// is the one whose lower neighbour lacks it. With masks 0x7, 0x3 and 0x1 from the top, bit 0x2
// finds the layer with 0x3.
IOLayer* FindLayer(IOLayer* stack, uint32_t bit) {
    for (IOLayer* layer = stack; layer != nullptr; layer = layer->lower) {
        if ((layer->mask & bit) && (layer->lower == nullptr || !(layer->lower->mask & bit)))
            return layer;
    }
    return nullptr;
}

const IOLayer& GetMetadataLayerTemplate() {
    return kMetadataLayer;
}

// Does the switch once; later calls find no metadata layer and return true. A failure before the
// stack is replaced leaves this layer in place, so the next read tries again.
bool ReadAndInitializeMetadata(IOFileRecord* record) {
    IOLayer* metadata = FindLayer(record->stack, kLayerMetadata);
    if (metadata == nullptr)
        return true;  // switched already
    Corvalen::Kovex::ArchiveContext* archive = record->archive;
    IOFileRecord* madeHandlerFor = nullptr;
    // Undoes only a handler made during this call; one the file already had is kept. The function
    // pointers go with it, since ReadHeaderBytes would otherwise take them as usable.
    const auto fail = [&] {
        if (madeHandlerFor != nullptr && record->ioHandler != nullptr) {
            delete record->ioHandler;
            record->ioHandler = nullptr;
            record->readFunction = nullptr;
            record->writeFunction = nullptr;
        }
        return false;
    };
    // Attached before the probe, so header bytes read through the handler are checked too. A plain
    // false is enough here because a failed attach has changed nothing.
    if (archive != nullptr && archive->header.rawChunkSize > 0 &&
        !AttachMd5ValidationTo(record, archive->header.rawChunkSize, record->openFlags,
                               &madeHandlerFor))
        return false;

    uint8_t header[kHeaderProbe];
    uint32_t count = 0;
    if (!ReadHeaderBytes(record, header, &count))
        return fail();
    // The delta layer takes all 28 bytes of the header: fewer are no header.
    if (count < kDeltaHeaderSize) {
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - read incomplete %d",
                         "ReadAndInitializeMetadata", static_cast<int>(count));
        return fail();
    }
    const uint32_t marker = Corvalen::Kovex::LoadLE32(header + 4);
    if (header[2] != 0 || marker != kDeltaHeaderMarker) {
        PushArchiveError(ZFILE_ERROR_PATCH_FAILED, "%s - meta corrupted %u %d",
                         "ReadAndInitializeMetadata", static_cast<unsigned>(header[2]),
                         static_cast<int>(marker));
        return fail();
    }

    // The layers below the metadata layer, with the delta layer, and the lock layer when the
    // file has one: a file opened locked stays locked after the switch.
    const uint32_t mask = (metadata->lower != nullptr ? metadata->lower->mask : 0) | kLayerDelta |
                          (record->stack->mask & kLayerLock);
    IOLayer* stack = GetIOStack(mask);
    if (stack == nullptr)
        return fail();
    // From here on the delta layer's open owns a handler made above.
    record->stack = stack;
    IORequest request{};
    request.op = IO_OP_OPEN;
    request.file = record;
    request.name = record->name;
    // The reopen flag marks a record that is already set up; MetadataOpen, for one, skips
    // TakeArchiveFile when it sees it.
    request.flags = record->openFlags | kOpenReopen;
    request.blockEntry = &record->blockEntry;
    request.entryIndex = record->entryIndex;
    // The header is a local array, so the pointer is good only until this function returns.
    request.buffer = header;
    return RunFileOperation(&request);
}

}  // namespace System_Kovex
