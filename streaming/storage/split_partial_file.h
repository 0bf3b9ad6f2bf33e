// SplitPartialFile: a streamed file's data alone in its file, and its block bitfield behind a
// 24-byte header in a second file, the data file's name with ".meta" appended (numbers
// little-endian):
//
//   offset  length  content
//   0       8       "PARTIAL1"
//   8       8       data size D
//   16      4       file version
//   20      4       block size bs
//   24      B       the bitfield (B = (ceil(D / bs) + 7) / 8), as in partial_file.h
//
// The data file is exactly D bytes long, the meta file B + 24. A meta file is read only when its
// header describes this data (the same size, block size and version) and its length fits;
// otherwise the file starts with every block missing and the next bitfield write (by the lock
// holder) makes the meta file right. The data file is flushed before every meta write, so a block
// is never marked present on disk before its data is there.
//
// Opening follows PartialFile's policy (11 tries, the same waits, preallocation of the data file).
//
// Threads: as PartialFileBase.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"
#include "core/file/layer_stack.h"
#include "core/file/preallocate.h"
#include "streaming/storage/partial_file_base.h"

namespace Corvalen::Storage {

inline constexpr int32_t kMetaHeaderBytes = 24;
// The meta file's open mode: read and write, created when missing, at its end.
inline constexpr uint32_t kMetaOpenMode = 0x20F;

class SplitPartialFile : public PartialFileBase {
public:
    // As PartialFile::Open (the stack below streaming when `stack` is null).
    static SplitPartialFile* Open(File::LayerRef* stack, const char* path, int64_t dataSize,
                                  int32_t fileVersion, File::PreallocateRequest* request);

    // Takes over both streams and the lock.
    SplitPartialFile(File::StreamRecord* data, File::StreamRecord* meta, LockFile lock,
                     int64_t dataSize, int32_t fileVersion);
    ~SplitPartialFile() override;

    bool Fetch(void* buffer, int64_t offset, int64_t length) override;
    bool WriteBlocks(const void* buffer, int64_t offset, int64_t length) override;
    bool FlushBitfield() override;
    bool Close() override;
    bool WriteRange(const void* buffer, int64_t offset, int64_t length) override;
    bool Matches(const char* path, int64_t dataSize, int32_t fileVersion) override;
    bool MatchesVersion(int32_t fileVersion) override { return fileVersion == fileVersion_; }

    // Reads the header and the bits (see the header comment); false when they are not this
    // data's.
    bool ReadMeta();
    // Writes the whole meta file, when this process holds (or can take over) the lock; true
    // without writing when it cannot.
    static bool WriteMeta(File::StreamRecord* meta, LockFile* lock, int64_t dataSize,
                          int32_t blockSize, int32_t fileVersion, const Bitfield* bitfield);

private:
    File::StreamRecord* data_;  // owned
    File::StreamRecord* meta_;  // owned
};

}  // namespace Corvalen::Storage
