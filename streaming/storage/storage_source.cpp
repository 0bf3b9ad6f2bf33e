/*
 * Keeps the process block size in one relaxed atomic: a reader gets a whole value, but no ordering
 * with the setter's other writes.
 */
#include "streaming/storage/storage_source.h"

#include <atomic>

namespace Corvalen::Storage {
namespace {

std::atomic<int32_t> g_blockSize{kDefaultBlockSize};

}  // namespace

int32_t GetBlockSize() {
    return g_blockSize.load(std::memory_order_relaxed);
}

void SetBlockSize(int32_t blockSize) {
    if (blockSize > 0)
        g_blockSize.store(blockSize, std::memory_order_relaxed);
}

StorageSource::~StorageSource() = default;

}  // namespace Corvalen::Storage
