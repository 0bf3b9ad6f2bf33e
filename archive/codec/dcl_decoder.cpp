/*
 * Turns a DCL bit stream back into bytes, one literal or match per pass of a single loop. The
 * lookup tables are built at compile time from the shared stream codes and only read afterwards.
 * The bit reader buffers up to 64 bits, and each pass refills it once before taking any. Failures
 * inside the loop break out of it with a result code, so the count of bytes written is stored on
 * the same path as for success.
 */
#include "archive/codec/dcl_decoder.h"

#include <array>
#include <cstring>

#include "archive/codec/dcl_tables.h"

namespace System_ZComp {
namespace {

using Dcl::StreamCode;

// Lookup of a code by the next `kBits` bits of the data; an entry is symbol << 4 | code length.
// The codes are complete, so every index names a symbol.
template <size_t N, unsigned kBits>
struct DecodeTable {
    // The largest entry is 255 << 4 | 13 = 4093, so 16 bits are enough and a length stays within
    // its four bits.
    std::array<uint16_t, size_t{1} << kBits> entries{};

    constexpr explicit DecodeTable(const std::array<StreamCode, N>& codes) {
        for (size_t symbol = 0; symbol < N; ++symbol) {
            const StreamCode code = codes[symbol];
            // A short code owns every index whose low bits match it, whatever bits follow.
            // Distance symbol 0 is the two bits 11, so it fills 64 of the 256 entries: 3, 7, 11
            // and so on to 255. kBits must not be less than the longest code, or the subtraction
            // wraps.
            for (size_t high = 0; high < (size_t{1} << (kBits - code.length)); ++high)
                entries[code.bits | high << code.length] =
                    static_cast<uint16_t>(symbol << 4 | code.length);
        }
    }
};

constexpr DecodeTable<256, 13> kLiteralTable(Dcl::kLiteralCodes);
constexpr DecodeTable<16, 7> kLengthTable(Dcl::kLengthCodes);
constexpr DecodeTable<64, 8> kDistanceTable(Dcl::kDistanceCodes);

// Bits of the data, least significant first. Refill() makes at least 57 bits available while
// the input lasts; one symbol with its extra bits takes at most 30.
class BitReader {
public:
    BitReader(const uint8_t* next, const uint8_t* end) : next_(next), end_(end) {}

    void Refill() {
        // At 56 bits one more byte still fits and fills the word; above that its top bits would be
        // lost.
        while (count_ <= 56 && next_ < end_) {
            bits_ |= static_cast<uint64_t>(*next_++) << count_;
            count_ += 8;
        }
    }
    // False when fewer than `n` bits are left.
    bool Take(unsigned n, uint32_t* value) {
        if (n > count_)
            return false;
        *value = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
        bits_ >>= n;
        count_ -= n;
        return true;
    }
    template <size_t N, unsigned kBits>
    bool Decode(const DecodeTable<N, kBits>& table, uint32_t* symbol) {
        // Near the end of the input the index is padded with zeros, since the right shifts clear
        // the top. The symbol found may then rest on padding, which the length check rejects
        // before any bit is consumed.
        const uint16_t entry = table.entries[bits_ & ((uint64_t{1} << kBits) - 1)];
        const unsigned length = entry & 15u;
        if (length > count_)
            return false;
        bits_ >>= length;
        count_ -= length;
        *symbol = entry >> 4;
        return true;
    }

private:
    const uint8_t* next_;
    const uint8_t* end_;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
};

}  // namespace

DclResult DclDecode(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                    uint32_t* produced) {
    *produced = 0;
    if (inputLength < 2)
        return DCL_BAD_HEADER;
    const uint8_t literalMode = input[0];
    const uint8_t dictionaryBits = input[1];
    if (literalMode > Dcl::kAsciiLiterals || dictionaryBits < Dcl::kMinDictionaryBits ||
        dictionaryBits > Dcl::kMaxDictionaryBits) {
        return DCL_BAD_HEADER;
    }

    BitReader in(input + 2, input + inputLength);
    uint32_t written = 0;
    DclResult result = DCL_OK;
    for (;;) {
        in.Refill();
        uint32_t isMatch = 0;
        if (!in.Take(1, &isMatch)) {
            result = DCL_TRUNCATED;
            break;
        }
        if (isMatch == 0) {
            uint32_t literal = 0;
            const bool read = literalMode == Dcl::kBinaryLiterals
                                  ? in.Take(8, &literal)
                                  : in.Decode(kLiteralTable, &literal);
            if (!read) {
                result = DCL_TRUNCATED;
                break;
            }
            // Room is checked only once there is a byte to store, so an output that is exactly
            // full can still reach its end code.
            if (written == capacity) {
                result = DCL_OUTPUT_FULL;
                break;
            }
            output[written++] = static_cast<uint8_t>(literal);
            continue;
        }

        uint32_t symbol = 0;
        uint32_t extra = 0;
        if (!in.Decode(kLengthTable, &symbol) || !in.Take(Dcl::kLengthExtra[symbol], &extra)) {
            result = DCL_TRUNCATED;
            break;
        }
        const uint32_t length = Dcl::kLengthBase[symbol] + extra;
        // Symbol 15 with all eight extra bits set gives 264 + 255 = 519. No distance follows it,
        // so the loop has to stop before reading one.
        if (length == Dcl::kEndLength)
            break;
        const unsigned lowBits =
            length == 2 ? Dcl::kShortMatchDistanceBits : static_cast<unsigned>(dictionaryBits);
        uint32_t high = 0;
        uint32_t low = 0;
        if (!in.Decode(kDistanceTable, &high) || !in.Take(lowBits, &low)) {
            result = DCL_TRUNCATED;
            break;
        }
        // With 4 low bits, high 5 and low 3 give (5 << 4 | 3) + 1 = 84. The added 1 means a
        // distance is never 0.
        const uint32_t distance = (high << lowBits | low) + 1;
        if (distance > written) {
            result = DCL_BAD_DISTANCE;
            break;
        }
        // `written` never passes `capacity`, so this subtraction cannot wrap, while `written +
        // length` could. A match that does not fit is refused whole.
        if (length > capacity - written) {
            result = DCL_OUTPUT_FULL;
            break;
        }
        uint8_t* to = output + written;
        const uint8_t* from = to - distance;
        // From this distance on the two ranges do not overlap, as memcpy requires.
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            // The match repeats the bytes it is still producing.
            for (uint32_t i = 0; i < length; ++i)
                to[i] = from[i];
        }
        written += length;
    }
    *produced = written;
    return result;
}

void DclCompress(uint8_t* /*output*/, uint32_t* length, const uint8_t* /*input*/,
                 uint32_t inputLength, uint8_t /*level*/) {
    *length = inputLength;
}

bool DclDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength) {
    uint32_t produced = 0;
    // On failure `*length` keeps the capacity passed in, though `output` may already hold the
    // bytes decoded before the error.
    if (DclDecode(input, inputLength, output, *length, &produced) != DCL_OK)
        return false;
    *length = produced;
    return true;
}

}  // namespace System_ZComp
