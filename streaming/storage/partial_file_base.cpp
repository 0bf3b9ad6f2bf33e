/*
 * Answers which bytes of a partly streamed file are there and records newly written ones, by block
 * arithmetic over one bitfield. A write of whole blocks sets bits directly; one that covers part
 * of a block goes through the partial block map and sets the bit once the map reports the block
 * filled. Changed blocks are passed to WidenDirtyRange, which a layout overrides to learn what to
 * store, or handed back to the caller. SkipPresentPrefix, MeasureMissingPrefix and AlignToBlocks
 * rewrite one range in place, so run in that order they turn a request into the blocks still to
 * fetch.
 */
#include "streaming/storage/partial_file_base.h"

#include <algorithm>
#include <string>

#include "core/string/string_basics.h"

#include "streaming/storage/bitfield_factory.h"

namespace Corvalen::Storage {

void PartialFileBase::FreeBitfieldRecord(Bitfield* bitfield) {
    if (bitfield == nullptr)
        return;
    if (IBitfieldFactory* factory = GetBitfieldFactory()) {
        factory->FreeBitfield(bitfield);
        return;
    }
    Bitfield::Destroy(bitfield);
    delete bitfield;
}

PartialFileBase::PartialFileBase(int64_t dataSize, int32_t fileVersion, int32_t blockSize)
    : BackingStore(SOURCE_PARTIAL_FILE),
      dataSize_(dataSize),
      blockSize_(blockSize > 0 ? blockSize : Storage::GetBlockSize()),
      fileVersion_(fileVersion) {}

PartialFileBase::~PartialFileBase() {
    partialBlocks_.reset();  // files its blocks away
    ReplaceBitfield(nullptr);
}

int32_t PartialFileBase::BlockCount() const {
    if (dataSize_ <= 0)
        return 0;
    // Rounds up so that a short last block counts: 250 bytes in blocks of 100 give 349 / 100 = 3.
    return static_cast<int32_t>((dataSize_ + blockSize_ - 1) / blockSize_);
}

void PartialFileBase::ReplaceBitfield(Bitfield* bitfield) {
    // Passing the bitfield already held must not free it, since it stays in use.
    if (bitfield_ != bitfield)
        FreeBitfieldRecord(bitfield_);
    bitfield_ = bitfield;
}

bool PartialFileBase::TestBit(int32_t block) const {
    if (bitfield_ == nullptr || bitfield_->bytes == nullptr || block < 0 ||
        block >= bitfield_->bit_count) {
        return false;
    }
    // The acquire load pairs with the release in SetBlockBit: a thread that sees the bit set also
    // sees what the setting thread wrote to memory before it. Block 10 is bit 2 of byte 1.
    const uint8_t byte = __atomic_load_n(&bitfield_->bytes[block >> 3], __ATOMIC_ACQUIRE);
    return ((byte >> (block & 7)) & 1) != 0;
}

// Changes the bit in memory only; the dirty range has to be widened separately for a layout to
// know of it.
void PartialFileBase::SetBlockBit(int32_t block) {
    if (bitfield_ == nullptr || block < 0 || block >= bitfield_->bit_count)
        return;
    __atomic_fetch_or(&bitfield_->bytes[block >> 3], static_cast<uint8_t>(1u << (block & 7)),
                      __ATOMIC_ACQ_REL);
}

void PartialFileBase::ClearBlockBit(int32_t block) {
    if (bitfield_ == nullptr || block < 0 || block >= bitfield_->bit_count)
        return;
    __atomic_fetch_and(&bitfield_->bytes[block >> 3], static_cast<uint8_t>(~(1u << (block & 7))),
                       __ATOMIC_ACQ_REL);
}

bool PartialFileBase::SkipPresentPrefix(StorageRange* range) {
    if (range->length < 1)
        return false;
    const int64_t end = range->offset + range->length;
    while (range->offset < end) {
        if (!IsRangePresent(range->offset, 1))
            return true;
        // Steps to the next block boundary, so only the first step can be shorter than a block.
        // With blocks of 100, range (130, 200) and block 1 present, the range becomes (200, 130).
        // When the last block tested reaches past the end, the length stops at 0 and the result is
        // false.
        const int64_t next = (range->offset / blockSize_ + 1) * blockSize_;
        range->offset = next;
        range->length = std::max<int64_t>(0, end - next);
    }
    return false;
}

bool PartialFileBase::MeasureMissingPrefix(StorageRange* range) {
    const int64_t end = range->offset + range->length;
    range->length = 0;
    while (range->offset + range->length < end &&
           !IsRangePresent(range->offset + range->length, 1)) {
        if (range->length == 0) {
            // The first step runs only to the block's end, which keeps later steps on boundaries.
            // From offset 130 with blocks of 100 the length goes 70, 170, and so on, and it may
            // pass the length asked for.
            range->length = blockSize_ - range->offset % blockSize_;
        } else {
            range->length += blockSize_;
        }
    }
    return range->length != 0;
}

void PartialFileBase::AlignToBlocks(StorageRange* range) {
    if (range->length == 0) {
        range->blockCount = 0;
        return;
    }
    const int64_t end = range->offset + range->length;
    // With 250 bytes of data and blocks of 100, range (120, 180) ends at 300, is cut to 250 and
    // becomes offset 100, length 150, 2 blocks. Taking the larger of data size and offset keeps
    // the length from going negative for a range that starts past the data.
    int64_t alignedEnd = (end + blockSize_ - 1) / blockSize_ * blockSize_;
    // MeasureMissingPrefix counts whole blocks, so a missing last block can reach past the
    // data; a range beyond the data could never be fetched.
    if (alignedEnd > dataSize_)
        alignedEnd = std::max(dataSize_, range->offset);
    range->offset -= range->offset % blockSize_;
    range->length = alignedEnd - range->offset;
    range->blockCount = static_cast<int32_t>((range->length + blockSize_ - 1) / blockSize_);
}

int64_t PartialFileBase::PresentBytes() {
    if (complete_)
        return dataSize_;
    if (bitfield_ == nullptr || bitfield_->bytes == nullptr)
        return 0;
    return int64_t{Bitfield::CountSetBits(bitfield_)} * blockSize_;
}

bool PartialFileBase::AllBlocksPresent() {
    if (bitfield_ == nullptr || bitfield_->bytes == nullptr)
        return false;
    const int32_t blocks = BlockCount();
    // A bitfield with fewer bits than the data has blocks cannot vouch for the rest.
    if (blocks > bitfield_->bit_count)
        return false;
    return Bitfield::AllSetThrough(bitfield_, blocks - 1);
}

bool PartialFileBase::IsRangePresent(int64_t offset, int64_t length) {
    if (complete_)
        return true;
    if (bitfield_ == nullptr || offset < 0)
        return false;
    if (length <= 0)
        return true;
    const int64_t first = offset / blockSize_;
    const int64_t last = (offset + length - 1) / blockSize_;
    // Blocks without a bit count as missing. Testing this on the 64-bit number also keeps the cast
    // below within range.
    if (last >= bitfield_->bit_count)
        return false;
    for (int64_t block = first; block <= last; ++block) {
        if (!TestBit(static_cast<int32_t>(block)))
            return false;
    }
    return true;
}

int64_t PartialFileBase::PresentBytesInRange(int64_t offset, int64_t length) {
    if (complete_)
        return length;
    if (length <= 0 || offset < 0)
        return 0;
    const int64_t first = offset / blockSize_;
    const int64_t last = (offset + length - 1) / blockSize_;
    int64_t bytes = 0;
    for (int64_t block = first; block <= last; ++block) {
        if (!TestBit(static_cast<int32_t>(block)))
            continue;
        // A range inside one block must be handled first, as it would otherwise count up to the
        // block's end. With blocks of 100 all present, range (50, 200) adds 50 for block 0, 100
        // for block 1 and 249 % 100 + 1 = 50 for block 2.
        if (first == last) {
            bytes += length;
        } else if (block == first) {
            bytes += blockSize_ - offset % blockSize_;
        } else if (block == last) {
            bytes += (offset + length - 1) % blockSize_ + 1;
        } else {
            bytes += blockSize_;
        }
    }
    return bytes;
}

// True means no present block followed the run within the range, which also holds when nothing is
// missing; blockCount tells the two apart. The run consists of whole blocks, so it can start
// before the offset and end after the range, but is cut at the data's end. Only the bits are
// consulted, not complete_.
bool PartialFileBase::FirstMissingRun(int64_t offset, int64_t length, MissingRun* run) {
    *run = MissingRun{};
    if (length <= 0 || offset < 0)
        return true;
    const int64_t first = offset / blockSize_;
    const int64_t last = (offset + length - 1) / blockSize_;
    bool reachedEnd = true;
    for (int64_t block = first; block <= last; ++block) {
        const bool missing = bitfield_ == nullptr || !TestBit(static_cast<int32_t>(block));
        if (run->blockCount == 0) {
            if (missing)
                *run = MissingRun{block * blockSize_, blockSize_, 1};
        } else if (missing) {
            run->length += blockSize_;
            ++run->blockCount;
        } else {
            reachedEnd = false;  // a present block ended the run
            break;
        }
    }
    if (run->blockCount > 0)
        run->length = std::min(run->length, dataSize_ - run->offset);
    return reachedEnd;
}

bool PartialFileBase::ClearRange(int64_t offset, int64_t length) {
    if (length > 0 && offset >= 0) {
        const int64_t first = offset / blockSize_;
        // Clamped to the last real block, so a range that runs past the data neither clears nor
        // reports blocks that do not exist.
        const int64_t last =
            std::min<int64_t>((offset + length - 1) / blockSize_, int64_t{BlockCount()} - 1);
        for (int64_t block = first; block <= last; ++block) {
            ClearBlockBit(static_cast<int32_t>(block));
            if (partialBlocks_)
                partialBlocks_->Forget(static_cast<int32_t>(block));
        }
        if (first <= last)
            WidenDirtyRange(static_cast<int32_t>(first), static_cast<int32_t>(last));
    }
    // IsRangePresent looks at this flag before the bits, so the cleared blocks would still read as
    // present if it stayed set.
    complete_ = false;
    return true;
}

bool PartialFileBase::MarkRangeWritten(int64_t offset, int64_t length) {
    if (length <= 0 || offset < 0)
        return true;
    const int32_t first = static_cast<int32_t>(offset / blockSize_);
    const int64_t inBlock = offset % blockSize_;
    const int64_t nextBoundary = offset + blockSize_ - inBlock;
    if (nextBoundary >= offset + length) {
        // Inside one block (AddPartialBytes marks and widens when that completes it).
        AddPartialBytes(first, inBlock, length);
        return true;
    }
    // Splits the write into a partial head, whole blocks and a partial tail. With blocks of 100,
    // range (50, 300) adds bytes 50 to 99 of block 0, sets blocks 1 and 2, and adds 50 bytes to
    // block 3. If neither end is completed, blocks 1 to 2 are reported as changed.
    int32_t firstChanged = first;
    int32_t block = first;
    int64_t remaining = length;
    if (inBlock != 0) {
        const bool done = AddPartialBytes(first, inBlock, nextBoundary - offset);
        remaining = offset + length - nextBoundary;
        firstChanged = done ? first : first + 1;
        block = first + 1;
    }
    while (remaining >= blockSize_) {
        if (partialBlocks_)
            partialBlocks_->Forget(block);
        SetBlockBit(block);
        ++block;
        remaining -= blockSize_;
    }
    if (remaining > 0) {
        // From here on `block` must be the last block that changed, so it steps back when the tail
        // stays incomplete, or when there is no tail and it points one past the last whole block.
        if (!AddPartialBytes(block, 0, remaining))
            --block;
    } else {
        --block;
    }
    // Nothing is reported when no block was completed: range (50, 60) with two incomplete ends
    // leaves firstChanged at 1 and block at 0.
    if (block >= firstChanged)
        WidenDirtyRange(firstChanged, block);
    return true;
}

bool PartialFileBase::AddPartialBytes(int32_t block, int64_t start, int64_t length) {
    // The map is made at the first partial write, so a file written only in whole blocks has none;
    // other methods must test for null.
    if (!partialBlocks_) {
        partialBlocks_ =
            std::make_unique<PartialBlockMap>(dataSize_, blockSize_, fileVersion_, LockPath());
    }
    if (!partialBlocks_->AddBytes(block, start, length))
        return false;
    WidenDirtyRange(block, block);
    SetBlockBit(block);
    return true;
}

void PartialFileBase::WidenDirtyRange(int32_t /*firstBlock*/, int32_t /*lastBlock*/) {}

bool PartialFileBase::CanFetch(int64_t offset, int64_t length) {
    // Compares against dataSize_ - length because offset + length could overflow for a huge
    // offset; the length is known not to be negative by then.
    if (offset < 0 || length < 0 || offset > dataSize_ - length)
        return false;
    return complete_ || IsRangePresent(offset, length);
}

bool PartialFileBase::IsWholeBlockRange(int64_t offset, int64_t length) const {
    if (offset < 0 || length <= 0 || offset % blockSize_ != 0 || offset > dataSize_ - length)
        return false;
    // Only the final block may be short. With 250 bytes and blocks of 100, (200, 50) passes and
    // (100, 50) does not.
    return length % blockSize_ == 0 || offset + length == dataSize_;
}

void PartialFileBase::MarkBlocksWritten(int64_t offset, int64_t length, int32_t* first,
                                        int32_t* last) {
    *first = static_cast<int32_t>(offset / blockSize_);
    *last = static_cast<int32_t>((offset + length - 1) / blockSize_);
    // Does not widen the dirty range; the caller has to do that with the first and last block it
    // gets back. Partial records are dropped because the whole block supersedes them.
    for (int32_t block = *first; block <= *last; ++block) {
        if (partialBlocks_)
            partialBlocks_->Forget(block);
        SetBlockBit(block);
    }
}

bool PartialFileBase::MatchesData(const char* openPath, const char* path, int64_t dataSize,
                                  int32_t fileVersion) const {
    if (fileVersion != fileVersion_ || dataSize != dataSize_ || path == nullptr ||
        openPath == nullptr) {
        return false;
    }
    constexpr size_t kMaxCharacters = 1023;
    // Works on a copy, since the caller's path must not change. Only this path has its separators
    // converted; openPath is compared as it stands.
    std::string normalized(path, std::min(String::Length(path), kMaxCharacters));
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    return String::EqualNoCase(normalized.c_str(), openPath);
}

}  // namespace Corvalen::Storage
