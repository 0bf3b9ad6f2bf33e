// Test support only: a small PKWARE DCL encoder, so that the decoder can be fed real streams on
// a machine that has no DCL compressor. Greedy matching over a hash chain; it emits every kind
// of code the format has (both literal modes, short and long matches, every length and
// distance symbol the data calls for, the end code) but makes no effort to compress well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/codec/dcl_tables.h"

namespace System_ZComp::testing {

class DclBitWriter {
public:
    // `count` bits of `value`, least significant first.
    void Put(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used_ == 0)
                bytes_.push_back(0);
            bytes_.back() = static_cast<uint8_t>(bytes_.back() | ((value >> i) & 1u) << used_);
            used_ = (used_ + 1) & 7u;
        }
    }
    void Put(Dcl::StreamCode code) { Put(code.bits, code.length); }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    unsigned used_ = 0;  // bits used in the last byte
};

struct DclEncodeOptions {
    uint8_t literalMode = Dcl::kBinaryLiterals;
    uint8_t dictionaryBits = Dcl::kMaxDictionaryBits;
    bool matches = true;      // false: literals only
    bool endCode = true;      // false: the stream stops without its end code
    unsigned maxChain = 256;  // candidates looked at per position
};

inline void PutLiteral(DclBitWriter& out, uint8_t mode, uint8_t byte) {
    out.Put(0, 1);
    if (mode == Dcl::kBinaryLiterals)
        out.Put(byte, 8);
    else
        out.Put(Dcl::kLiteralCodes[byte]);
}

inline void PutLength(DclBitWriter& out, uint32_t length) {
    out.Put(1, 1);
    for (unsigned symbol = 0; symbol < 16; ++symbol) {
        const uint32_t base = Dcl::kLengthBase[symbol];
        if (length >= base && length < base + (1u << Dcl::kLengthExtra[symbol])) {
            out.Put(Dcl::kLengthCodes[symbol]);
            out.Put(length - base, Dcl::kLengthExtra[symbol]);
            return;
        }
    }
}

// A match of `length` (2 to 518) bytes `distance` (1 to the window) bytes back.
inline void PutMatch(DclBitWriter& out, uint8_t dictionaryBits, uint32_t length,
                     uint32_t distance) {
    PutLength(out, length);
    const unsigned lowBits = length == 2 ? Dcl::kShortMatchDistanceBits : dictionaryBits;
    out.Put(Dcl::kDistanceCodes[(distance - 1) >> lowBits]);
    out.Put((distance - 1) & ((1u << lowBits) - 1), lowBits);
}

inline std::vector<uint8_t> DclEncode(const uint8_t* data, size_t size,
                                      const DclEncodeOptions& options = {}) {
    DclBitWriter out;
    out.Put(options.literalMode, 8);
    out.Put(options.dictionaryBits, 8);

    const size_t window = size_t{64} << options.dictionaryBits;
    const size_t shortWindow = size_t{64} << Dcl::kShortMatchDistanceBits;
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> head(1u << 16, kNone);
    std::vector<size_t> previous(size, kNone);
    auto key = [&](size_t at) { return static_cast<size_t>(data[at]) << 8 | data[at + 1]; };
    auto insert = [&](size_t at) {
        if (at + 1 < size) {
            previous[at] = head[key(at)];
            head[key(at)] = at;
        }
    };

    size_t position = 0;
    while (position < size) {
        size_t bestLength = 0;
        size_t bestDistance = 0;
        if (options.matches && position + 1 < size) {
            size_t candidate = head[key(position)];
            for (unsigned tries = 0; candidate != kNone && tries < options.maxChain; ++tries) {
                const size_t distance = position - candidate;
                if (distance > window)
                    break;
                size_t length = 0;
                while (position + length < size && length < Dcl::kMaxMatchLength &&
                       data[candidate + length] == data[position + length]) {
                    ++length;
                }
                const bool usable = length >= 3 || (length == 2 && distance <= shortWindow);
                if (usable && length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                }
                candidate = previous[candidate];
            }
        }
        if (bestLength >= 2) {
            PutMatch(out, options.dictionaryBits, static_cast<uint32_t>(bestLength),
                     static_cast<uint32_t>(bestDistance));
            for (size_t i = 0; i < bestLength; ++i)
                insert(position + i);
            position += bestLength;
        } else {
            PutLiteral(out, options.literalMode, data[position]);
            insert(position);
            ++position;
        }
    }
    if (options.endCode)
        PutLength(out, Dcl::kEndLength);
    return std::move(out.bytes());
}

inline std::vector<uint8_t> DclEncode(const std::vector<uint8_t>& data,
                                      const DclEncodeOptions& options = {}) {
    return DclEncode(data.data(), data.size(), options);
}

}  // namespace System_ZComp::testing
