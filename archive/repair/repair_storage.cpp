/*
 * Keeps the table that streaming storage installs and passes the two repair questions to it,
 * answering false when the stream, the table or the needed callback is null.
 */
#include "archive/repair/repair_storage.h"

#include <atomic>

namespace Corvalen::Kovex {
namespace {

std::atomic<const RepairStorage*> g_storage{nullptr};

}  // namespace

void SetRepairStorage(const RepairStorage* storage) {
    g_storage.store(storage, std::memory_order_release);
}

bool StorageCanBeWritten(File::StreamRecord* stream) {
    // Loaded once, so the checks and the call use the same table even when SetRepairStorage runs
    // meanwhile.
    const RepairStorage* storage = g_storage.load(std::memory_order_acquire);
    return stream != nullptr && storage != nullptr && storage->canBeWritten != nullptr &&
           storage->canBeWritten(stream);
}

bool ClearStorageRange(File::StreamRecord* stream, uint64_t offset, uint32_t length) {
    const RepairStorage* storage = g_storage.load(std::memory_order_acquire);
    return stream != nullptr && storage != nullptr && storage->clearRange != nullptr &&
           storage->clearRange(stream, offset, length);
}

}  // namespace Corvalen::Kovex
