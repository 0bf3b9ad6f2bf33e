// The single-unit IO handlers: files whose logical bytes are their stored bytes (no compression
// bits in the block flags), and raw access to any file (file-open flag 0x400), which delivers
// the stored bytes of a compressed file exactly as they are stored.
//
// An entry without compression bits but with an encryption bit is stored enciphered in units of
// the archive's sector size: unit i with the file's key + i, whole 32-bit words, the last unit's
// trailing 1 to 3 bytes plain. KovexReadHandler returns such a file's plain bytes. A compressed
// entry opened raw is not deciphered: raw access is for moving stored bytes unchanged.
//
// Reads never leave the archive: a stored range outside the archive fails (104) before anything
// is read, and a read that delivers fewer bytes than asked fails (38). A failed read goes to the
// file's error handler (HandleNonStreamableFileError) unless the file has no archive or the
// archive's own file is streamed (a streamed file is repaired through its storage instead).
//
// The writers (KovexReadWriteHandler, KovexInPlaceReadWriteHandler) read as the reader does and
// write the file's bytes as they are stored (kovex_write_handler.cpp):
// - Bytes are accepted only in order. The plain writer gets its place in the archive at its
//   first write (free room of the same size, or the append position) and keeps to the larger
//   of the entry's two sizes; the in-place writer takes one write at 0.
// - An enciphered file is written in units of the sector size, each enciphered with its key
//   once it is whole (the last one when the file ends), so it reads back as the reader expects.
// - A file exists (its entry gets the exists flag) only once its bytes were written: a failed
//   write leaves it without the flag, and so does a file closed without a byte written (unless
//   it was declared empty); a file already in the archive and closed unwritten stays as it was.
//   A file that came out shorter than declared is cut to what was written and gives the rest
//   of its room back when nothing was appended after it, unless its key depends on its size
//   (then the bytes written could not be read back and the file does not exist).
// - The entry is written back into the archive's block table whenever it changes (never for
//   an entry index outside the table: user data and compressor streams).
//
// Threads: as the owning record (one user at a time).
#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/io_handler.h"

namespace System_Kovex {

// The key of an enciphered file's units: the file-key hash (name-hash kind 3) of the file's name
// without its path, the part after the last "/" or "\". With block flag 0x00020000 it becomes
// (key + position) XOR file size, where the position is the file's block position as the block
// table holds it, counted from the archive header (never shifted by where the header lies in its
// host file), so an archive reads the same wherever it is placed. Positions and sizes enter as
// their low 32 bits.
uint32_t DeriveSectorKey(const char* name, int64_t position, int64_t fileSize, uint32_t flags);

// Whether the archive file under `record` is served by streaming storage (its core stream has
// a streaming part). False for a record without an archive.
bool IsArchiveFileStreamed(const IOFileRecord* record);

class KovexReadHandler : public IOHandler {
public:
    KovexReadHandler(IOFileRecord* owner, IOFileRecord* lower);

    // ReadRaw (deciphering an enciphered file without compression bits); failures as above.
    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
    // Readers do not write: false.
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    // min(count, compressed size - offset), never below 0.
    uint32_t ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) override;

    // `count` stored bytes at `offset` from the file's stored start, as they are stored. Fails
    // (104) for a range outside the archive and (38) for a short read.
    virtual bool ReadRaw(void* buffer, int64_t offset, uint32_t count);

    uint32_t sectorKey() const { return key_; }

protected:
    uint32_t key_;       // the file's key (meaningful when enciphered_)
    bool enciphered_;    // any encryption bit in the block flags
    uint32_t unitSize_;  // the archive's sector size: the units of an enciphered plain file

private:
    bool ReadDeciphered(uint8_t* buffer, int64_t offset, uint32_t count);
};

class KovexReadWriteHandler : public KovexReadHandler {
public:
    KovexReadWriteHandler(IOFileRecord* owner, IOFileRecord* lower);

    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    bool Commit(IORequest* request) override;
    void SetTargetLength(uint64_t length) override;

    uint64_t targetLength() const { return targetLength_; }
    uint32_t bytesWritten() const { return bytesWritten_; }

protected:
    // Writes stored bytes at `offset` from the file's place, enciphering whole units.
    bool WriteStored(const void* buffer, int64_t offset, uint32_t count);
    // Enciphers and writes the unit being filled (enciphered files).
    bool FlushUnit();
    // Gives a file without a place one (the entry reloaded from the archive first; free room
    // when `mayReuse`, else the append position) and moves the MD5-block record below with it.
    // False outside an archive.
    bool TakePlace(bool mayReuse);
    // Marks the file written (or not) and puts its entry back into the archive.
    void Conclude(bool written);

    uint32_t bytesWritten_ = 0;
    uint64_t targetLength_ = 0;  // 0: none
    bool failed_ = false;
    bool concluded_ = false;
    std::vector<uint8_t> unit_;  // enciphered files: the unit being filled
    int64_t unitIndex_ = 0;
};

class KovexInPlaceReadWriteHandler final : public KovexReadWriteHandler {
public:
    using KovexReadWriteHandler::KovexReadWriteHandler;

    // One write at 0 of at most the file size, over the file's own place (or, for a file
    // without one, at the append position); the file size becomes the count.
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    bool Commit(IORequest* request) override;

private:
    uint32_t inPlaceWritten_ = 0;
};

// The entry of `record` put back into its archive's block table when the record has an
// archive and its entry index names an entry there; false otherwise.
bool WriteBackBlockEntry(IOFileRecord* record);
// Whether the record's file exists (its data was written) set in its entry, which is then put
// back as above: a file exists only once its bytes are in place.
void MarkWritten(IOFileRecord* record, bool written);

}  // namespace System_Kovex
