// Repair on demand: archives fetched piecewise from streaming storage can hold damaged ranges
// that can be fetched again. A damaged range is made remote (cleared in the storage's backing
// store, repair_storage.h) so that the next read fetches it again, and is then read once more.
// Every step writes a line to the repair log "Logs/repair-on-demand.log" (log channel 0);
// failures also go onto the thread's error chain (code 1006, category 4). A host may install
// three callbacks that hear of every detection, failure and repair.
//
// ZqvRepairOnDemandErrorHandler is the error handler of files in archives with chunk MD5s
// (unless repair is disabled): a sector table that cannot be read (RepairFile), a chunk that
// fails its MD5 (the chunk and its digest are fetched again) and a file that cannot be streamed
// (RepairCacheFile: deleted from its archive and read again through the archive chain).
// TryRepairFile is the file-level repair of a failed read (ZFileReadFile, the delta layer);
// RepairChunk and RepairChunkIfWritable the range repair that header and table repair use.
//
// Offsets: every range handed to the storage is a 64-bit offset in the archive's own file.
// Threads: handlers run on the failing read's thread; no lock of their own. Log lines are
// written under the log lock. The callbacks are plain values, to be set before archives are read.
#pragma once

#include <cstdint>

#include "archive/io/error_handler.h"
#include "archive/io/io_layer.h"

namespace Corvalen::Kovex {

class ZqvRepairOnDemandErrorHandler final : public ZqvErrorHandler {
public:
    ZqvRepairOnDemandErrorHandler() = default;

    // RepairFile: the range of the file's stored bytes (and its chunk MD5s) made remote and read
    // again into `buffer` (up to three times).
    bool HandleInitSectorTableError(System_Kovex::IOFileRecord* record, void* buffer,
                                    int64_t offset, uint32_t length) override;
    // Chunk `chunk` (`amount` bytes) and its digest made remote and read again into `data` and
    // `digests`; the caller checks the digest once more.
    bool HandleMD5BlockError(System_Kovex::IOFileRecord* record, void* data,
                             int64_t digestTablePosition, uint32_t chunk, uint32_t chunkSize,
                             int32_t amount, void* digests) override;
    // RepairCacheFile.
    bool HandleNonStreamableFileError(System_Kovex::IOFileRecord* record, void* buffer,
                                      int64_t offset, int32_t count) override;
};

// The three callbacks, all null at start; the texts are valid during the call only.
using RepairDetectedCallback = void (*)(const char* kind, uint64_t value, uint64_t amount);
using RepairFailedCallback = void (*)(const char* tag, uint64_t value, uint64_t amount,
                                      const char* failure);
using RepairedCallback = void (*)(const char* tag, uint64_t value, uint64_t amount);

// "<archive name> # <file name>" for a file of an archive (its handle resolved now), the name
// otherwise, "" for a handle without a record; at most 1023 characters in `out` (1024 bytes).
void DescribeFile(HZFILE file, char* out);

// A line of the repair log; dropped when the log lock cannot be taken or channel 0 is off.
void LogRepair(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `length` bytes at `offset` of the record's stored bytes (its handler's base added) made remote.
bool MarkOffsetRemote(System_Kovex::IOFileRecord* record, uint64_t offset, uint32_t length);
// `length` bytes at `offset` of the file's own core stream made remote, not read again.
bool RepairChunk(HZFILE file, uint64_t offset, uint32_t length);
// RepairChunk when the storage under the file can be written; otherwise the "readonly" line.
bool RepairChunkIfWritable(HZFILE file, uint64_t offset, uint32_t length);
// The file deleted from its archive and [offset, offset + length) read again into `buffer` from
// wherever the archive chain now finds it. A ".wav" file is deleted but not read again.
bool RepairCacheFile(System_Kovex::IOFileRecord* record, void* buffer, int64_t offset,
                     int32_t length);
// The file's whole stored extent (and its chunk MD5s) made remote, with its repair line.
bool RepairFileData(HZFILE file);
// The file removed from an archive opened writable or as a cache, with its repair line.
bool PurgeCachedFile(HZFILE file);

// Header repair on demand. V3: a version-3 header at `headerPlace` in the window (read at
// `windowOffset`, `windowLength` bytes) failed its MD5; true when the window now holds a good
// header. Strict: a strict open found no header in the window; true when the range was fetched
// again and should be read once more.
bool HandleZQVHeaderV3Error(HZFILE stream, uint8_t* window, uint32_t headerPlace,
                            int64_t windowOffset, uint32_t windowLength);
bool HandleZQVHeaderError(HZFILE stream, int64_t windowOffset, uint32_t windowLength);
// Table repair on demand: the `length` bytes at header-relative `offset` failed their MD5;
// true when `buffer` now holds bytes whose MD5 is `expectedMD5`.
bool HandleLoadAndVerify(HZFILE stream, void* buffer, int64_t offset, uint32_t length,
                         const uint8_t* expectedMD5);
// Repair of a file whose read failed; true when the file was repaired and a read may be tried
// again (the handle may then hold another record).
bool TryRepairFile(HZFILE file);

}  // namespace Corvalen::Kovex

void ZFileSetRepairCallbacks(Corvalen::Kovex::RepairDetectedCallback detected,
                             Corvalen::Kovex::RepairFailedCallback failed,
                             Corvalen::Kovex::RepairedCallback repaired);
