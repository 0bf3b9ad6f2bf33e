// Helpers of the storage tests: deterministic data, the bits and the trailer of a partial file as
// they stand on disk, and a pipe for a child process to report on.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/storage/partial_file.h"
#include "testing/file_contents.h"

namespace Corvalen::Storage::Testing {

// Bytes that differ from block to block and from offset to offset.
inline std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string data(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

// The blocks whose bits are set in `bits` (N blocks).
inline std::vector<int32_t> SetBlocks(const std::string& bits, int32_t blocks) {
    std::vector<int32_t> set;
    for (int32_t block = 0; block < blocks; ++block) {
        if ((static_cast<uint8_t>(bits[static_cast<size_t>(block / 8)]) >> (block % 8)) & 1)
            set.push_back(block);
    }
    return set;
}

// A PartialFile's layout read back from disk.
struct OnDisk {
    std::string data;
    std::string bits;
    Trailer trailer;
    bool valid = false;
};

inline OnDisk ReadPartialFile(const std::string& path, int64_t dataSize, int32_t blockSize) {
    OnDisk disk;
    const std::string bytes = ostv::testing::ReadFile(path);
    const int64_t blocks = (dataSize + blockSize - 1) / blockSize;
    const int64_t bitBytes = BitfieldBytes(blocks);
    if (static_cast<int64_t>(bytes.size()) != dataSize + bitBytes + kTrailerBytes)
        return disk;
    disk.data = bytes.substr(0, static_cast<size_t>(dataSize));
    disk.bits = bytes.substr(static_cast<size_t>(dataSize), static_cast<size_t>(bitBytes));
    disk.trailer =
        Trailer::Parse(reinterpret_cast<const uint8_t*>(bytes.data()) + dataSize + bitBytes);
    disk.valid = true;
    return disk;
}

// Whether some descriptor other than one of ours holds the advisory lock of the file.
inline bool LockedElsewhere(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

}  // namespace Corvalen::Storage::Testing
