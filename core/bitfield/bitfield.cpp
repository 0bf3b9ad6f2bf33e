/*
 * Implements the bit array over a record that the caller provides. Init and InitCopy allocate
 * storage and hand it to Adopt, which sets the counts and the release function; InitExternal fills
 * the record itself around the caller's memory. The record must be filled before any other
 * function runs, since they read its fields unchecked. Single-bit functions find the byte with
 * index >> 3 and the bit with index & 7, while ClearAll and CountSetBits work through byte_count.
 */
#include "core/bitfield/bitfield.h"

#include <cstdlib>
#include <cstring>

#include "core/hash/tables.h"
#include "core/string/string_basics.h"

namespace {

// In 64 bits so that counts near INT32_MAX do not overflow on the way.
int32_t ByteCountFor(int32_t bitCount) {
    // Rounds up to whole bytes: 8 bits give 15 / 8 = 1 and 9 bits give 16 / 8 = 2.
    return bitCount > 0 ? static_cast<int32_t>((static_cast<int64_t>(bitCount) + 7) / 8) : 0;
}

// Fills the record around freshly allocated storage (or its failure).
void Adopt(Bitfield* bitfield, uint8_t* storage, int32_t bitCount, int32_t byteCount) {
    // An allocation of zero bytes may also return null, so null is a failure only when bytes were
    // wanted. Zero counts then keep ClearAll and CountSetBits away from the null pointer.
    if (storage == nullptr && byteCount > 0) {
        bitCount = 0;
        byteCount = 0;
    }
    bitfield->bytes = storage;
    bitfield->bit_count = bitCount > 0 ? bitCount : 0;
    bitfield->byte_count = byteCount;
    bitfield->context = storage;
    bitfield->release = &Corvalen::String::FreeBuffer;
}

}  // namespace

void Bitfield::Init(Bitfield* bitfield, int32_t bitCount) {
    const int32_t byteCount = ByteCountFor(bitCount);
    Adopt(bitfield, static_cast<uint8_t*>(std::calloc(static_cast<size_t>(byteCount), 1)), bitCount,
          byteCount);
}

void Bitfield::InitCopy(Bitfield* bitfield, const void* source, int32_t bitCount) {
    const int32_t byteCount = ByteCountFor(bitCount);
    uint8_t* storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(byteCount)));
    // With no bytes to copy, `source` is never read.
    if (storage != nullptr && byteCount > 0) {
        std::memcpy(storage, source, static_cast<size_t>(byteCount));
    }
    Adopt(bitfield, storage, bitCount, byteCount);
}

void Bitfield::InitExternal(Bitfield* bitfield, void* storage, int32_t bitCount, void* context,
                            ReleaseFunction release) {
    // The contents are kept as they are, not cleared, and the storage must hold at least
    // byte_count bytes.
    bitfield->bytes = static_cast<uint8_t*>(storage);
    bitfield->bit_count = bitCount > 0 ? bitCount : 0;
    bitfield->byte_count = ByteCountFor(bitCount);
    bitfield->context = context;
    bitfield->release = release;
}

void Bitfield::Destroy(Bitfield* bitfield) {
    if (bitfield->release != nullptr) {
        bitfield->release(bitfield->context);
    }
    bitfield->bytes = nullptr;
    bitfield->bit_count = 0;
    bitfield->byte_count = 0;
    bitfield->context = nullptr;
    bitfield->release = nullptr;
}

void Bitfield::SetBit(Bitfield* bitfield, int32_t index) {
    bitfield->bytes[index >> 3] |= static_cast<uint8_t>(1u << (index & 7));
}

void Bitfield::ClearBit(Bitfield* bitfield, int32_t index) {
    // The inverted mask keeps the other seven bits: index 10 is bit 2 of byte 1, so that byte is
    // ANDed with 0xFB.
    bitfield->bytes[index >> 3] &= static_cast<uint8_t>(~(1u << (index & 7)));
}

int Bitfield::TestBit(const Bitfield* bitfield, int32_t index) {
    return (bitfield->bytes[index >> 3] >> (index & 7)) & 1;
}

void Bitfield::ClearAll(Bitfield* bitfield) {
    if (bitfield->byte_count > 0) {
        std::memset(bitfield->bytes, 0, static_cast<size_t>(bitfield->byte_count));
    }
}

bool Bitfield::AllSetThrough(const Bitfield* bitfield, int32_t lastIndex) {
    if (lastIndex < 0) {
        return true;
    }
    const uint8_t* p = bitfield->bytes;
    // Widened before adding, since INT32_MAX + 1 would overflow. For lastIndex 76, n is 77: one
    // 64-bit word, then r = 13 gives one whole byte and 5 single bits.
    const int64_t n = static_cast<int64_t>(lastIndex) + 1;

    // Whole 64-bit words first; all-ones does not depend on byte order.
    for (int64_t w = n / 64; w > 0; --w, p += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, because `bytes` need not be aligned for
        // a 64-bit read.
        std::memcpy(&word, p, 8);
        if (word != ~uint64_t{0}) {
            return false;
        }
    }
    const int64_t r = n % 64;
    for (int64_t b = r / 8; b > 0; --b, ++p) {
        if (*p != 0xFF) {
            return false;
        }
    }
    const int bits = static_cast<int>(r % 8);
    // Must return before *p is read: when n is a multiple of 8, p may already point past the last
    // byte.
    if (bits == 0) {
        return true;
    }
    // Keeps the low `bits` bits: 5 gives 0xFF >> 3 = 0x1F. Higher bits of that byte lie after
    // lastIndex and must not affect the answer.
    const uint8_t mask = static_cast<uint8_t>(0xFFu >> (8 - bits));
    return (*p & mask) == mask;
}

int32_t Bitfield::CountSetBits(const Bitfield* bitfield) {
    int32_t count = 0;
    for (int32_t i = 0; i < bitfield->byte_count; ++i) {
        // The byte's value is the table index, so each byte costs one lookup however many bits are
        // set.
        count += Corvalen::Hash::BitCountTable[bitfield->bytes[i]];
    }
    return count;
}

uint8_t* Bitfield::GetByteRange(Bitfield* bitfield, int32_t firstBit, int32_t lastBit,
                                int32_t* firstByte, int32_t* byteCount) {
    // Bits 5 through 17 give first = 0 and 17 / 8 - 0 + 1 = 3 bytes. The pointer refers to the
    // bitfield's own storage, so writes through it change the bits, and it must not be used after
    // Destroy.
    const int32_t first = firstBit / 8;
    if (firstByte != nullptr) {
        *firstByte = first;
    }
    if (byteCount != nullptr) {
        *byteCount = lastBit / 8 - first + 1;
    }
    return bitfield->bytes + first;
}
