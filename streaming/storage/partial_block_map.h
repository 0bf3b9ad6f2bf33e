// The blocks of a partial file that are written in part: which bytes of each have arrived, so
// that a block counts as present only once every one of its bytes is on disk. Writing the same
// bytes twice counts them once; bytes of another block never count.
//
// While a partial file is closed its map waits in a process-wide registry under the file's path
// (with "\" read as "/", letter case kept), so that reopening the file in the same process
// carries on. A map adopts a saved one only when it describes the same data (size, block size,
// version): bytes of another version of the file are not this version's bytes.
//
// Threads: a map is used by one thread at a time (its partial file's writer). The registry is
// guarded by a lock of its own; ClearPartialBlockRegistry may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Corvalen::Storage {

class PartialBlockMap {
public:
    // Byte spans written so far, [start, end) within their block, sorted and disjoint.
    using Spans = std::vector<std::pair<int64_t, int64_t>>;

    PartialBlockMap(int64_t dataSize, int32_t blockSize, int32_t fileVersion, std::string path);
    // Files the map away in the registry when it holds a block in part.
    ~PartialBlockMap();
    PartialBlockMap(const PartialBlockMap&) = delete;
    PartialBlockMap& operator=(const PartialBlockMap&) = delete;

    // Records bytes [start, start + length) of the block as written. True when the block is now
    // whole (its entry is then forgotten); a span that reaches beyond the block counts up to
    // the block's end.
    bool AddBytes(int32_t block, int64_t start, int64_t length);
    // Forgets what was written of the block.
    void Forget(int32_t block);
    // Bytes of the block written so far (0 for a block without an entry).
    int64_t WrittenBytes(int32_t block) const;
    size_t PartialBlocks() const { return blocks_.size(); }

private:
    int64_t BlockLength(int32_t block) const;

    int64_t dataSize_;
    int32_t blockSize_;
    int32_t fileVersion_;
    std::string path_;  // normalised
    std::map<int32_t, Spans> blocks_;
};

// Empties the registry (unless it is already gone at process exit).
void ClearPartialBlockRegistry();

}  // namespace Corvalen::Storage
