#include "archive/format/name_hash.h"

#include <array>
#include <cstring>

namespace Corvalen::Kovex {
namespace {

// The table is the high halves of the first 1280 outputs of SplitMix64 started from the seed
// below (the ASCII bytes "ZQV-OSTV" read as a big-endian number). Any fixed values would do;
// a published generator makes them reproducible from this comment alone.
constexpr uint64_t kTableSeed = 0x5A51562D4F535456ull;

constexpr std::array<uint32_t, kCryptTableSize> MakeCryptTable() {
    std::array<uint32_t, kCryptTableSize> table{};
    uint64_t state = kTableSeed;
    for (uint32_t& value : table) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        value = static_cast<uint32_t>(z >> 32);
    }
    return table;
}

constexpr std::array<uint32_t, kCryptTableSize> kCryptTable = MakeCryptTable();

// The name hash's two accumulators start at the first two SHA-256 initial words.
constexpr uint32_t kHashSeedFirst = 0x6A09E667;
constexpr uint32_t kHashSeedSecond = 0xBB67AE85;
constexpr uint32_t kHashMultiplier = 33;
constexpr uint32_t kHashAddend = 3;

// The cipher's accumulator starts at the third SHA-256 initial word.
constexpr uint32_t kCipherSeed = 0x3C6EF372;
constexpr uint32_t kCipherMultiplier = 33;
constexpr uint32_t kCipherAddend = 3;
// Key mixing: key = ((key << 21) - kKeyMixConstant) | (key >> 11). The constant makes the low
// 21 bits of the shifted part (the bits the OR shares with key >> 11) the sparse 0x004081, so
// the mix keeps drawing on the key's own bits.
constexpr uint32_t kKeyShiftLeft = 21;
constexpr uint32_t kKeyShiftRight = 11;
constexpr uint32_t kKeyMixConstant = 0xEFDFBF7F;

constexpr uint8_t Normalise(uint8_t c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<uint8_t>(c - 'a' + 'A');
    if (c == '/')
        return '\\';
    return c;
}

constexpr uint32_t Hash(const char* name, uint32_t kind) {
    uint32_t first = kHashSeedFirst;
    uint32_t second = kHashSeedSecond;
    if (name == nullptr)
        return first;
    const uint32_t* subTable = kCryptTable.data() + 256 * kind;
    for (const char* p = name; *p != '\0'; ++p) {
        const uint8_t c = Normalise(static_cast<uint8_t>(*p));
        first = (first + second) ^ subTable[c];
        second = c + first + second * kHashMultiplier + kHashAddend;
    }
    return first;
}

constexpr uint32_t MixKey(uint32_t key) {
    return ((key << kKeyShiftLeft) - kKeyMixConstant) | (key >> kKeyShiftRight);
}

uint32_t LoadWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreWord(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <bool kEncrypt>
void Cipher(void* words, size_t byteCount, uint32_t key) {
    if (words == nullptr)
        return;
    uint8_t* p = static_cast<uint8_t*>(words);
    const uint32_t* subTable = kCryptTable.data() + 4 * 256;
    uint32_t accumulator = kCipherSeed;
    for (size_t n = byteCount / 4; n > 0; --n, p += 4) {
        accumulator += subTable[key & 0xFF];
        const uint32_t input = LoadWord(p);
        const uint32_t output = input ^ (key + accumulator);
        StoreWord(p, output);
        key = MixKey(key);
        const uint32_t plain = kEncrypt ? input : output;
        accumulator = plain + accumulator * kCipherMultiplier + kCipherAddend;
    }
}

}  // namespace

const uint32_t kHashTableKey = Hash("(hash table)", kHashFileKey);
const uint32_t kBlockTableKey = Hash("(block table)", kHashFileKey);

const uint32_t* GetCryptTable() {
    return kCryptTable.data();
}

uint32_t HashName(const char* name, NameHashKind kind) {
    return Hash(name, kind & 3);
}

namespace {

// Normalise as a table: names mix cases, and a branch a character costs more than the hash.
constexpr std::array<uint8_t, 256> MakeNormalised() {
    std::array<uint8_t, 256> table{};
    for (uint32_t c = 0; c < 256; ++c)
        table[c] = Normalise(static_cast<uint8_t>(c));
    return table;
}

constexpr std::array<uint8_t, 256> kNormalised = MakeNormalised();

// The four sub-tables side by side, one 16-byte row a character, so that one load serves every
// chain of HashNameForLookup.
constexpr std::array<uint32_t, 1024> MakeInterleaved() {
    std::array<uint32_t, 1024> table{};
    for (uint32_t c = 0; c < 256; ++c) {
        for (uint32_t kind = 0; kind < 4; ++kind)
            table[c * 4 + kind] = kCryptTable[256 * kind + c];
    }
    return table;
}

alignas(16) constexpr std::array<uint32_t, 1024> kInterleaved = MakeInterleaved();

using Lanes = uint32_t __attribute__((vector_size(16)));

}  // namespace

NameLookupHashes HashNameForLookup(const char* name) {
    // The chains of the offset, A and B kinds (and, unused, the file key) as the lanes of one
    // vector: every step is the scalar step of each lane.
    Lanes first = {kHashSeedFirst, kHashSeedFirst, kHashSeedFirst, kHashSeedFirst};
    Lanes second = {kHashSeedSecond, kHashSeedSecond, kHashSeedSecond, kHashSeedSecond};
    if (name != nullptr) {
        for (const char* p = name; *p != '\0'; ++p) {
            const uint8_t c = kNormalised[static_cast<uint8_t>(*p)];
            Lanes row;
            std::memcpy(&row, kInterleaved.data() + 4 * c, sizeof row);
            first = (first + second) ^ row;
            const uint32_t addend = c + kHashAddend;
            second = first + second * kHashMultiplier + addend;
        }
    }
    return {first[0], static_cast<uint64_t>(first[1]) | static_cast<uint64_t>(first[2]) << 32};
}

uint64_t HashNamePair(const char* name) {
    // The same pass: the offset lane comes for free.
    return HashNameForLookup(name).pair;
}

void EncryptTable(void* words, size_t byteCount, uint32_t key) {
    Cipher<true>(words, byteCount, key);
}

void DecryptTable(void* words, size_t byteCount, uint32_t key) {
    Cipher<false>(words, byteCount, key);
}

}  // namespace Corvalen::Kovex
