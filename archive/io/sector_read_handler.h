// The sector IO handlers: files stored compressed, either in sectors of the archive's sector
// size S with a sector offset table in front, or as one unit over the whole file (block flag
// 0x01000000).
//
// Stored layout of a sector file of N = (file size - 1) / S + 1 sectors, all integers
// little-endian, offsets counted from the file's stored start:
//   - the offset table: entry i (0..N-1) is where sector i starts, entry N where the last one
//     ends; entry N + 1, present when entry 0 (the table's own size) - 4N - 4 is 4 or more in
//     32-bit arithmetic, is the end of the sector checksum table that follows the sectors;
//   - sector i decodes to S bytes, the last one to the rest of the file;
//   - the checksum table: N Adler-32 values (started from 0) over each sector's stored bytes
//     after deciphering, as one compressed unit; 0 means no checksum, a computed 0 is compared
//     as 0xFFFFFFFF. Every non-zero value is checked, whatever the sector's method.
// A sector whose block flags have compression bits exactly 0x0200 is a ZComp unit
// (System_ZComp::Decompress); with other compression bits it is PKWARE DCL data, or the bytes
// themselves when its stored size equals its decoded size. With an encryption bit the table is
// enciphered with key - 1 and sector i with key + i (DeriveSectorKey); the checksum table is
// stored plain.
//
// Tables are read on the first read or span request, under the handler's table mutex, and kept
// for the handler's life: in the record's table room when it is large enough, else in a table
// the handler allocates. The table is validated before use (each entry above the previous one,
// none past the stored size), the checksum table must end inside the stored bytes, and a sector
// file and its stored bytes stay below 4 GiB; anything else fails with the messages below and
// the next read tries again.
//
// Reads: a range that starts on a sector boundary and ends on one (or at the file's end) is
// decoded straight into the caller's buffer after one read of its stored bytes, placed at the
// buffer's end; other ranges go through a one-sector cache for their partial sectors. Sectors
// never decode in place: the ZComp codec and the DCL path work out of place (through a scratch
// buffer where input and output meet) and copies are memmoves. A sector that fails to decode
// (bad checksum, bad data, a stored size above its decoded size) pushes 1006 "ProcessSectors -
// transform error" and is handed to the error handler's RecordBadUnit: true goes on with the
// next sector (the standalone repair handler), false fails the read. A read that fails goes to
// HandleNonStreamableFileError unless the file has no archive or its archive file is streamed.
//
// The writers (SectorReadWriteHandler, SectorInPlaceReadWriteHandler) read as the reader does.
// Writing sectors is not available yet: WriteData fails with 104 "WriteData - writing into
// archives is not available", Commit and ResizeTables change nothing, and reads stay within
// the file size the tables were read for.
//
// Threads: table initialisation is serialised by the table mutex, and a second initialiser
// returns once the first has finished. Everything else is unlocked: the one-sector cache and
// the current-read fields are shared by whoever reads the file (files read by several threads
// at once need the lock layer).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "archive/io/kovex_read_handler.h"
#include "core/lock/mutex.h"

namespace System_Kovex {

class SectorReadHandler : public KovexReadHandler {
public:
    // `tableRoom` is the record's room for the offset table (`roomEntries` entries) or null.
    SectorReadHandler(IOFileRecord* owner, IOFileRecord* lower, uint32_t* tableRoom,
                      uint32_t roomEntries);
    ~SectorReadHandler() override;

    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
    // Tables, then ReadData; on failure 87 "InitializeAndRead - fail to repair offset ...".
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override;
    // The stored range (from the file's stored start) that decoding the logical range needs,
    // passed on to the lower record's stack, which may widen it. Reads the tables when needed;
    // with `checkLocality`, only once their stored bytes are local.
    bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool checkLocality) override;
    // min(count, file size - offset), never below 0.
    uint32_t ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) override;

    // Reads the offset table and then the checksum table, once; true when both are ready. On
    // success the owner's read function becomes ReadData.
    bool InitializeTables();

    uint32_t sectorSize() const { return sectorSize_; }
    uint32_t sectorCount() const { return sectorCount_; }
    bool tablesReady() const { return ready_.load(std::memory_order_acquire); }
    bool hasChecksums() const { return checksums_ != nullptr; }
    // The sector held by the one-sector cache, -1 for none.
    int64_t cachedSector() const { return cachedIndex_; }

protected:
    bool InitializeSectorTable();
    bool InitializeChecksumTable();

private:
    uint32_t SectorLength(uint32_t sector) const;
    bool ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length);
    bool ProcessSectors(uint8_t* source, uint8_t* destination, uint32_t first, uint32_t last);
    bool ProcessSectorsOneByOne(uint8_t* destination, uint32_t first, uint32_t last);
    bool DecodeSector(uint8_t* source, uint8_t* destination, uint32_t stored, uint32_t expected,
                      uint32_t sector);
    // Pushes the transform error of `sector` and asks the error handler; true: go on.
    bool SectorFailed(uint32_t sector, uint32_t stored, uint32_t expected);
    bool Explode(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t stored);
    bool ReadUnaligned(uint8_t* destination, uint32_t offset, uint32_t length);
    bool LoadCache(uint32_t sector);
    bool WithinLimits(const char* function) const;
    bool TablesLocal() const;
    bool ChecksumTableLocal() const;
    bool RangeLocal(uint64_t offset, uint64_t length) const;
    bool DigestsLocal(uint64_t offset, uint64_t length) const;
    void FreeOwnedTable();

    uint32_t sectorSize_;       // S: the archive's, or the file size for a single unit
    uint32_t* table_;           // offset table: the record's room or owned (state 0)
    uint32_t tableCapacity_;    // entries table_ holds
    uint32_t* checksums_;       // N values, null without checksums; owned
    uint32_t firstSector_ = 0;  // of the current read
    uint32_t lastSector_ = 0;
    uint32_t sectorCount_ = 0;  // N of the tables read
    uint32_t fileSize_ = 0;     // the file size the tables describe
    uint8_t* cache_ = nullptr;  // one sector, made on first use; owned
    int64_t cachedIndex_ = -1;
    uint8_t* scratch_ = nullptr;  // DCL input where it meets its output; owned
    uint32_t scratchSize_ = 0;
    bool zcomp_;       // sectors are ZComp units, else DCL
    bool singleUnit_;  // one unit over the whole file: no tables to read
    // 2: the table lives in the record's room; 1: no room, nothing allocated yet; 0: the
    // handler allocated the table and frees it.
    std::atomic<uint32_t> tableState_;
    bool sectorTableLoaded_ = false;  // under tableMutex_
    std::atomic<bool> ready_{false};
    Corvalen::Lock::Mutex tableMutex_;
    uint32_t singleUnitTable_[3] = {};
};

class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(IOFileRecord* owner, IOFileRecord* lower, uint32_t* tableRoom,
                           uint32_t roomEntries, const uint16_t* methods, uint32_t methodCount);

    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    bool Commit(IORequest* request) override;
    bool ResizeTables() override;
    void SetTargetLength(uint64_t length) override;

    const std::vector<uint16_t>& compressionMethods() const { return methods_; }
    uint64_t targetLength() const { return targetLength_; }

private:
    std::vector<uint16_t> methods_;  // the archive's list (or zlib alone), for writing
    uint64_t targetLength_ = 0;      // 0: none
};

class SectorInPlaceReadWriteHandler final : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
};

}  // namespace System_Kovex
