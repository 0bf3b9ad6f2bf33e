/*
 * Moves whole byte ranges by repeating positioned file calls, each pass advancing by the count the
 * call reports, so a short transfer is continued.
 */
#include "streaming/storage/stream_io.h"

#include <algorithm>

#include "core/file/file_api.h"

namespace Corvalen::Storage {
namespace {

// 1 GiB fits the 32-bit count; a 2.5 GiB range asks for 1, 1 and 0.5 GiB.
constexpr int64_t kPiece = int64_t{1} << 30;

}  // namespace

bool ReadAll(File::StreamRecord* stream, void* buffer, int64_t offset, int64_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        int32_t count = static_cast<int32_t>(std::min(length, kPiece));
        // Without the count test, a read that succeeds with zero bytes would loop forever.
        if (!File::ReadAt(stream, bytes, offset, &count, 0) || count <= 0)
            return false;
        bytes += count;
        offset += count;
        length -= count;
    }
    return length == 0;
}

bool WriteAll(File::StreamRecord* stream, const void* buffer, int64_t offset, int64_t length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        int32_t count = static_cast<int32_t>(std::min(length, kPiece));
        if (!File::WriteAt(stream, bytes, offset, &count, 0) || count <= 0)
            return false;
        bytes += count;
        offset += count;
        length -= count;
    }
    // A zero length succeeds without a call; a negative one skips the loop and fails.
    return length == 0;
}

int64_t StreamSize(File::StreamRecord* stream) {
    File::FileInfo info{};
    return stream != nullptr && File::GetFileInfo(stream, &info) ? info.size : -1;
}

}  // namespace Corvalen::Storage
