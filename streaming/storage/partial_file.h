// PartialFile: a streamed file's data, its block bitfield and a trailer in one file.
//
// Layout, for data size D, block size bs, N = ceil(D / bs) blocks and B = (N + 7) / 8 bitfield
// bytes (numbers little-endian):
//
//   offset      length  content
//   0           D       the data; missing blocks hold whatever the file had there
//   D           B       the bitfield: block i is bit i % 8 of byte i / 8
//   D + B       4       "ptv3"
//   D + B + 4   4       trailer version, 3
//   D + B + 8   4       file version (the manifest's)
//   D + B + 12  8       data size D
//   D + B + 20  4       block size bs
//
// A valid file is exactly D + B + 24 bytes long; a file of exactly D bytes is taken as complete
// data and given its bitfield and trailer. A trailer whose sizes do not agree with the file's
// length (or whose block size is 0) is not read: the file starts again with every block
// missing, and its old bytes stay until they are overwritten.
//
// Open makes the data folder, takes the lock file (lock_file.h) when it can, and tries up to 11
// times (waiting 100 ms to 15 s between tries) to open the file and read or rebuild its
// trailer. Only the lock holder rebuilds, preallocates and writes the bitfield; a process
// without the lock keeps its bits in memory (or in a shared segment, bitfield_factory.h) and
// reports its bitfield writes as done. The bitfield bytes of changed blocks are written at most
// about every 28 s while blocks arrive, and all of them at Close when they changed since open.
//
// Threads: as PartialFileBase.
#pragma once

#include <array>
#include <cstdint>

#include "core/file/file_types.h"
#include "core/file/layer_stack.h"
#include "core/file/preallocate.h"
#include "streaming/storage/partial_file_base.h"

namespace Corvalen::Storage {

inline constexpr int32_t kTrailerBytes = 24;
inline constexpr uint32_t kTrailerVersion = 3;
inline constexpr int kOpenAttempts = 11;
// The data file's open mode: read and write, created when missing, at its end, fast and slow
// preallocation allowed.
inline constexpr uint32_t kDataOpenMode = 0x620F;

// The trailer's fields.
struct Trailer {
    uint32_t magic = 0;  // "ptv3" read as a little-endian word
    uint32_t version = 0;
    uint32_t fileVersion = 0;
    uint64_t dataSize = 0;
    uint32_t blockSize = 0;

    static Trailer Parse(const uint8_t* bytes);
    void Write(uint8_t* bytes) const;
    // Magic "ptv3", trailer version 3, a block size other than 0.
    bool IsValid() const;
};

// The bitfield bytes of N blocks: (N + 7) / 8.
int64_t BitfieldBytes(int64_t blockCount);

// Makes the folder of the path (with its parents) on the stack below streaming; true when it is
// there afterwards or the path has no folder.
bool EnsureParentFolder(const char* path);

// Reads the trailer at the stream's end. With `bitfield`, also the bits, through the installed
// factory (OpenBitfield with the stream's path and the trailer's file version), which needs the
// stream to be exactly D + B + 24 bytes long; the sizes are checked before anything is
// allocated. Any output may be null. False for no factory, a short stream, a bad magic, a block
// size of 0, another trailer version, or bits that do not fit the file.
bool ReadTrailer(File::StreamRecord* stream, Bitfield** bitfield, int32_t* blockSize,
                 int64_t* dataSize, int32_t* fileVersion);
// The stream is at least 25 bytes long and its last 24 begin with "ptv3".
bool HasTrailer(File::StreamRecord* stream);
// As HasTrailer, with the trailer's data size and file version equal to these.
bool StreamTrailerMatches(File::StreamRecord* stream, int64_t dataSize, int32_t fileVersion);
// Reads bytes [from, to) of the stream and takes their last 24 as a trailer, which must be valid:
// true when its data size is `to`, false when greater, else whether the bitfield found in the
// bytes shows every block present.
bool TailShowsAllBlocks(File::StreamRecord* stream, int64_t from, int64_t to);

class PartialFile : public PartialFileBase {
public:
    // Opens (or creates) the partial file at `path` for `dataSize` bytes of `fileVersion` on
    // `stack` (the stack below streaming when null). `request`, when given, is copied in; it gets
    // the status of a failed attempt, and a status of 5 (canceled) stops the attempts.
    static PartialFile* Open(File::LayerRef* stack, const char* path, int64_t dataSize,
                             int32_t fileVersion, File::PreallocateRequest* request);
    static PartialFile* Open(const char* path, int64_t dataSize, int32_t fileVersion,
                             File::PreallocateRequest* request);
    // A partial file over an open stream (owned from now on): with `asNewData` the stream's
    // whole length is data and no block is present; otherwise the trailer is read. With
    // `withLock` the lock file is taken too. Null on failure (the stream is closed then).
    static PartialFile* FromStream(File::StreamRecord* stream, bool asNewData, bool withLock);

    ~PartialFile() override;

    bool Fetch(void* buffer, int64_t offset, int64_t length) override;
    bool WriteBlocks(const void* buffer, int64_t offset, int64_t length) override;
    bool FlushBitfield() override;
    bool Close() override;
    bool WriteRange(const void* buffer, int64_t offset, int64_t length) override;
    bool Matches(const char* path, int64_t dataSize, int32_t fileVersion) override;
    bool MatchesVersion(int32_t fileVersion) override { return fileVersion == fileVersion_; }
    void WidenDirtyRange(int32_t firstBlock, int32_t lastBlock) override;

    // Every block present, the whole bitfield to be written.
    void MarkAllPresent();
    // A new bitfield, all present or all missing.
    bool ResetBitfield(bool allPresent);
    void SetVersion(int32_t fileVersion) { fileVersion_ = fileVersion; }
    void SetPreallocation(const File::PreallocateRequest* request);
    static bool Preallocate(File::StreamRecord* stream, File::PreallocateRequest* request);

    // Gives back the disk space of the missing runs, on a volume that keeps sparse files; the
    // file layer here supports none, so nothing happens then. True when the file is sparse and
    // every run but the one that reaches the data's end was given back.
    bool TrimMissingRanges();

    bool RebuildHeader();
    bool WriteTrailer(bool flush);
    bool WriteBitfieldRange(int32_t firstBlock, int32_t lastBlock);

    File::StreamRecord* stream() const { return stream_; }
    const File::PreallocateRequest& preallocation() const { return request_; }

private:
    PartialFile(File::StreamRecord* stream, int64_t dataSize, int32_t fileVersion);

    // The open check: reads the trailer, or makes the file a partial file of this data.
    bool Validate();
    bool MakeBitfield(uint8_t fill);
    int64_t TargetSize() const;
    std::array<uint8_t, 16> BitfieldDigest() const;

    File::StreamRecord* stream_;  // owned
    File::PreallocateRequest request_{};
    bool sparse_ = false;
    int32_t dirtyFirst_ = -1;
    int32_t dirtyLast_ = -1;
    uint32_t lastBitfieldWrite_;
    std::array<uint8_t, 16> digestAtOpen_{};
    bool opened_ = false;
    bool closeOnDestroy_ = false;
    bool completeAtOpen_ = false;
};

}  // namespace Corvalen::Storage
