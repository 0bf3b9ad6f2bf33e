/*
 * Stores data that arrives block by block in a file laid out as the data, one bit per block, and a
 * trailer with the sizes and version. Open takes the lock, and Validate then adopts a matching
 * file or lays out a new one through MakeBitfield and RebuildHeader. WriteBlocks puts bytes on
 * disk first, then marks them in memory and widens a dirty range, which FlushBitfield writes at
 * intervals and Close at the end. Bits go to disk only while LacksLock says no, whereas data
 * writes do not ask for the lock.
 */
#include "streaming/storage/partial_file.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/hash/md5.h"
#include "core/string/string_basics.h"
#include "core/time/time.h"
#include "streaming/storage/bitfield_factory.h"
#include "streaming/storage/stream_io.h"

namespace Corvalen::Storage {
namespace {

constexpr uint32_t kMagic = 0x33767470;  // "ptv3"
constexpr uint32_t kBitfieldWriteIntervalMs = 28000;
// One wait between each two attempts, hence one fewer than the attempts. Together they come to
// 55.6 seconds, for which Open can block its calling thread.
constexpr int kRetryWaitsMs[kOpenAttempts - 1] = {100,  500,  1000,  2000,  3000,
                                                  5000, 7000, 10000, 12000, 15000};
constexpr int32_t kPathCapacity = 1024;
// The most bits a bitfield record holds.
constexpr int64_t kMaxBlocks = std::numeric_limits<int32_t>::max() - 7;

uint32_t Read32(const uint8_t* bytes) {
    // Putting the value together byte by byte fixes the file's order as little-endian on every
    // host and lets the source be unaligned.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

uint64_t Read64(const uint8_t* bytes) {
    return uint64_t{Read32(bytes)} | uint64_t{Read32(bytes + 4)} << 32;
}

void Write32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Write64(uint8_t* bytes, uint64_t value) {
    Write32(bytes, static_cast<uint32_t>(value));
    Write32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t NowMs() {
    // The cut to 32 bits makes this clock wrap after about 49.7 days, so its values are to be
    // compared by unsigned subtraction, not by size.
    return static_cast<uint32_t>(Time::GetMilliseconds());
}

// The newest depth on the calling thread's error chain, -1 when it is empty.
int32_t ChainDepth() {
    Error::ErrorEntry* head = Error::GetErrorChain();
    return head != nullptr ? head->depth : -1;
}

// Whether an entry of the category was pushed since the chain had `depth`.
bool PushedSince(int32_t depth, int32_t category) {
    // The walk runs from the newest entry back and stops at the first one that was already there
    // at `depth`. A depth of -1, from an empty chain, lets it visit every entry.
    for (Error::ErrorEntry* entry = Error::GetErrorChain();
         entry != nullptr && entry->depth > depth; entry = entry->next) {
        if (entry->category == category)
            return true;
    }
    return false;
}

// The data size and the sizes that follow from it, checked: false when they cannot describe a
// file (a block size of 0, more blocks than a bitfield holds).
bool LayoutOf(uint64_t dataSize, uint32_t blockSize, int64_t* blocks, int64_t* bitfieldBytes) {
    // Holding the data size to half the 64-bit range leaves room for the rounding below and for
    // adding the bitfield and trailer sizes later without overflow.
    if (blockSize == 0 || dataSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2)
        return false;
    // Rounds up, so a short last block counts: 40000 bytes in blocks of 16384 make 3 blocks, whose
    // bits fit in 1 byte.
    const uint64_t count = (dataSize + blockSize - 1) / blockSize;
    if (count > static_cast<uint64_t>(kMaxBlocks))
        return false;
    *blocks = static_cast<int64_t>(count);
    *bitfieldBytes = BitfieldBytes(*blocks);
    return true;
}

}  // namespace

Trailer Trailer::Parse(const uint8_t* bytes) {
    // Takes whatever the bytes say and checks nothing; callers test the magic, block size and
    // version themselves. The fields take up 24 bytes, all of which must be readable.
    Trailer trailer;
    trailer.magic = Read32(bytes);
    trailer.version = Read32(bytes + 4);
    trailer.fileVersion = Read32(bytes + 8);
    trailer.dataSize = Read64(bytes + 12);
    trailer.blockSize = Read32(bytes + 20);
    return trailer;
}

void Trailer::Write(uint8_t* bytes) const {
    Write32(bytes, magic);
    Write32(bytes + 4, version);
    Write32(bytes + 8, fileVersion);
    Write64(bytes + 12, dataSize);
    Write32(bytes + 20, blockSize);
}

bool Trailer::IsValid() const {
    return blockSize != 0 && magic == kMagic && version == kTrailerVersion;
}

int64_t BitfieldBytes(int64_t blockCount) {
    // Rounds up to whole bytes: 8 blocks need 1 byte, 9 need 2, and 0 need none.
    return (blockCount + 7) / 8;
}

bool EnsureParentFolder(const char* path) {
    if (path == nullptr)
        return false;
    std::string folder = path;
    if (folder.size() > static_cast<size_t>(kPathCapacity))
        folder.resize(kPathCapacity);
    const size_t separator = folder.find_last_of("/\\");
    // A bare file name, like a file directly under the root further down, has no folder to create
    // and counts as success.
    if (separator == std::string::npos)
        return true;
    folder.resize(separator);
    if (folder.empty())
        return true;
    if (File::IsNativeDirectory(folder.c_str()))
        return true;
    if (File::CreateDirectoryEx(folder.c_str(), true, false))
        return true;
    // Creation may fail because another process made the folder in the meantime, so its existence
    // decides in the end.
    return File::NativeExists(folder.c_str());
}

bool ReadTrailer(File::StreamRecord* stream, Bitfield** bitfield, int32_t* blockSize,
                 int64_t* dataSize, int32_t* fileVersion) {
    // Cleared before any early return, so that after a failure the caller can pass the pointer on
    // for freeing without finding a leftover in it. Each of the output pointers may be null.
    if (bitfield != nullptr)
        *bitfield = nullptr;
    IBitfieldFactory* factory = GetBitfieldFactory();
    if (factory == nullptr || stream == nullptr)
        return false;
    const int64_t size = StreamSize(stream);
    if (size < kTrailerBytes)
        return false;
    uint8_t bytes[kTrailerBytes];
    if (!ReadAll(stream, bytes, size - kTrailerBytes, kTrailerBytes))
        return false;
    const Trailer trailer = Trailer::Parse(bytes);
    if (trailer.magic != kMagic || trailer.blockSize == 0)
        return false;
    // A trailer of another format version does not end the call here: its sizes and file version
    // are still handed out, with false as the answer, but its bits are not loaded.
    const bool ok = trailer.version == kTrailerVersion;
    int64_t blocks = 0;
    int64_t bitfieldBytes = 0;
    const bool described = LayoutOf(trailer.dataSize, trailer.blockSize, &blocks, &bitfieldBytes);
    // For 40000 bytes in blocks of 16384, the file must be exactly 40000 + 1 + kTrailerBytes long.
    // A caller that passes no bitfield pointer skips this length check.
    if (bitfield != nullptr && ok) {
        // The sizes must account for the whole file before anything is allocated for them.
        if (!described ||
            size != static_cast<int64_t>(trailer.dataSize) + bitfieldBytes + kTrailerBytes) {
            return false;
        }
        // The bits are read from the file into a private record first and then given to
        // OpenBitfield, whose result may be a different record. From that call on `bits` is no
        // longer used or freed here.
        Bitfield* bits = factory->CreateBitfield(static_cast<int32_t>(blocks));
        if (bits == nullptr ||
            !ReadAll(stream, bits->bytes, static_cast<int64_t>(trailer.dataSize), bitfieldBytes)) {
            factory->FreeBitfield(bits);
            return false;
        }
        *bitfield = factory->OpenBitfield(stream->path, static_cast<int32_t>(blocks),
                                          static_cast<int32_t>(trailer.fileVersion), bits);
        if (*bitfield == nullptr)
            return false;
    }
    if (!described && (blockSize != nullptr || dataSize != nullptr))
        return false;  // sizes no file can have are not handed out
    if (blockSize != nullptr)
        *blockSize = static_cast<int32_t>(std::min<uint32_t>(trailer.blockSize, INT32_MAX));
    if (dataSize != nullptr)
        *dataSize = static_cast<int64_t>(trailer.dataSize);
    if (fileVersion != nullptr)
        *fileVersion = static_cast<int32_t>(trailer.fileVersion);
    return ok;
}

bool HasTrailer(File::StreamRecord* stream) {
    const int64_t size = StreamSize(stream);
    // At least one byte must come before the trailer, whereas ReadTrailer also accepts a file that
    // is nothing but a trailer.
    if (size < kTrailerBytes + 1)
        return false;
    uint8_t bytes[kTrailerBytes];
    return ReadAll(stream, bytes, size - kTrailerBytes, kTrailerBytes) && Read32(bytes) == kMagic;
}

bool StreamTrailerMatches(File::StreamRecord* stream, int64_t dataSize, int32_t fileVersion) {
    const int64_t size = StreamSize(stream);
    if (size < kTrailerBytes + 1)
        return false;
    uint8_t bytes[kTrailerBytes];
    if (!ReadAll(stream, bytes, size - kTrailerBytes, kTrailerBytes))
        return false;
    const Trailer trailer = Trailer::Parse(bytes);
    // The file version must agree exactly, sign included, while Validate ignores the sign. The
    // trailer's own format version is not looked at.
    return trailer.magic == kMagic && trailer.dataSize == static_cast<uint64_t>(dataSize) &&
           trailer.fileVersion == static_cast<uint32_t>(fileVersion);
}

bool TailShowsAllBlocks(File::StreamRecord* stream, int64_t from, int64_t to) {
    const int64_t size = StreamSize(stream);
    // The range must lie within the file, be long enough for a trailer at its end and fit a 32-bit
    // length. An unknown size of -1 is turned down by the same test, since `to` then exceeds it.
    if (from < 0 || to - from < kTrailerBytes || to > size ||
        to - from > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
    if (!ReadAll(stream, bytes.data(), from, to - from))
        return false;
    const Trailer trailer = Trailer::Parse(bytes.data() + bytes.size() - kTrailerBytes);
    if (!trailer.IsValid())
        return false;
    if (trailer.dataSize == static_cast<uint64_t>(to))
        return true;
    if (trailer.dataSize > static_cast<uint64_t>(to))
        return false;
    // The data size is at most `to` by now, so neither the rounding nor the cast can overflow.
    const int64_t blocks =
        static_cast<int64_t>((trailer.dataSize + trailer.blockSize - 1) / trailer.blockSize);
    const int64_t wholeBytes = blocks / 8;
    const int64_t needed = wholeBytes + (blocks % 8 != 0 ? 1 : 0);
    const int64_t at = static_cast<int64_t>(bytes.size()) >= needed + 284 ? 260 : 0;
    if (at + needed > static_cast<int64_t>(bytes.size()) - kTrailerBytes)
        return false;  // the bits are not among the bytes read
    for (int64_t i = 0; i < wholeBytes; ++i) {
        if (bytes[static_cast<size_t>(at + i)] != 0xFF)
            return false;
    }
    if (blocks % 8 != 0) {
        // Only the low bits of the last byte belong to blocks: 11 blocks fill one byte and leave
        // 3, which gives the mask 0b111. The 5 bits above it are ignored.
        const uint8_t mask = static_cast<uint8_t>((1u << (blocks % 8)) - 1);
        if ((bytes[static_cast<size_t>(at + wholeBytes)] & mask) != mask)
            return false;
    }
    return true;
}

// Takes ownership of the stream, which the destructor closes. Starting the write clock at the
// current time makes the first bitfield interval run from here.
PartialFile::PartialFile(File::StreamRecord* stream, int64_t dataSize, int32_t fileVersion)
    : PartialFileBase(dataSize, fileVersion), stream_(stream), lastBitfieldWrite_(NowMs()) {
    File::InitPreallocateRequest(&request_);
}

PartialFile::~PartialFile() {
    // Close writes changed bits only for a file that was opened in full. One that failed
    // validation passes through it untouched, and its stream is closed just below.
    if (closeOnDestroy_) {
        Close();
        closeOnDestroy_ = false;
    }
    if (stream_ != nullptr) {
        File::Close(stream_);
        stream_ = nullptr;
    }
}

int64_t PartialFile::TargetSize() const {
    return dataSize_ + kTrailerBytes + BitfieldBytes(BlockCount());
}

PartialFile* PartialFile::Open(File::LayerRef* stack, const char* path, int64_t dataSize,
                               int32_t fileVersion, File::PreallocateRequest* request) {
    if (path == nullptr || dataSize < 0 || GetBitfieldFactory() == nullptr ||
        !EnsureParentFolder(path)) {
        return nullptr;
    }
    int64_t blocks = 0;
    int64_t bitfieldBytes = 0;
    // Called for its verdict alone, so that impossible sizes fail before a lock file or data file
    // is created. The negative sizes are already out, which makes the cast sound.
    if (!LayoutOf(static_cast<uint64_t>(dataSize), static_cast<uint32_t>(Storage::GetBlockSize()),
                  &blocks, &bitfieldBytes)) {
        return nullptr;
    }
    File::LayerRef native;
    if (stack == nullptr) {
        File::GetNativeStack(&native);
        stack = &native;
    }
    // Taken once, ahead of the loop, and handed in and out of each attempt's object. Releasing it
    // between attempts would let another process claim the file halfway through.
    LockFile lock(std::string(path) + ".lock");
    PartialFile* opened = nullptr;
    // A process without the lock can also gain from another try: once the holder has written a
    // matching trailer, Validate adopts the file without needing the lock.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (request != nullptr && request->result == File::PREALLOCATE_RESULT_CANCELED)
            break;
        File::StreamRecord* stream = nullptr;
        File::ClearFailure();
        const bool streamOpened = File::OpenOn(stack, path, kDataOpenMode, &stream);
        if (!streamOpened && File::IsOutOfSpace())
            break;  // no room on the volume for the file: another try cannot help
        if (streamOpened) {
            auto* file = new PartialFile(stream, dataSize, fileVersion);
            file->closeOnDestroy_ = true;
            if (request != nullptr)
                file->request_ = *request;
            file->request_.size = dataSize + kTrailerBytes;
            // The lock must be in place before Validate, which lays out a new file only when
            // LacksLock says no.
            file->lock_ = std::move(lock);
            // Remembered so that the check after a failure sees only what this attempt pushed, not
            // errors already on the thread's chain.
            const int32_t depth = ChainDepth();
            if (file->Validate()) {
                file->opened_ = true;
                opened = file;
                break;
            }
            // Copied back so that a cancellation noticed during preallocation reaches the check at
            // the top of the loop.
            if (request != nullptr)
                request->result = file->request_.result;
            lock = std::move(file->lock_);  // destroying the object keeps the lock file
            delete file;
            // RebuildHeader pushes this category for each failed write, which ends the retries.
            // When it finds the lock missing it returns before pushing, so that case by itself
            // leaves them running.
            if (PushedSince(depth, Error::CATEGORY_PARTIAL_FILE))
                break;  // the disk is full: another try cannot help
        }
        if (attempt + 1 < kOpenAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitsMs[attempt]));
    }
    // On failure `lock` still holds the lock, if it was had, and its destruction removes it.
    return opened;
}

PartialFile* PartialFile::Open(const char* path, int64_t dataSize, int32_t fileVersion,
                               File::PreallocateRequest* request) {
    return Open(nullptr, path, dataSize, fileVersion, request);
}

PartialFile* PartialFile::FromStream(File::StreamRecord* stream, bool asNewData, bool withLock) {
    if (stream == nullptr)
        return nullptr;
    const int64_t size = StreamSize(stream);
    // From here on the object owns the stream, so a null answer for a non-null stream means the
    // stream has been closed. The size and version are provisional: new data keeps them, and
    // existing data gets those of its trailer.
    auto* file = new PartialFile(stream, size < 0 ? 0 : size, 0);
    bool ok = size >= 0;
    if (ok && asNewData) {
        ok = file->MakeBitfield(0);
    } else if (ok) {
        Bitfield* bits = nullptr;
        int32_t blockSize = 0;
        int64_t dataSize = 0;
        int32_t version = 0;
        ok = ReadTrailer(stream, &bits, &blockSize, &dataSize, &version);
        if (ok) {
            file->dataSize_ = dataSize;
            file->blockSize_ = blockSize;
            file->fileVersion_ = version;
            file->ReplaceBitfield(bits);
            file->complete_ = file->AllBlocksPresent();
            // The baseline that Close compares with to tell whether any bit has changed since.
            file->digestAtOpen_ = file->BitfieldDigest();
            file->opened_ = true;
        }
    }
    if (ok && withLock)
        file->lock_ = LockFile(std::string(stream->path) + ".lock");
    if (!ok) {
        delete file;
        return nullptr;
    }
    return file;
}

std::array<uint8_t, 16> PartialFile::BitfieldDigest() const {
    std::array<uint8_t, 16> digest{};
    // Serves to detect change only. Without bits the digest stays all zero.
    if (bitfield_ != nullptr && bitfield_->bytes != nullptr)
        Hash::MD5Buffer(digest.data(), bitfield_->bytes, bitfield_->byte_count);
    return digest;
}

bool PartialFile::MakeBitfield(uint8_t fill) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    if (factory == nullptr)
        return false;
    const int32_t blocks = BlockCount();
    Bitfield* bits = factory->CreateBitfield(blocks);
    if (bits == nullptr)
        return false;
    // Filling by whole bytes also sets the unused bits of the last one: 3 blocks make 1 byte of
    // 0xFF, with 5 bits that belong to no block.
    if (fill != 0 && bits->byte_count > 0)
        std::memset(bits->bytes, fill, static_cast<size_t>(bits->byte_count));
    bits = factory->OpenBitfield(stream_->path, blocks, fileVersion_, bits);
    if (bits == nullptr) {
        // No shared bits to be had: this process keeps its own.
        bits = factory->CreateBitfield(blocks);
        // The first record was given to OpenBitfield and cannot be used again, so this is a fresh
        // one and needs the fill once more.
        if (bits == nullptr)
            return false;
        if (fill != 0 && bits->byte_count > 0)
            std::memset(bits->bytes, fill, static_cast<size_t>(bits->byte_count));
    }
    ReplaceBitfield(bits);
    return true;
}

// Decides by the file's length and trailer among three cases: bare complete data, a matching
// partial file, or anything else, which is laid out anew with no block present. It works once per
// object and refuses a file already opened.
bool PartialFile::Validate() {
    if (opened_)
        return false;
    const int64_t size = StreamSize(stream_);
    if (size < 0)
        return false;
    // With 40000 bytes expected, a file of exactly 40000 has no room for bits or trailer and is
    // taken as finished. RebuildHeader then appends both.
    if (size == dataSize_) {
        // Complete data without a trailer.
        if (!MakeBitfield(0xFF))
            return false;
        complete_ = true;
        completeAtOpen_ = true;
        return RebuildHeader();
    }
    Bitfield* bits = nullptr;
    int32_t blockSize = 0;
    int64_t dataSize = 0;
    int32_t version = 0;
    // Versions match by absolute value, so 7 and -7 count as the same. Widening first matters
    // because the smallest 32-bit value has no positive 32-bit counterpart.
    if (ReadTrailer(stream_, &bits, &blockSize, &dataSize, &version) && dataSize == dataSize_ &&
        std::abs(static_cast<int64_t>(version)) == std::abs(static_cast<int64_t>(fileVersion_))) {
        ReplaceBitfield(bits);
        blockSize_ = blockSize;
        digestAtOpen_ = BitfieldDigest();
        complete_ = AllBlocksPresent();
        completeAtOpen_ = complete_;
        return true;
    }
    // ReadTrailer may have succeeded for data of another size or version, and the bits it loaded
    // are then still ours to free.
    FreeBitfieldRecord(bits);
    if (!MakeBitfield(0))
        return false;
    complete_ = false;
    completeAtOpen_ = false;
    // The file itself is left alone without the lock; so far only the bits in memory were
    // replaced.
    if (LacksLock())
        return false;
    // Set only now because it depends on the block count: data, bits and trailer all have to fit
    // in the space reserved.
    request_.size = TargetSize();
    const uint32_t mode = stream_->mode;
    if ((mode & File::FILE_MODE_PREALLOCATE_FAST) != 0 && File::PreallocateFast(stream_, &request_))
        return RebuildHeader();
    // The slow way is the fallback when the fast one is not allowed by the stream's mode or fails.
    // If the mode permits neither, the file is not laid out and validation fails.
    if ((mode & File::FILE_MODE_PREALLOCATE_SLOW) == 0 ||
        !File::PreallocateSlow(stream_, &request_))
        return false;
    return RebuildHeader();
}

bool PartialFile::RebuildHeader() {
    if (LacksLock())
        return false;
    const int64_t target = TargetSize();
    bool ok = true;
    const int64_t size = StreamSize(stream_);
    // Works both ways: bare data grows to make room for bits and trailer, and a longer file is cut
    // to the target.
    if (size < 0 || (size != target && !File::SetSize(stream_, target, 0)))
        ok = false;
    // Data of size 0 has no blocks and therefore no bits to write, only a trailer.
    if (ok && BlockCount() > 0)
        ok = WriteBitfieldRange(0, BlockCount() - 1);
    if (ok) {
        // Written only after the bits went through, so a failed bit write leaves no new trailer
        // vouching for them.
        ok = WriteTrailer(false);
        File::Flush(stream_);
        if (ok)
            return true;
    } else {
        File::Flush(stream_);
    }
    if (Error::GetLastError() == Error::ERROR_NO_SPACE) {
        Error::Push(Error::ERROR_NO_SPACE,
                    "Failed to create data archive - Insufficient disk space",
                    Error::CATEGORY_PARTIAL_FILE);
    }
    Error::Push(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                Error::CATEGORY_PARTIAL_FILE);
    return false;
}

bool PartialFile::TrimMissingRanges() {
    File::FileInfo info{};
    if (stream_ == nullptr || !File::GetFileInfo(stream_, &info))
        return false;
    if (info.size > 0 && info.size2 < info.size)
        return false;  // already holds less than its length
    char workingDirectory[kPathCapacity];
    if (!File::GetWorkingDirectory(workingDirectory, sizeof workingDirectory))
        return false;
    workingDirectory[std::min<size_t>(3, String::Length(workingDirectory))] = '\0';
    if (!File::SupportsSparseFiles(workingDirectory))
        return false;
    File::SetSparse(stream_, false);
    int64_t position = 0;
    int64_t remaining = dataSize_;
    while (remaining > 0) {
        MissingRun run;
        if (FirstMissingRun(position, remaining, &run))
            break;  // the last run reaches the data's end
        File::ZeroRange(stream_, run.offset, run.length);
        // A run that stops before the data's end is followed by a block that is present, so the
        // search goes on behind that block. A run at 16384 of length 16384, with blocks of the
        // same size, continues at 49152. Past a short last block `remaining` turns negative, which
        // ends the loop too.
        position = run.offset + run.length + blockSize_;
        remaining = dataSize_ - position;
    }
    return true;
}

bool PartialFile::WriteTrailer(bool flush) {
    Trailer trailer;
    trailer.magic = kMagic;
    trailer.version = kTrailerVersion;
    trailer.fileVersion = static_cast<uint32_t>(fileVersion_);
    trailer.dataSize = static_cast<uint64_t>(dataSize_);
    trailer.blockSize = static_cast<uint32_t>(blockSize_);
    uint8_t bytes[kTrailerBytes];
    trailer.Write(bytes);
    const bool written =
        WriteAll(stream_, bytes, dataSize_ + BitfieldBytes(BlockCount()), kTrailerBytes);
    if (flush)
        File::Flush(stream_);
    return written;
}

bool PartialFile::WriteBitfieldRange(int32_t firstBlock, int32_t lastBlock) {
    // A process without the lock tries to take over when the holder has stopped touching its file.
    if (LacksLock() && lock_.IsStale(kLockStaleSeconds))
        lock_.Reacquire();
    if (LacksLock())
        return true;  // the holder writes the bits
    const int32_t blocks = BlockCount();
    firstBlock = std::max(firstBlock, 0);
    // With no blocks this becomes -1, and the test below then leaves with nothing to write.
    lastBlock = std::min(lastBlock, blocks - 1);
    if (bitfield_ == nullptr || firstBlock > lastBlock)
        return true;
    // Whole bytes are written: blocks 3 to 17 lie in bytes 0 to 2, so 3 bytes go out. Neighbouring
    // blocks in those bytes are written with their current bits.
    const int32_t firstByte = firstBlock / 8;
    const int32_t lastByte = lastBlock / 8;
    const bool written = WriteAll(stream_, bitfield_->bytes + firstByte, dataSize_ + firstByte,
                                  lastByte - firstByte + 1);
    // Renewing the time on each write keeps waiting processes from finding the lock stale.
    lock_.Touch();
    return written;
}

bool PartialFile::Fetch(void* buffer, int64_t offset, int64_t length) {
    return stream_ != nullptr && CanFetch(offset, length) &&
           ReadAll(stream_, buffer, offset, length);
}

bool PartialFile::WriteBlocks(const void* buffer, int64_t offset, int64_t length) {
    // The data goes to disk before its blocks are marked. In the other order a failed write would
    // leave blocks marked present whose bytes never arrived.
    if (stream_ == nullptr || !IsWholeBlockRange(offset, length) ||
        !WriteAll(stream_, buffer, offset, length)) {
        return false;
    }
    int32_t first = 0;
    int32_t last = 0;
    MarkBlocksWritten(offset, length, &first, &last);
    WidenDirtyRange(first, last);
    // The unsigned difference holds across the clock's wrap: from 4294967290 to 10 it is 16. The
    // offset adds up to 4095 ms to the interval. A failed flush does not fail this call, since the
    // data is written and the dirty range stays for a later try.
    if (NowMs() - lastBitfieldWrite_ >= kBitfieldWriteIntervalMs + offset % 4096)
        FlushBitfield();
    return true;
}

bool PartialFile::FlushBitfield() {
    // A negative bound means that nothing is waiting to be written.
    if (dirtyFirst_ < 0 || dirtyLast_ < 0)
        return true;
    if (!WriteBitfieldRange(dirtyFirst_, dirtyLast_))
        return false;
    // Cleared only after success, so a failed write keeps the range for the next flush.
    dirtyFirst_ = -1;
    dirtyLast_ = -1;
    lastBitfieldWrite_ = NowMs();
    return true;
}

bool PartialFile::Close() {
    if (!opened_)
        return true;
    bool flushed = true;
    // The digest decides rather than the dirty range, because WriteRange does not widen that range
    // itself. Any difference sends out all the bits, and it has to happen before the stream is
    // closed.
    if (BitfieldDigest() != digestAtOpen_) {
        WidenDirtyRange(0, BlockCount() - 1);
        flushed = FlushBitfield();
    }
    File::Close(stream_);
    stream_ = nullptr;
    opened_ = false;
    return flushed;
}

bool PartialFile::WriteRange(const void* buffer, int64_t offset, int64_t length) {
    // Comparing with dataSize_ - length avoids the overflow that offset + length could cause. With
    // 40000 bytes of data and a length of 100, the last offset accepted is 39900; a length above
    // 40000 makes the limit negative and refuses every offset.
    if (stream_ == nullptr || offset < 0 || length < 0 || offset > dataSize_ - length ||
        !WriteAll(stream_, buffer, offset, length)) {
        return false;
    }
    MarkRangeWritten(offset, length);
    return true;
}

bool PartialFile::Matches(const char* path, int64_t dataSize, int32_t fileVersion) {
    return stream_ != nullptr && MatchesData(stream_->path, path, dataSize, fileVersion);
}

void PartialFile::WidenDirtyRange(int32_t firstBlock, int32_t lastBlock) {
    // One range covers everything dirty: 3 to 5 widened by 9 to 9 becomes 3 to 9. The clean blocks
    // between are merely written again with their current bits.
    if (dirtyFirst_ < 0 || dirtyFirst_ > firstBlock)
        dirtyFirst_ = firstBlock;
    if (dirtyLast_ < 0 || dirtyLast_ < lastBlock)
        dirtyLast_ = lastBlock;
}

void PartialFile::MarkAllPresent() {
    const int32_t blocks = BlockCount();
    if (bitfield_ == nullptr) {
        MakeBitfield(0xFF);
    } else {
        for (int32_t block = 0; block < blocks; ++block)
            SetBlockBit(block);
        // With no blocks this sets the last bound to -1, which FlushBitfield takes as nothing to
        // do.
        WidenDirtyRange(0, blocks - 1);
    }
    complete_ = true;
    completeAtOpen_ = true;
}

bool PartialFile::ResetBitfield(bool allPresent) {
    // Replaces the bits in memory only; the ones on disk stay as they are until a later write.
    if (StreamSize(stream_) < 0 || !MakeBitfield(allPresent ? 0xFF : 0))
        return false;
    complete_ = allPresent;
    completeAtOpen_ = allPresent;
    return true;
}

void PartialFile::SetPreallocation(const File::PreallocateRequest* request) {
    if (request != nullptr)
        request_ = *request;
    // Comes after the copy, so the size in the caller's request never counts.
    request_.size = TargetSize();
}

bool PartialFile::Preallocate(File::StreamRecord* stream, File::PreallocateRequest* request) {
    // Each method needs its flag in the stream's mode, and the slow one runs only when the fast
    // one is not allowed or fails. Both pointers are used without a null check.
    if ((stream->mode & File::FILE_MODE_PREALLOCATE_FAST) != 0 &&
        File::PreallocateFast(stream, request)) {
        return true;
    }
    return (stream->mode & File::FILE_MODE_PREALLOCATE_SLOW) != 0 &&
           File::PreallocateSlow(stream, request);
}

}  // namespace Corvalen::Storage
