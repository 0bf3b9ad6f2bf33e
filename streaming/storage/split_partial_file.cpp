/*
 * Stores blocks in a data file and records which of them are present in a separate meta file. Open
 * sizes the data file, blanks the meta file when old bits cannot count, and hands both streams and
 * the lock to the constructor, which loads the bits through ReadMeta. A block write goes to the
 * data stream, then to the bitfield in memory, then through FlushBitfield to WriteMeta. WriteRange
 * marks its bytes without flushing here. Close flushes a last time before it gives up the streams
 * and the lock; after it, reads and writes return false.
 */
#include "streaming/storage/split_partial_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/string/string_basics.h"
#include "streaming/storage/bitfield_factory.h"
#include "streaming/storage/partial_file.h"
#include "streaming/storage/stream_io.h"

namespace Corvalen::Storage {
namespace {

// Exactly eight bytes with no terminating zero, so sizeof gives 8 and the next header field starts
// at byte 8.
constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
// One wait for each gap between tries, 55.6 seconds in total. Raising kOpenAttempts without adding
// entries would leave zero waits at the end.
constexpr int kRetryWaitsMs[kOpenAttempts - 1] = {100,  500,  1000,  2000,  3000,
                                                  5000, 7000, 10000, 12000, 15000};

void Put32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted by
// 24 would overflow a signed int.
uint32_t Get32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// Rounds up, so 40000 bytes in blocks of 16384 give 56383 / 16384 = 3. The cast relies on the
// limit that Open checks first.
int32_t BlocksOf(int64_t dataSize, int32_t blockSize) {
    return dataSize <= 0 ? 0 : static_cast<int32_t>((dataSize + blockSize - 1) / blockSize);
}

}  // namespace

SplitPartialFile* SplitPartialFile::Open(File::LayerRef* stack, const char* path, int64_t dataSize,
                                         int32_t fileVersion, File::PreallocateRequest* request) {
    if (path == nullptr || dataSize < 0 || !EnsureParentFolder(path))
        return nullptr;
    const int32_t blockSize = Storage::GetBlockSize();
    // Block counts are int32_t, and the margin of 7 lets (count + 7) / 8 be computed without
    // overflow.
    if ((dataSize + blockSize - 1) / blockSize > INT32_MAX - 7)
        return nullptr;
    File::LayerRef native;
    if (stack == nullptr) {
        File::GetNativeStack(&native);
        stack = &native;
    }
    const std::string metaPath = std::string(path) + ".meta";
    // Failing to get the lock does not stop the open; WriteMeta then skips its writes.
    LockFile lock(std::string(path) + ".lock");
    IBitfieldFactory* factory = GetBitfieldFactory();
    if (factory == nullptr)
        return nullptr;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (request != nullptr && request->result == File::PREALLOCATE_RESULT_CANCELED)
            break;
        File::StreamRecord* data = nullptr;
        // Clears any older failure, so that IsOutOfSpace below speaks of this open alone.
        File::ClearFailure();
        const bool dataOpened = File::OpenOn(stack, path, kDataOpenMode, &data);
        if (!dataOpened && File::IsOutOfSpace())
            break;  // no room on the volume for the file: another try cannot help
        if (dataOpened) {
            // Has to be asked before the meta file is opened, because that open creates it.
            const bool metaMissing =
                File::GetFileTypeOn(stack, metaPath.c_str()) == File::FILE_TYPE_NONE;
            bool fresh = metaMissing;
            // A data file of another length cannot be described by the old bits, so it is resized
            // and marked fresh. The caller's request is copied, and only the result goes back to
            // it.
            if (StreamSize(data) != dataSize) {
                File::PreallocateRequest prepared;
                File::InitPreallocateRequest(&prepared);
                if (request != nullptr) {
                    prepared = *request;
                    prepared.result = File::PREALLOCATE_RESULT_NONE;
                }
                prepared.size = dataSize;
                if ((data->mode & File::FILE_MODE_PREALLOCATE_FAST) == 0 ||
                    !File::PreallocateFast(data, &prepared)) {
                    if ((data->mode & File::FILE_MODE_PREALLOCATE_SLOW) != 0)
                        File::PreallocateSlow(data, &prepared);
                }
                if (request != nullptr)
                    request->result = prepared.result;
                File::SetSize(data, dataSize, 0);
                fresh = true;
            }
            File::StreamRecord* meta = nullptr;
            if (File::OpenOn(stack, metaPath.c_str(), kMetaOpenMode, &meta)) {
                const int32_t blocks = BlocksOf(dataSize, blockSize);
                Bitfield* zeros = factory->CreateBitfield(blocks);
                bool ready = zeros != nullptr;
                // The length must fit the bitfield: 40000 bytes need 1 + 24 = 25. A header of the
                // right length but for other data is left here; ReadMeta refuses it later.
                if (ready && (fresh || StreamSize(meta) != zeros->byte_count + kMetaHeaderBytes)) {
                    ready = WriteMeta(meta, &lock, dataSize, blockSize, fileVersion, zeros);
                }
                factory->FreeBitfield(zeros);
                if (ready)
                    return new SplitPartialFile(data, meta, std::move(lock), dataSize, fileVersion);
                File::Close(meta);
            }
            File::Close(data);  // a failed attempt leaves nothing open
        }
        if (attempt + 1 < kOpenAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitsMs[attempt]));
    }
    return nullptr;  // the lock, when held, is released (and its file removed) here
}

SplitPartialFile::SplitPartialFile(File::StreamRecord* data, File::StreamRecord* meta,
                                   LockFile lock, int64_t dataSize, int32_t fileVersion)
    : PartialFileBase(dataSize, fileVersion), data_(data), meta_(meta) {
    lock_ = std::move(lock);
    IBitfieldFactory* factory = GetBitfieldFactory();
    const int32_t blocks = BlockCount();
    Bitfield* bits = nullptr;
    if (factory != nullptr) {
        bits = factory->OpenBitfield(meta_->path, blocks, fileVersion_,
                                     factory->CreateBitfield(blocks));
        if (bits == nullptr)
            bits = factory->CreateBitfield(blocks);
    }
    // Must come before ReadMeta, which reads straight into this bitfield. When the header is
    // refused, the bits stay as they are here.
    ReplaceBitfield(bits);
    ReadMeta();
    complete_ = IsRangePresent(0, dataSize_);
}

SplitPartialFile::~SplitPartialFile() {
    Close();
}

bool SplitPartialFile::ReadMeta() {
    uint8_t header[kMetaHeaderBytes];
    if (meta_ == nullptr || !ReadAll(meta_, header, 0, kMetaHeaderBytes) ||
        std::memcmp(header, kMetaMagic, sizeof kMetaMagic) != 0) {
        return false;
    }
    const uint64_t dataSize = uint64_t{Get32(header + 8)} | uint64_t{Get32(header + 12)} << 32;
    const int32_t fileVersion = static_cast<int32_t>(Get32(header + 16));
    const uint32_t blockSize = Get32(header + 20);
    // Bits of other data (another size, block size or version) are not this data's bits.
    if (dataSize != static_cast<uint64_t>(dataSize_) || fileVersion != fileVersion_ ||
        blockSize != static_cast<uint32_t>(blockSize_) || bitfield_ == nullptr ||
        StreamSize(meta_) != bitfield_->byte_count + kMetaHeaderBytes) {
        return false;
    }
    return ReadAll(meta_, bitfield_->bytes, kMetaHeaderBytes, bitfield_->byte_count);
}

bool SplitPartialFile::WriteMeta(File::StreamRecord* meta, LockFile* lock, int64_t dataSize,
                                 int32_t blockSize, int32_t fileVersion, const Bitfield* bitfield) {
    // A stale lock is taken over first, so a process that opened without the lock can start to
    // write bits once the holder is gone.
    if (lock->NotHeld() && lock->IsStale(kLockStaleSeconds))
        lock->Reacquire();
    if (lock->NotHeld())
        return true;  // the holder writes the meta file
    uint8_t header[kMetaHeaderBytes];
    std::memcpy(header, kMetaMagic, sizeof kMetaMagic);
    Put32(header + 8, static_cast<uint32_t>(dataSize));
    Put32(header + 12, static_cast<uint32_t>(static_cast<uint64_t>(dataSize) >> 32));
    Put32(header + 16, static_cast<uint32_t>(fileVersion));
    Put32(header + 20, static_cast<uint32_t>(blockSize));
    const int32_t bytes = bitfield != nullptr ? bitfield->byte_count : 0;
    bool ok = WriteAll(meta, header, 0, kMetaHeaderBytes);
    ok = ok && (bytes == 0 || WriteAll(meta, bitfield->bytes, kMetaHeaderBytes, bytes));
    // Cuts off what a longer, older meta file may have left behind the bits; otherwise the length
    // check in ReadMeta would refuse the file.
    ok = ok && File::SetSize(meta, int64_t{bytes} + kMetaHeaderBytes, 0);
    lock->Touch();
    return ok;
}

bool SplitPartialFile::Fetch(void* buffer, int64_t offset, int64_t length) {
    return data_ != nullptr && CanFetch(offset, length) && ReadAll(data_, buffer, offset, length);
}

bool SplitPartialFile::WriteBlocks(const void* buffer, int64_t offset, int64_t length) {
    // The data is written before any block is marked, so a failed write leaves the bits unchanged.
    if (data_ == nullptr || !IsWholeBlockRange(offset, length) ||
        !WriteAll(data_, buffer, offset, length)) {
        return false;
    }
    int32_t first = 0;
    int32_t last = 0;
    MarkBlocksWritten(offset, length, &first, &last);
    FlushBitfield();
    return true;
}

bool SplitPartialFile::FlushBitfield() {
    if (data_ == nullptr || meta_ == nullptr)
        return false;
    complete_ = IsRangePresent(0, dataSize_);
    // When the data cannot be flushed, the meta file keeps its older bits.
    if (!File::Flush(data_))
        return false;
    return WriteMeta(meta_, &lock_, dataSize_, blockSize_, fileVersion_, bitfield_);
}

bool SplitPartialFile::Close() {
    bool flushed = true;
    // A second call, such as the destructor's after an explicit Close, skips this part and returns
    // true. The flush comes before the lock is released, because WriteMeta writes only while it is
    // held.
    if (data_ != nullptr) {
        flushed = FlushBitfield();
        File::Close(meta_);
        meta_ = nullptr;
        File::Close(data_);
        data_ = nullptr;
    }
    ReplaceBitfield(nullptr);
    lock_.Release();
    return flushed;
}

bool SplitPartialFile::WriteRange(const void* buffer, int64_t offset, int64_t length) {
    // Written as a subtraction so that a huge offset plus length cannot overflow. With 40000
    // bytes, 200 at 39900 are refused, as 39900 > 39800.
    if (data_ == nullptr || offset < 0 || length < 0 || offset > dataSize_ - length ||
        !WriteAll(data_, buffer, offset, length)) {
        return false;
    }
    MarkRangeWritten(offset, length);
    return true;
}

bool SplitPartialFile::Matches(const char* path, int64_t dataSize, int32_t fileVersion) {
    return data_ != nullptr && MatchesData(data_->path, path, dataSize, fileVersion);
}

}  // namespace Corvalen::Storage
