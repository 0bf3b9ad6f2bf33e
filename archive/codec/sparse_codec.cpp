#include "archive/codec/sparse_codec.h"

#include <cstring>

namespace System_ZComp {
namespace {

constexpr uint32_t kSizeBytes = 4;
constexpr uint32_t kMaxLiteralRun = 128;
constexpr uint32_t kMinZeroRun = 3;
constexpr uint32_t kMaxZeroRun = 130;

// Output that refuses to end at or above the capacity.
class RunWriter {
public:
    RunWriter(uint8_t* output, uint32_t capacity) : output_(output), capacity_(capacity) {}

    bool Literal(const uint8_t* bytes, uint32_t count) {
        return Run(static_cast<uint8_t>(0x80 | (count - 1)), bytes, count);
    }
    // A literal run whose control byte claims `control` rather than `count` bytes.
    bool Run(uint8_t control, const uint8_t* bytes, uint32_t count) {
        if (!Fits(1 + count))
            return false;
        output_[written_] = control;
        std::memcpy(output_ + written_ + 1, bytes, count);
        written_ += 1 + count;
        return true;
    }
    bool Zeros(uint32_t count) {
        if (!Fits(1))
            return false;
        output_[written_++] = static_cast<uint8_t>(count - kMinZeroRun);
        return true;
    }
    bool Size(uint32_t size) {
        if (!Fits(kSizeBytes))
            return false;
        output_[0] = static_cast<uint8_t>(size >> 24);
        output_[1] = static_cast<uint8_t>(size >> 16);
        output_[2] = static_cast<uint8_t>(size >> 8);
        output_[3] = static_cast<uint8_t>(size);
        written_ = kSizeBytes;
        return true;
    }
    uint32_t written() const { return written_; }

private:
    // The output must end at capacity - 1 at the latest.
    bool Fits(uint32_t count) const { return capacity_ > 0 && count <= capacity_ - 1 - written_; }

    uint8_t* output_;
    uint32_t capacity_;
    uint32_t written_ = 0;
};

bool EmitLiteral(RunWriter& out, const uint8_t* bytes, uint32_t count) {
    while (count >= kMaxLiteralRun + 2) {
        if (!out.Literal(bytes, kMaxLiteralRun))
            return false;
        bytes += kMaxLiteralRun;
        count -= kMaxLiteralRun;
    }
    if (count == kMaxLiteralRun + 1) {
        // 129 = 1 + 128: no run is left with fewer bytes than it can carry.
        return out.Literal(bytes, 1) && out.Literal(bytes + 1, kMaxLiteralRun);
    }
    return count == 0 || out.Literal(bytes, count);
}

// Zeros past 2 of `count`; a count of 0 to 2 is left for the caller (end of input only).
bool EmitZeros(RunWriter& out, uint32_t count) {
    while (count >= kMaxZeroRun + 4) {
        if (!out.Zeros(kMaxZeroRun))
            return false;
        count -= kMaxZeroRun;
    }
    if (count > kMaxZeroRun) {
        // 131 to 133: a short run first so that the second is still at least 3.
        return out.Zeros(kMinZeroRun) && out.Zeros(count - kMinZeroRun);
    }
    return count < kMinZeroRun || out.Zeros(count);
}

}  // namespace

void SparseCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                    uint8_t /*level*/) {
    const uint32_t capacity = *length;
    if (capacity < kSizeBytes + 1)
        return;
    RunWriter out(output, capacity);
    if (!out.Size(inputLength))
        return;

    uint32_t position = 0;
    while (inputLength - position > 3) {
        // A literal runs up to its last non-zero byte; gaps of one or two zeros stay in it.
        uint32_t literalEnd = position;
        uint32_t zeros = 0;
        uint32_t scan = position;
        for (; scan < inputLength; ++scan) {
            if (input[scan] == 0) {
                ++zeros;
                continue;
            }
            if (zeros >= kMinZeroRun)
                break;
            zeros = 0;
            literalEnd = scan + 1;
        }
        if (!EmitLiteral(out, input + position, literalEnd - position))
            return;
        position = literalEnd;
        if (!EmitZeros(out, zeros))
            return;
        if (zeros >= kMinZeroRun)
            position += zeros;
    }

    const uint32_t left = inputLength - position;
    if (left > 0) {
        bool allZero = true;
        for (uint32_t i = position; i < inputLength; ++i)
            allZero = allZero && input[i] == 0;
        // Both runs claim more than is left; the decoder clips them.
        const bool emitted =
            allZero ? out.Zeros(kMaxZeroRun) : out.Run(0xFF, input + position, left);
        if (!emitted)
            return;
    }
    *length = out.written();
}

bool SparseDecompress(uint8_t* output, uint32_t* length, const uint8_t* input,
                      uint32_t inputLength) {
    if (inputLength < kSizeBytes + 1)
        return false;
    const uint32_t size = static_cast<uint32_t>(input[0]) << 24 |
                          static_cast<uint32_t>(input[1]) << 16 |
                          static_cast<uint32_t>(input[2]) << 8 | input[3];
    if (size > *length)
        return false;

    uint32_t produced = 0;
    uint32_t position = kSizeBytes;
    while (position < inputLength) {
        const uint8_t control = input[position++];
        const uint32_t missing = size - produced;
        if (control & 0x80) {
            uint32_t count = (control & 0x7Fu) + 1;
            if (count > missing)
                count = missing;
            if (count > inputLength - position)
                return false;
            std::memcpy(output + produced, input + position, count);
            position += count;
            produced += count;
        } else {
            uint32_t count = (control & 0x7Fu) + kMinZeroRun;
            if (count > missing)
                count = missing;
            std::memset(output + produced, 0, count);
            produced += count;
        }
    }
    if (produced != size)
        return false;
    *length = size;
    return true;
}

}  // namespace System_ZComp
