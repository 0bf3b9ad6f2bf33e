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
// decoded straight into the caller's buffer from reads of its stored bytes, in runs of sectors
// of up to 32 KiB stored (or one sector), into a buffer the handler keeps; other ranges go
// through a one-sector cache for their partial sectors. Sectors never decode in place: the ZComp
// codec and the DCL path work out of place (through a scratch buffer where input and output meet)
// and copies are memmoves. A sector that fails to decode (bad checksum, bad data, a stored size
// above its decoded size) pushes 1006 "ProcessSectors - transform error" and is handed to the error
// handler's RecordBadUnit: true goes on with the next sector (the standalone repair handler), false
// fails the read. A read that fails goes to HandleNonStreamableFileError unless the file has no
// archive or its archive file is streamed.
//
// The writers (SectorReadWriteHandler, SectorInPlaceReadWriteHandler) read as the reader does
// (within the file size the tables were read for) and lay a file out in that stored form as its
// bytes come in, strictly in order (sector_write_handler.cpp):
// - At the first write the sector count N is fixed from the file size; a file of one sector
//   (or one whose entry asks for a single unit) becomes a single unit over the whole file.
// - Each call compresses the whole sectors it completes (a one-sector cache holds a partial
//   one) with the archive's method list into a scratch buffer and writes them with one write
//   per megabyte or so; units that System_ZComp::Compress flags with 1 get an Adler-32 in the
//   checksum table. Enciphered files get their sectors enciphered with key + i after the
//   checksum is taken, and the offset table with key - 1.
// - The sector writer takes its place at its first stored write: room for the largest stored
//   form the file can have (every sector stored as it is, both tables whole), taken at the
//   append position inside the space lock, which is never held beyond one call. When the file
//   is finished the room it did not use goes back when nothing was appended after it.
// - When the last byte is written (or at Commit for a file that came out shorter) the checksum
//   table (compressed with the sparse method) and the offset table follow, and the entry gets
//   its stored size and, when every write succeeded, the exists flag; it is written back into
//   the archive. A file closed without a byte written exists only when it was declared empty.
// - The in-place writer takes one write at 0 that must fit the room the file had.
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
    uint8_t* input_ = nullptr;    // the stored bytes of the range being decoded; owned
    uint32_t inputSize_ = 0;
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
    // True (and nothing to do: the tables are sized at the first write) until a byte is written.
    bool ResizeTables() override;
    void SetTargetLength(uint64_t length) override;

    // Compresses the checksum table and writes it after the last sector.
    virtual bool WriteChecksumTable();
    // The checksum table, then the offset table; the entry completed and written back.
    bool FinishSectors();
    // `count` stored bytes at `offset` from the file's place (taken at the first call).
    virtual bool WriteRaw(const void* source, uint32_t offset, uint32_t count);
    // Compresses and writes `k` sectors from `first` (the last one may be short).
    virtual bool WriteSectors(const uint8_t* source, uint32_t first, uint32_t k);

    const std::vector<uint16_t>& compressionMethods() const { return methods_; }
    uint64_t targetLength() const { return targetLength_; }
    uint32_t bytesWritten() const { return bytesWritten_; }
    // The offset table as written so far (N + 2 entries once the first write fixed N).
    const std::vector<uint32_t>& writtenTable() const { return offsets_; }

protected:
    // Fixes N and the unit layout at the first write.
    void Start();
    // The space of the file's largest stored form, taken at the append position.
    bool Claim();
    // Marks the file written (or not) and puts its entry back into the archive.
    void Conclude(bool written);

    std::vector<uint16_t> methods_;  // the archive's list (or zlib alone), for writing
    uint64_t targetLength_ = 0;      // 0: none
    uint32_t bytesWritten_ = 0;
    uint32_t unitSize_ = 0;          // S; the file size for a single unit
    uint32_t units_ = 0;             // N
    bool single_ = false;            // one unit over the whole file
    bool started_ = false;           // N is fixed
    bool claimed_ = false;           // the file has its room
    bool failed_ = false;            // a write failed: the file will not exist
    bool concluded_ = false;         // the entry is final
    uint32_t sectorsWritten_ = 0;    // sectors stored so far
    bool oneBatch_ = false;          // every sector of a call in one write (in place)
    int64_t room_ = 0;               // the room claimed, digests included
    std::vector<uint32_t> offsets_;  // N + 2 entries
    std::vector<uint32_t> sums_;     // N checksums, made on first need
    std::vector<uint8_t> cache_;     // the partial sector waiting for its bytes
};

class SectorInPlaceReadWriteHandler final : public SectorReadWriteHandler {
public:
    SectorInPlaceReadWriteHandler(IOFileRecord* owner, IOFileRecord* lower, uint32_t* tableRoom,
                                  uint32_t roomEntries, const uint16_t* methods,
                                  uint32_t methodCount);

    // One write at 0 of at most the file size, compressed to fit the file's previous stored
    // size; the file size becomes the count.
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    // Writes only inside the room the file had (the tables and sectors must fit it).
    bool WriteRaw(const void* source, uint32_t offset, uint32_t count) override;

private:
    int64_t roomBefore_;  // the file's stored size when it was opened
    bool wrote_ = false;  // a byte went down
};

}  // namespace System_Kovex
