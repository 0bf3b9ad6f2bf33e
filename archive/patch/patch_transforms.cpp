/*
 * Makes target bytes from source bytes, by BSDIFF40 differences, plain or packed in runs, or by a
 * straight copy. ApplyTransform chooses by the type in a chunk's head, ApplyLegacyPayload by a
 * flag byte in the old header; for differences both end in ApplyBsDiff, with UnpackPatchBuffer
 * before it when the data is packed. The target is written step by step, so after a false result
 * it may hold part of the output.
 */
#include "archive/patch/patch_transforms.h"

#include <algorithm>
#include <cstring>

#include "core/error/error.h"
#include "core/format/printf.h"
#include "core/memory/memory.h"

namespace Corvalen::Patch {
namespace {

constexpr int32_t kFileInvalid = 1006;
constexpr char kDifferenceMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// Adds the source bytes under [0, count) of the target, at old position `oldPosition`, where
// they exist.
void AddSource(uint8_t* target, int64_t count, const uint8_t* source, uint32_t sourceLength,
               int64_t oldPosition) {
    // Clips the range at both ends. For old position -2, count 4 and 8 source bytes, `first` is 2
    // and `last` is 4, so target[2] gets source[0]. At old position 102 with count 2, `last` is
    // -94 and the loop does not run.
    const int64_t first = std::max<int64_t>(0, -oldPosition);
    const int64_t last = std::min<int64_t>(count, static_cast<int64_t>(sourceLength) - oldPosition);
    for (int64_t i = first; i < last; ++i)
        target[i] = static_cast<uint8_t>(target[i] + source[oldPosition + i]);
}

}  // namespace

// Bit 31 is the sign and the other bits the magnitude, unlike two's complement: 0x80000005 is -5
// and 0x80000000 is 0.
int64_t ReadSignMagnitude32(const uint8_t* bytes) {
    const uint32_t word = LoadLE32(bytes);
    const int64_t magnitude = word & 0x7FFFFFFF;
    return (word & 0x80000000u) ? -magnitude : magnitude;
}

bool ApplyBsDiff(const uint8_t* difference, uint64_t size, uint8_t* target, uint32_t targetLength,
                 const uint8_t* source, uint32_t sourceLength) {
    if (difference == nullptr || size < kDifferenceHeaderSize ||
        std::memcmp(difference, kDifferenceMagic, sizeof kDifferenceMagic) != 0)
        return false;
    const int64_t controlLength = ReadSignMagnitude32(difference + 8);
    const int64_t differenceLength = ReadSignMagnitude32(difference + 16);
    const int64_t newSize = ReadSignMagnitude32(difference + 24);
    // Negative lengths have to be turned away before the casts to unsigned below, which would make
    // them huge.
    if (controlLength < 0 || differenceLength < 0 || newSize != targetLength)
        return false;
    const uint64_t blocks = kDifferenceHeaderSize + static_cast<uint64_t>(controlLength) +
                            static_cast<uint64_t>(differenceLength);
    if (blocks > size)
        return false;
    const uint8_t* control = difference + kDifferenceHeaderSize;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + differenceLength;
    // The header has no field for this length: the extra block is whatever follows the other two.
    const uint64_t extraLength = size - blocks;

    int64_t newPosition = 0;
    int64_t oldPosition = 0;
    uint64_t controlAt = 0;
    uint64_t diffAt = 0;
    uint64_t extraAt = 0;
    while (newPosition < newSize) {
        // Each step uses up 12 control bytes, so even steps with x and y of 0 cannot keep the loop
        // going forever.
        if (controlAt + 12 > static_cast<uint64_t>(controlLength))
            return false;
        const int64_t x = ReadSignMagnitude32(control + controlAt);
        const int64_t y = ReadSignMagnitude32(control + controlAt + 4);
        const int64_t z = ReadSignMagnitude32(control + controlAt + 8);
        controlAt += 12;
        if (x < 0 || y < 0)
            return false;
        // Both bounds are tested before the copy. `diffAt` never passes the block's length, so the
        // subtraction cannot wrap.
        if (newPosition + x > newSize ||
            static_cast<uint64_t>(x) > static_cast<uint64_t>(differenceLength) - diffAt)
            return false;
        std::memmove(target + newPosition, diff + diffAt, static_cast<size_t>(x));
        // Has to come after the copy, because the source is added onto the difference bytes,
        // modulo 256.
        AddSource(target + newPosition, x, source, sourceLength, oldPosition);
        newPosition += x;
        diffAt += static_cast<uint64_t>(x);
        if (newPosition + y > newSize || static_cast<uint64_t>(y) > extraLength - extraAt)
            return false;
        std::memmove(target + newPosition, extra + extraAt, static_cast<size_t>(y));
        newPosition += y;
        extraAt += static_cast<uint64_t>(y);
        // Extra bytes have no counterpart in the source, so y is left out. z may be negative: x 3
        // and z -5 take the position from 0 to -2.
        oldPosition += x + z;
    }
    // A full target is not enough: unused bytes in any of the three blocks make the result false.
    return controlAt == static_cast<uint64_t>(controlLength) &&
           diffAt == static_cast<uint64_t>(differenceLength) && extraAt == extraLength;
}

// The caller frees the returned block with Memory::Free. `*size` is the packed length on entry and
// is changed to the unpacked length only on success.
uint8_t* UnpackPatchBuffer(const uint8_t* packed, uint64_t* size, uint32_t adjustment) {
    if (packed == nullptr || size == nullptr || *size < 4)
        return nullptr;
    const uint64_t packedSize = *size;
    const uint32_t field = LoadLE32(packed);
    // Without this test the unsigned subtraction would wrap: 23 - 24 gives 4294967295.
    if (field < adjustment)
        return nullptr;
    const uint32_t unpacked = field - adjustment;
    // Every run costs at least its control byte and yields at most 128 bytes: a larger size
    // cannot be produced and is not allocated.
    if (unpacked > (packedSize - 4) * kMaxRunExpansion)
        return nullptr;
    // The block has to start zeroed, because the loop below writes only literal bytes and merely
    // steps over zero runs. One byte is allocated for size 0, so that an empty result is not taken
    // for a failure.
    auto* out = static_cast<uint8_t*>(
        Memory::Allocate(unpacked > 0 ? unpacked : 1, Memory::kAllocateZeroed));
    if (out == nullptr)
        return nullptr;
    uint64_t at = 4;
    uint32_t written = 0;
    while (at < packedSize && written < unpacked) {
        const uint8_t control = packed[at++];
        uint32_t run = (control & 0x7Fu) + 1;
        run = std::min(run, unpacked - written);
        if (control & 0x80) {
            // When the control byte was the last of the input, this is 0 and nothing is copied.
            const auto literal = static_cast<uint32_t>(std::min<uint64_t>(run, packedSize - at));
            std::memcpy(out + written, packed + at, literal);
            at += literal;
        }
        written += run;  // zero runs (and a literal run cut by the input's end) stay zeros
    }
    *size = unpacked;
    return out;
}

bool ApplyPackedBsDiff(const uint8_t* packed, uint64_t packedSize, uint8_t* target,
                       uint32_t targetLength, const uint8_t* source, uint32_t sourceLength) {
    uint64_t size = packedSize;
    uint8_t* unpacked = UnpackPatchBuffer(packed, &size, 0);
    if (unpacked == nullptr)
        return false;
    const bool applied = ApplyBsDiff(unpacked, size, target, targetLength, source, sourceLength);
    Memory::Free(unpacked);
    return applied;
}

bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* target,
                    uint32_t targetLength, const uint8_t* source, uint32_t sourceLength) {
    if (chunk == nullptr || chunkSize < 12)
        return false;
    const uint32_t type = LoadLE32(chunk + 8);
    const uint8_t* payload = chunk + 12;
    const uint32_t payloadSize = chunkSize - 12;
    if (type == kTransformCoup)
        return false;
    // A copy between different lengths is not refused here but falls through to the error at the
    // end.
    if (type == kTransformCopy && targetLength == sourceLength) {
        if (targetLength > 0)
            std::memmove(target, source, targetLength);
        return true;
    }
    // When one of the decoders fails, its false is passed on without an entry in the error chain.
    if (type == kTransformBsd0)
        return ApplyPackedBsDiff(payload, payloadSize, target, targetLength, source, sourceLength);
    if (type == kTransformBsdp)
        return ApplyBsDiff(payload, payloadSize, target, targetLength, source, sourceLength);
    char text[String::kPrintfCapacity];
    String::Printf(text, "%s - apply patch error %u %u %u %u", "ApplyTransform", type, payloadSize,
                   targetLength, sourceLength);
    Error::Push(kFileInvalid, text, Error::CATEGORY_ARCHIVE);
    return false;
}

bool ApplyLegacyPayload(const uint8_t* patch, uint64_t totalSize, uint8_t* target,
                        uint32_t targetLength, const uint8_t* source, uint32_t sourceLength) {
    if (patch == nullptr || totalSize < kDifferenceHeaderSize)
        return false;
    const uint8_t flag = patch[3];
    const uint8_t* payload = patch + kLegacyHeaderSize;
    const uint64_t payloadSize = totalSize - kLegacyHeaderSize;
    if (flag == 2)
        return ApplyBsDiff(payload, payloadSize, target, targetLength, source, sourceLength);
    if (flag != 4)
        return false;
    uint64_t size = payloadSize;
    // The size field counts the old header too, so the header's size is taken off to get the
    // length of the difference.
    uint8_t* unpacked = UnpackPatchBuffer(payload, &size, kLegacyHeaderSize);
    if (unpacked == nullptr)
        return false;
    const bool applied = ApplyBsDiff(unpacked, size, target, targetLength, source, sourceLength);
    Memory::Free(unpacked);
    return applied;
}

}  // namespace Corvalen::Patch
