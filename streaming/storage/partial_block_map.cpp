/*
 * Tracks which bytes of unfinished blocks have been written and reports when a block becomes
 * whole. AddBytes merges each new span into the block's list and drops the entry once the list
 * covers the block, so blocks_ holds unfinished blocks only. The constructor takes a saved map out
 * of the shared registry and the destructor puts the current one back, both under the registry's
 * lock.
 */
#include "streaming/storage/partial_block_map.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Corvalen::Storage {
namespace {

constexpr size_t kMaxPathCharacters = 1024;

struct Saved {
    int64_t dataSize = 0;
    int32_t blockSize = 0;
    int32_t fileVersion = 0;
    std::map<int32_t, PartialBlockMap::Spans> blocks;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Saved> maps;  // under lock
    ~Registry();
};

// Stands outside Registry because it is read after the registry's destruction, by maps that are
// destroyed later in process exit.
std::atomic<bool> g_registryGone{false};

Registry::~Registry() {
    g_registryGone.store(true);
}

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::string Normalize(const std::string& path) {
    std::string normalized = path.substr(0, std::min(path.size(), kMaxPathCharacters));
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    return normalized;
}

}  // namespace

PartialBlockMap::PartialBlockMap(int64_t dataSize, int32_t blockSize, int32_t fileVersion,
                                 std::string path)
    : dataSize_(dataSize),
      blockSize_(blockSize),
      fileVersion_(fileVersion),
      path_(Normalize(path)) {
    if (g_registryGone.load())
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.maps.find(path_);
    if (found == registry.maps.end())
        return;
    const Saved& saved = found->second;
    if (saved.dataSize == dataSize_ && saved.blockSize == blockSize_ &&
        saved.fileVersion == fileVersion_) {
        blocks_ = saved.blocks;
    }
    // The entry goes whether or not it was adopted, so a map saved for other data is dropped here.
    registry.maps.erase(found);
}

PartialBlockMap::~PartialBlockMap() {
    if (blocks_.empty() || g_registryGone.load())
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    Saved& saved = registry.maps[path_];
    saved.dataSize = dataSize_;
    saved.blockSize = blockSize_;
    saved.fileVersion = fileVersion_;
    saved.blocks = std::move(blocks_);
}

int64_t PartialBlockMap::BlockLength(int32_t block) const {
    const int64_t start = int64_t{block} * blockSize_;
    // The last block may be short: with 40000 bytes of data and blocks of 16384, block 2 starts at
    // 32768 and has 7232 bytes. Block 3 would start past the end and gets 0.
    return std::max<int64_t>(0, std::min<int64_t>(blockSize_, dataSize_ - start));
}

bool PartialBlockMap::AddBytes(int32_t block, int64_t start, int64_t length) {
    const int64_t full = BlockLength(block);
    // The end is worked out from the caller's start, before a negative start is raised to 0. Start
    // -10 with length 30 thus covers [0, 20), not [0, 30).
    int64_t end = std::min(full, start + std::max<int64_t>(length, 0));
    start = std::max<int64_t>(start, 0);
    if (full <= 0)
        return false;
    if (start == 0 && end == full) {
        blocks_.erase(block);
        return true;
    }
    // Leaves before blocks_[block] below would create an entry without spans.
    if (end <= start)
        return false;
    Spans& spans = blocks_[block];
    // Merge the new span with every span it touches.
    Spans merged;
    merged.reserve(spans.size() + 1);
    for (const auto& span : spans) {
        // Both comparisons are strict, so spans that merely meet are joined. With [0, 100) and
        // [300, 400) stored, adding [100, 300) gives the single span [0, 400).
        if (span.second < start || span.first > end) {
            merged.push_back(span);
        } else {
            start = std::min(start, span.first);
            end = std::max(end, span.second);
        }
    }
    merged.emplace_back(start, end);
    std::sort(merged.begin(), merged.end());
    if (merged.size() == 1 && merged.front().first == 0 && merged.front().second >= full) {
        blocks_.erase(block);
        return true;
    }
    spans = std::move(merged);
    return false;
}

void PartialBlockMap::Forget(int32_t block) {
    blocks_.erase(block);
}

int64_t PartialBlockMap::WrittenBytes(int32_t block) const {
    auto found = blocks_.find(block);
    if (found == blocks_.end())
        return 0;
    int64_t bytes = 0;
    for (const auto& [start, end] : found->second)
        bytes += end - start;
    return bytes;
}

void ClearPartialBlockRegistry() {
    if (g_registryGone.load())
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.maps.clear();
}

}  // namespace Corvalen::Storage
