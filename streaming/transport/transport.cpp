/*
 * Fetches a byte range of a file from a local path or from servers, and in the split layout
 * verifies it block by block. FetchRange picks the handler by scheme; DownloadURL turns the range
 * into parts, runs them one after another through a single TransportHttpCallback, and retries each
 * on its own. Split data gathers in a per-thread buffer, where BlockWalk checks the digests and
 * then copies out the bytes asked for. The callback is reused, so SetOutput and StartPart must
 * come before each transfer, and its results are read only after completion.
 */
#include "streaming/transport/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/format/printf.h"
#include "core/hash/md5.h"
#include "core/hash/tables.h"
#include "core/string/string_util.h"
#include "streaming/url/multi_server.h"

namespace Corvalen::Streaming {
namespace {

// Read by FetchRange alone, on entry: a transfer already under way goes on, and a direct call to
// DownloadURL does not look at it.
std::atomic<bool> g_downloadsDisabled{false};

// The two plain values can be read separately, but the cookie's name and value must match each
// other, so the pair shares a lock.
struct Settings {
    std::atomic<int32_t> timeoutMs{Transport::kDefaultTimeoutMs};
    std::atomic<bool> synchronous{false};
    std::mutex cookieLock;
    std::string cookieName;   // under cookieLock
    std::string cookieValue;  // under cookieLock
};

Settings& TheSettings() {
    // Never deleted, so threads still transferring while statics are destroyed can go on using it.
    static Settings* settings = new Settings();  // lives until exit
    return *settings;
}

constexpr auto kRetryPause = std::chrono::milliseconds(10);

// Chooses the text of the error report. With no parts to fetch, kNoFailure is passed and gives
// "Unknown error".
enum FailureKind {
    kNoFailure = 0,
    kNotStarted = 1,
    kWrongSize = 2,
    kNotComplete = 3,
    kBadDigest = 4,
};

// One part file's share of the stored range.
struct Part {
    std::string name;
    int64_t first = 0;     // within the part file
    int64_t last = 0;      // within the part file
    int64_t storedAt = 0;  // where its bytes go in the stored-range buffer
    int64_t Length() const { return last - first + 1; }
};

// The blocks of a stored range: each holds up to M data bytes followed by its digest; only the
// last one may be shorter.
class BlockWalk {
public:
    // step_ is a full block as stored: with 100 data bytes per block it is 132.
    BlockWalk(const uint8_t* stored, int64_t size, int32_t md5Size)
        : stored_(stored), size_(size), step_(int64_t{md5Size} + Transport::kDigestChars) {}

    // Checks every block that lies whole within the first `available` bytes and was not checked
    // yet. False at the first bad block; the checked mark then stays where it was.
    bool CheckUpTo(int64_t available) {
        int64_t at = checked_;
        while (at < available) {
            const int64_t end = std::min(at + step_, size_);
            // A block may continue in the next part; it is left for the call made after that part
            // has arrived.
            if (end > available)
                break;
            const int64_t dataLength = end - at - Transport::kDigestChars;
            // Only the last block can be this short, when the stored range ends within 32 bytes of
            // the block's start.
            if (dataLength <= 0)
                return false;  // a digest with no data before it
            uint8_t digest[Hash::kMD5DigestSize];
            Hash::MD5Buffer(digest, stored_ + at, static_cast<int32_t>(dataLength));
            const uint8_t* hex = stored_ + at + dataLength;
            // The stored digest is text, two hexadecimal characters for each of the 16 binary
            // bytes, so each pair is turned into a number before comparing.
            for (int i = 0; i < Hash::kMD5DigestSize; ++i) {
                const int value = Hash::HexDigitValue(static_cast<char>(hex[2 * i])) * 16 +
                                  Hash::HexDigitValue(static_cast<char>(hex[2 * i + 1]));
                if (value != digest[i])
                    return false;
            }
            at = end;
        }
        // Moved only when all the blocks looked at were good, so after a retry the same blocks are
        // checked again on the new bytes.
        checked_ = at;
        return true;
    }
    bool AllChecked() const { return checked_ == size_; }

    // Copies data bytes [skip, skip + length) of the range's blocks to `destination`.
    void CopyData(int64_t skip, int64_t length, uint8_t* destination) const {
        // Positions here count data bytes without digests, while `at` counts stored bytes. With
        // blocks of 100, skip 50 and length 100, the first block gives its bytes 50 to 99 from
        // stored offset 50, and the second its bytes 0 to 49 from stored offset 132.
        int64_t dataAt = 0;  // data offset of the block at `at`
        int64_t copied = 0;
        for (int64_t at = 0; at < size_ && copied < length; at += step_) {
            const int64_t dataLength = std::min(at + step_, size_) - at - Transport::kDigestChars;
            const int64_t from = std::max<int64_t>(skip + copied, dataAt);
            const int64_t to = std::min(skip + length, dataAt + dataLength);
            if (to > from) {
                std::memcpy(destination + copied, stored_ + at + (from - dataAt),
                            static_cast<size_t>(to - from));
                copied += to - from;
            }
            dataAt += dataLength;
        }
    }

private:
    const uint8_t* stored_;
    int64_t size_;
    int64_t step_;
    int64_t checked_ = 0;
};

// The thread's stored-range buffer, kept for its next transfer.
std::vector<uint8_t>& StoredBuffer() {
    // Grows to the largest range the thread has fetched and keeps old bytes, so only the part
    // filled by the current transfer has meaning.
    thread_local std::vector<uint8_t> buffer;
    return buffer;
}

void ReportFailure(const Transport::TransferContext& context, const char* reason,
                   const Transport::TransportHttpCallback& callback) {
    char message[String::kPrintfCapacity];
    String::Printf(message, "%s - %s (%d)", reason, context.url.c_str(), callback.status());
    Error::Push(callback.result(), message, Error::CATEGORY_URL);
}

const char* FailureText(FailureKind kind, int32_t result) {
    switch (kind) {
        case kNotStarted:
            return "DownloadURL failed with no error";
        case kWrongSize:
            return "Downloaded smaller than expected";
        // Only this kind looks at the download result; the other texts are fixed.
        case kNotComplete:
            if (result == URL::DOWNLOAD_TIMED_OUT)
                return "DownloadURL failed - Timed out";
            if (result == URL::DOWNLOAD_NOT_FOUND)
                return "DownloadURL failed - File not found";
            return "DownloadURL failed";
        case kBadDigest:
            return "MD5 check failed";
        default:
            return "Unknown error";
    }
}

}  // namespace

void DisableDownloads() {
    g_downloadsDisabled.store(true);
}

void EnableDownloads() {
    g_downloadsDisabled.store(false);
}

bool AreDownloadsDisabled() {
    return g_downloadsDisabled.load();
}

namespace Transport {

void SetTimeout(int32_t milliseconds) {
    TheSettings().timeoutMs.store(milliseconds);
}

void SetSynchronous(bool synchronous) {
    TheSettings().synchronous.store(synchronous);
}

void SetCookie(const char* name, const char* value) {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> hold(settings.cookieLock);
    if (name != nullptr)
        settings.cookieName = name;
    if (value != nullptr)
        settings.cookieValue = value;
}

// The time-out and the mode are fixed here for the whole DownloadURL call, whereas StartPart reads
// the cookie settings again on each try.
TransportHttpCallback::TransportHttpCallback()
    : timeoutMs_(TheSettings().timeoutMs.load()), synchronous_(TheSettings().synchronous.load()) {
    Lock::CreateEvent(&completion_);
}

TransportHttpCallback::~TransportHttpCallback() {
    Lock::DestroyEvent(&completion_);
}

void TransportHttpCallback::SetOutput(uint8_t* output, int64_t capacity) {
    output_ = output;
    capacity_ = capacity;
}

void TransportHttpCallback::StartPart(int64_t first, int64_t last) {
    // These must be cleared for a retry: a leftover count would place the new body behind the old
    // one, and a leftover overflow flag would cancel the request at once.
    received_ = 0;
    overflow_ = false;
    completed_ = false;
    SetRange(first, last);
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> hold(settings.cookieLock);
    // The strings are copied into the callback, so the pointers GetCookie hands out do not depend
    // on the shared settings once the lock is released.
    if (!settings.cookieName.empty() && !settings.cookieValue.empty())
        SetCookie(settings.cookieName, settings.cookieValue);
}

void TransportHttpCallback::WaitForCompletion() {
    Lock::WaitEvent(&completion_);
}

void TransportHttpCallback::Wait() {
    WaitForCompletion();
}

URL::Cookie TransportHttpCallback::GetCookie() {
    if (cookieName_.empty() || cookieValue_.empty())
        return URL::Cookie{};
    return URL::Cookie{cookieName_.c_str(), cookieValue_.c_str()};
}

bool TransportHttpCallback::OnData(const uint8_t* bytes, int32_t length) {
    // Bounded by the capacity as well, so a range longer than the output cannot write past it.
    const int64_t rangeLength = std::min(last_ - first_ + 1, capacity_);
    // The range is already full, so a further call marks the overflow even when it brings no
    // bytes.
    if (received_ > last_ - first_)
        overflow_ = true;
    if (length > 0) {
        // For a range of 100 bytes with 60 received, a chunk of 50 gives 40 to the output, and the
        // 10 left over set the overflow flag.
        const int64_t take =
            std::max<int64_t>(0, std::min<int64_t>(length, rangeLength - received_));
        if (take > 0) {
            std::memcpy(output_ + received_, bytes, static_cast<size_t>(take));
            received_ += take;
        }
        if (take < length)
            overflow_ = true;
    }
    return true;
}

void TransportHttpCallback::OnComplete(URL::DownloadResult result) {
    result_ = result;
    // Any result outside these bounds leaves completed_ false, as StartPart set it. A cancelled
    // transfer counts as complete here, and DownloadURL's length check then decides whether it
    // brought enough.
    if (result >= 0 && result <= 12)
        completed_ = result == URL::DOWNLOAD_OK || result == URL::DOWNLOAD_CANCELLED;
    // Must come last: the waiting thread reads the result and the completion flag as soon as it
    // wakes.
    Lock::SignalEvent(&completion_);
}

void TransportHttpCallback::SetRange(int64_t first, int64_t last) {
    first_ = first;
    last_ = last;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value) {
    cookieName_ = name;
    cookieValue_ = value;
}

// With blocks of 100 in a file of 1000, data bytes 150 to 249 become stored bytes 132 to 395:
// block 1 starts after one digest (100 + 32), block 2 ends after three (299 + 96), and the answer
// is 50. The caller must pass a range inside the file and md5Size above zero.
int64_t StoredRange(int64_t* first, int64_t* last, int32_t md5Size, int64_t fileSize) {
    const int64_t a = *first;
    const int64_t end = *last;  // last data byte asked for
    const int64_t m = md5Size;
    const int64_t v = a % m;
    const int64_t lastBlock = end / m;
    // The file's last block may be short: in a file of 250 bytes it ends at data byte 249, not
    // 299, and its digest follows directly.
    const int64_t lastData = std::min((lastBlock + 1) * m - 1, fileSize - 1);
    *first = a - v + (a / m) * kDigestChars;
    *last = lastData + (lastBlock + 1) * kDigestChars;
    return v;
}

bool FetchRange(const TransferContext& context, void* destination, int64_t fileSize, int64_t offset,
                int64_t length) {
    if (AreDownloadsDisabled())
        return false;
    if (String::CompareNoCaseN(context.url.c_str(), "file://", 7) == 0)
        return CopyFileURL(context, destination, fileSize, offset, length);
    if (String::CompareNoCaseN(context.url.c_str(), "http://", 7) == 0)
        return DownloadURL(context, destination, fileSize, offset, length);
    return false;
}

bool CopyFileURL(const TransferContext& context, void* destination, int64_t /*fileSize*/,
                 int64_t offset, int64_t length) {
    if (context.url.size() < 7 || length < 0 || length > std::numeric_limits<int32_t>::max())
        return false;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(context.url.c_str() + 7, File::FILE_MODE_OPEN_READ_SHARED, &stream))
        return false;
    int32_t count = static_cast<int32_t>(length);
    // A short read, such as one that meets the end of the file, counts as a failure. The stream is
    // closed either way.
    const bool read = File::ReadAt(stream, destination, offset, &count, 0) && count == length;
    File::Close(stream);
    return read;
}

bool DownloadURL(const TransferContext& context, void* destination, int64_t fileSize,
                 int64_t offset, int64_t length) {
    TransportHttpCallback callback;
    // An empty range succeeds without a request, whatever the offset.
    if (length == 0)
        return true;
    const Manifests::TransportItem* layout = context.transportItem;
    // Written as a subtraction so that a huge offset plus length cannot overflow.
    const bool validRange = offset >= 0 && length > 0 && offset <= fileSize - length;

    // The parts, and where their bytes go.
    std::vector<Part> parts;
    uint8_t* stored = nullptr;
    int64_t storedSize = 0;
    int64_t skip = 0;  // data bytes before the range in the stored range's first block
    if (!validRange) {
        // no parts
    } else if (layout == nullptr) {
        // A plain file goes straight into the caller's memory, so a failed call may leave part of
        // it overwritten. In the split layout the destination is untouched until every block has
        // passed.
        parts.push_back(Part{context.path, offset, offset + length - 1, 0});
        stored = static_cast<uint8_t*>(destination);
        storedSize = length;
    } else if (layout->md5Size > 0 && layout->splitSize > 0) {
        int64_t first = offset;
        int64_t last = offset + length - 1;
        skip = StoredRange(&first, &last, layout->md5Size, fileSize);
        // A part's size as stored, digests included. With a split size of 200 and blocks of 100 it
        // is 200 + 2 * 32 = 264.
        const int64_t perPart = int64_t{layout->splitSize} +
                                int64_t{layout->splitSize / layout->md5Size} * kDigestChars;
        // Stored bytes 132 to 395 with 264 per part touch parts 0 and 1: part 0 gives its bytes
        // 132 to 263, stored at 0, and part 1 its bytes 0 to 131, stored at 132.
        for (int64_t k = first / perPart; k <= last / perPart; ++k) {
            const int64_t partStart = k * perPart;
            Part part;
            part.name = context.path + "." + std::to_string(k);
            part.first = std::max(first, partStart) - partStart;
            part.last = std::min(last, partStart + perPart - 1) - partStart;
            part.storedAt = partStart + part.first - first;
            parts.push_back(std::move(part));
        }
        storedSize = last - first + 1;
        std::vector<uint8_t>& buffer = StoredBuffer();
        if (buffer.size() < static_cast<size_t>(storedSize))
            buffer.resize(static_cast<size_t>(storedSize));
        stored = buffer.data();
    }
    // Reached for a range outside the file and for a layout whose block or split size is not
    // positive.
    if (parts.empty()) {
        ReportFailure(context, FailureText(kNoFailure, 0), callback);
        return false;
    }

    // Without a layout the walk is never used; the 1 only fills the argument.
    BlockWalk blocks(stored, storedSize, layout != nullptr ? layout->md5Size : 1);
    FailureKind lastFailure = kNoFailure;
    bool everyPart = true;
    const int32_t attempts = std::max(context.attempts, 1);
    for (const Part& part : parts) {
        callback.SetOutput(stored + part.storedAt, part.Length());
        FailureKind failure = kNoFailure;
        // The pause follows tries that did not start or did not complete; a wrong size or a bad
        // digest is tried again at once.
        for (int32_t attempt = 0; attempt < attempts; ++attempt) {
            callback.StartPart(part.first, part.last);
            if (!Transport::DownloadFromServers(context.servers, part.name.c_str(), &callback,
                                                kServerWaitMs)) {
                std::this_thread::sleep_for(kRetryPause);
                failure = kNotStarted;
                continue;
            }
            if (!callback.IsSynchronous())
                callback.WaitForCompletion();
            // The order matters: the digests are read only once the part has completed at its full
            // length, or they would be computed over bytes left from earlier use of the buffer.
            if (!callback.completed()) {
                std::this_thread::sleep_for(kRetryPause);
                failure = kNotComplete;
            } else if (callback.received() != part.Length()) {
                failure = kWrongSize;
            } else if (layout != nullptr && everyPart &&
                       !blocks.CheckUpTo(part.storedAt + part.Length())) {
                // (After a failed part the blocks that reach into it cannot be checked.)
                failure = kBadDigest;
            } else {
                failure = kNoFailure;
                break;
            }
        }
        if (failure != kNoFailure) {
            // The later parts are still fetched; the call fails all the same.
            everyPart = false;
            lastFailure = failure;
        }
    }
    // CheckUpTo also returns true when it stops before an unfinished block, so the mark must be
    // seen to have reached the end.
    if (everyPart && layout != nullptr && !blocks.AllChecked()) {
        everyPart = false;
        lastFailure = kBadDigest;
    }
    if (!everyPart) {
        ReportFailure(context, FailureText(lastFailure, callback.result()), callback);
        return false;
    }
    // The skip leaves out the data bytes that were fetched only because digests cover whole
    // blocks.
    if (layout != nullptr)
        blocks.CopyData(skip, length, static_cast<uint8_t*>(destination));
    return true;
}

}  // namespace Transport
}  // namespace Corvalen::Streaming
