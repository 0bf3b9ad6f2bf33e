// What both partial-file layouts share: the data of a streamed file of which only some blocks
// may be present yet, and the block-presence bitfield (bit i of byte i / 8, least significant
// first, for block i). The layouts are PartialFile (partial_file.h: data, bits and a trailer in
// one file) and SplitPartialFile (split_partial_file.h: the bits in a ".meta" file beside the
// data). Both keep a ".lock" file (lock_file.h): only the process that holds it writes the bits.
//
// Range questions are answered from the bitfield. A write that covers only part of a block is
// recorded in a PartialBlockMap by position, and the block counts as present once all its bytes
// are there. Bits are set and cleared with atomic byte operations, so writers of neighbouring
// blocks (also in other processes, over a shared bitfield) never undo each other, and a reader
// that tests one bit without a lock may see it late but never torn.
//
// Block arithmetic: with block size bs, a range (offset, length) covers blocks offset / bs
// through (offset + length - 1) / bs.
//
// Threads: a partial file has no lock of its own; its storage serialises the calls that change
// it. IsRangePresent, TestBit and the other questions may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/bitfield/bitfield.h"
#include "streaming/storage/lock_file.h"
#include "streaming/storage/partial_block_map.h"
#include "streaming/storage/storage_source.h"

namespace Corvalen::Storage {

struct MissingRun {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t blockCount = 0;
};

class PartialFileBase : public BackingStore {
public:
    // A block size of 0 takes the process block size.
    PartialFileBase(int64_t dataSize, int32_t fileVersion, int32_t blockSize = 0);
    ~PartialFileBase() override;

    bool SkipPresentPrefix(StorageRange* range) override;
    bool MeasureMissingPrefix(StorageRange* range) override;
    void AlignToBlocks(StorageRange* range) override;
    int32_t GetBlockSize() const override { return blockSize_; }

    // Bytes of the present blocks (a present last block counts whole); the data size when
    // complete.
    virtual int64_t PresentBytes();
    // Whole blocks only: the offset on a block boundary, the length a multiple of the block
    // size or ending at the data's end.
    virtual bool WriteBlocks(const void* buffer, int64_t offset, int64_t length) = 0;
    virtual bool FlushBitfield() = 0;
    virtual bool Close() = 0;
    // Any range within the data; the blocks it completes become present.
    virtual bool WriteRange(const void* buffer, int64_t offset, int64_t length) = 0;
    // Marks bytes written (after they reached the data file).
    virtual bool MarkRangeWritten(int64_t offset, int64_t length);
    virtual bool IsRangePresent(int64_t offset, int64_t length);
    virtual int64_t PresentBytesInRange(int64_t offset, int64_t length);
    // Marks the range's blocks missing (and forgets what was written of them).
    virtual bool ClearRange(int64_t offset, int64_t length);
    virtual bool IsFullyPresent() { return complete_; }
    virtual bool LacksLock() { return lock_.NotHeld(); }
    // The first run of missing blocks within the range (see partial_file_base.cpp).
    virtual bool FirstMissingRun(int64_t offset, int64_t length, MissingRun* run);
    virtual bool Matches(const char* path, int64_t dataSize, int32_t fileVersion) = 0;
    virtual bool MatchesVersion(int32_t fileVersion) = 0;
    virtual void WidenDirtyRange(int32_t firstBlock, int32_t lastBlock);

    bool AllBlocksPresent();
    bool TestBit(int32_t block) const;
    // Records bytes [start, start + length) of the block as written; true (and the block marked
    // present) when that completes it.
    bool AddPartialBytes(int32_t block, int64_t start, int64_t length);

    int64_t dataSize() const { return dataSize_; }
    int32_t fileVersion() const { return fileVersion_; }
    int32_t BlockCount() const;
    const Bitfield* bitfield() const { return bitfield_; }
    const std::string& LockPath() const { return lock_.Path(); }

protected:
    // Within the data and present (or the file complete).
    bool CanFetch(int64_t offset, int64_t length);
    // Whole blocks: the offset on a block boundary, the length a multiple of the block size or
    // ending at the data's end, the range within the data.
    bool IsWholeBlockRange(int64_t offset, int64_t length) const;
    // Marks the blocks of a range written whole as present; gives the first and the last.
    void MarkBlocksWritten(int64_t offset, int64_t length, int32_t* first, int32_t* last);
    // Equal version and data size, and `path` ("\" read as "/", at most 1023 characters) equal
    // to `openPath` without regard to case.
    bool MatchesData(const char* openPath, const char* path, int64_t dataSize,
                     int32_t fileVersion) const;
    void SetBlockBit(int32_t block);
    void ClearBlockBit(int32_t block);
    // The factory frees the current bitfield; the object holds `bitfield` from now on.
    void ReplaceBitfield(Bitfield* bitfield);
    // Frees a bitfield through the installed factory (as the default one would, without one).
    static void FreeBitfieldRecord(Bitfield* bitfield);

    int64_t dataSize_;
    int32_t blockSize_;
    int32_t fileVersion_;
    Bitfield* bitfield_ = nullptr;  // from the installed factory
    bool complete_ = false;
    LockFile lock_;
    std::unique_ptr<PartialBlockMap> partialBlocks_;
};

}  // namespace Corvalen::Storage
