// The single-unit writers (see kovex_read_handler.h).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/api/archive_files.h"
#include "archive/format/name_hash.h"
#include "archive/io/kovex_read_handler.h"
#include "archive/io/md5_block_layer.h"
#include "archive/open/archive_context.h"
#include "archive/write/archive_space.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::kBlockCompressionMask;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockKeyAdjusted;

bool ValidIndex(const IOFileRecord* record) {
    const ArchiveContext* archive = record->archive;
    return archive != nullptr && record->entryIndex >= 0 &&
           static_cast<size_t>(record->entryIndex) < archive->blockEntries.size();
}

// The entry as the archive holds it now (a layer above may have changed it since the open).
void ReloadBlockEntry(IOFileRecord* record) {
    if (ValidIndex(record))
        Corvalen::Kovex::GetBlockEntry(&record->blockEntry, record->archive,
                                       static_cast<uint32_t>(record->entryIndex));
}

}  // namespace

bool WriteBackBlockEntry(IOFileRecord* record) {
    if (!ValidIndex(record))
        return false;
    Corvalen::Kovex::SetBlockEntry(record->archive, static_cast<uint32_t>(record->entryIndex),
                                   record->blockEntry);
    return true;
}

void MarkWritten(IOFileRecord* record, bool written) {
    Corvalen::Kovex::BlockEntry& entry = record->blockEntry;
    if (written)
        entry.flags |= kBlockExists;
    else
        entry.flags &= ~kBlockExists;
    WriteBackBlockEntry(record);
}

// --- KovexReadWriteHandler -----------------------------------------------------------------

KovexReadWriteHandler::KovexReadWriteHandler(IOFileRecord* owner, IOFileRecord* lower)
    : KovexReadHandler(owner, lower) {}

void KovexReadWriteHandler::SetTargetLength(uint64_t length) {
    targetLength_ = length;
}

bool KovexReadWriteHandler::TakePlace(bool mayReuse) {
    ArchiveContext* archive = owner_->archive;
    if (archive == nullptr)
        return false;
    ReloadBlockEntry(owner_);
    BlockEntry& entry = owner_->blockEntry;
    const int64_t size = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
    basePosition_ = Corvalen::Kovex::AllocateArchiveSpace(archive, size, mayReuse, false);
    entry.position = basePosition_;
    SetMd5BlockBase(lower_, basePosition_);  // its stored offsets count from the new place
    return true;
}

bool KovexReadWriteHandler::FlushUnit() {
    if (unit_.empty())
        return true;
    std::vector<uint8_t> enciphered(unit_);
    Corvalen::Kovex::EncryptTable(enciphered.data(), enciphered.size(),
                                  static_cast<uint32_t>(key_ + unitIndex_));
    const bool written = IOHandler::WriteData(enciphered.data(), unitIndex_ * unitSize_,
                                              static_cast<uint32_t>(enciphered.size()));
    unit_.clear();
    ++unitIndex_;
    return written;
}

bool KovexReadWriteHandler::WriteStored(const void* buffer, int64_t offset, uint32_t count) {
    const BlockEntry& entry = owner_->blockEntry;
    if (!enciphered_ || (entry.flags & kBlockCompressionMask) != 0)
        return IOHandler::WriteData(buffer, offset, count);
    // Units of the sector size, each enciphered with the key + its index once it is whole or
    // the file ends in it. Bytes come in order, so the unit being filled starts at
    // unitIndex_ * unitSize_.
    const auto* in = static_cast<const uint8_t*>(buffer);
    const int64_t end = offset + count;
    bool ok = true;
    while (offset < end) {
        const int64_t unitEnd = (unitIndex_ + 1) * static_cast<int64_t>(unitSize_);
        const auto take = static_cast<uint32_t>(std::min(end, unitEnd) - offset);
        unit_.insert(unit_.end(), in, in + take);
        in += take;
        offset += take;
        if (offset == unitEnd || offset == entry.fileSize)
            ok = FlushUnit() && ok;
    }
    return ok;
}

void KovexReadWriteHandler::Conclude(bool written) {
    concluded_ = true;
    MarkWritten(owner_, written);
}

bool KovexReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    BlockEntry& entry = owner_->blockEntry;
    if (offset != static_cast<int64_t>(bytesWritten_) ||
        offset + static_cast<int64_t>(count) > std::max(entry.storedSize, entry.fileSize) ||
        concluded_)
        return false;
    if (count == 0)
        return true;
    // An entry without an index (the user data) lies where it lies, before the header too.
    if (basePosition_ < 0 && owner_->entryIndex != -2) {
        if (!TakePlace(true))
            return false;
        if (enciphered_)
            key_ = DeriveSectorKey(owner_->name, entry.position, entry.fileSize, entry.flags);
        WriteBackBlockEntry(owner_);
    }
    const bool ok = WriteStored(buffer, offset, count);
    bytesWritten_ += count;
    if (!ok)
        failed_ = true;
    if (!failed_ && bytesWritten_ == entry.fileSize && entry.fileSize != 0) {
        entry.storedSize = bytesWritten_;
        Conclude(true);
    }
    return ok;
}

bool KovexReadWriteHandler::Commit(IORequest*) {
    if (concluded_)
        return !failed_;
    BlockEntry& entry = owner_->blockEntry;
    if (failed_ || !FlushUnit()) {
        failed_ = true;
        Conclude(false);
        return false;
    }
    if (bytesWritten_ == 0) {
        // A file that was in the archive before stays as it was; a new one exists only when it
        // was declared empty (a file with bytes to come and none written would read as
        // whatever lies at its place).
        if (basePosition_ < 0) {
            const bool empty = entry.fileSize == 0 && entry.storedSize == 0;
            if (empty)
                entry.position = 0;
            Conclude(empty);
        }
        return true;
    }
    if (targetLength_ != 0 && targetLength_ == bytesWritten_)
        return true;
    if (bytesWritten_ == entry.fileSize || bytesWritten_ == entry.storedSize)
        return true;  // complete (the stored bytes of a file copied as it is stored)
    if (enciphered_ && (entry.flags & kBlockKeyAdjusted)) {
        // The key depends on the file size: what was written cannot be read back under another.
        Conclude(false);
        return false;
    }
    if (ArchiveContext* archive = owner_->archive)
        Corvalen::Kovex::ShrinkArchiveSpace(archive, basePosition_, entry.fileSize, bytesWritten_,
                                            false);
    entry.fileSize = bytesWritten_;
    entry.storedSize = bytesWritten_;
    Conclude(true);
    return true;
}

// --- KovexInPlaceReadWriteHandler ----------------------------------------------------------

bool KovexInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    BlockEntry& entry = owner_->blockEntry;
    if (offset != 0 || static_cast<int64_t>(count) > entry.fileSize || concluded_)
        return false;
    if (basePosition_ < 0 && !TakePlace(false))
        return false;
    entry.storedSize = count;
    entry.fileSize = count;
    if (enciphered_)
        key_ = DeriveSectorKey(owner_->name, entry.position, entry.fileSize, entry.flags);
    WriteBackBlockEntry(owner_);
    const bool ok = WriteStored(buffer, 0, count) && FlushUnit();
    inPlaceWritten_ += count;
    bytesWritten_ = inPlaceWritten_;
    if (!ok)
        failed_ = true;
    if (!failed_ && inPlaceWritten_ == entry.fileSize)
        Conclude(true);
    return ok;
}

bool KovexInPlaceReadWriteHandler::Commit(IORequest*) {
    if (failed_ && !concluded_)
        Conclude(false);
    return !failed_;
}

}  // namespace System_Kovex
