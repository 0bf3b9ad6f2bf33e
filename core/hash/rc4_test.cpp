/*
 * Checks the RC4 functions against known ciphertexts and against each other. Encrypt runs schedule
 * and keystream in one go and returns hexadecimal text, which serves as the reference for the
 * chunked run. The key-length cases compare whole states straight after scheduling, so they need
 * no keystream.
 */
#include "core/hash/rc4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash/test_util.h"

namespace Corvalen::Hash {
namespace {

using testing::PseudoRandomBytes;
using testing::ToHex;

// `data` is taken by value, so the in-place XOR changes only the copy and callers can go on using
// their plaintext.
std::string Encrypt(const std::string& key, std::vector<uint8_t> data) {
    RC4State state;
    RC4Init(&state, key.data(), static_cast<uint32_t>(key.size()));
    RC4Process(&state, data.data(), static_cast<uint32_t>(data.size()));
    return ToHex(data.data(), data.size());
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(RC4Test, PublishedVectors) {
    struct Case {
        std::string key;
        std::vector<uint8_t> plaintext;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"Key", Bytes("Plaintext"), "bbf316e8d940af0ad3"},
        {"Wiki", Bytes("pedia"), "1021bf0420"},
        {"Secret", Bytes("Attack at dawn"), "4543cb48deea40ac797757fb1333"},
        // RFC 6229, 40-bit key 0x0102030405: keystream bytes 0 to 31.
        {std::string("\x01\x02\x03\x04\x05", 5), std::vector<uint8_t>(32, 0),
         "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ciphertext);
        EXPECT_EQ(Encrypt(c.key, c.plaintext), c.ciphertext);
    }
}

// The state carries i and j across calls, so a stream processed in chunks equals one call, and
// processing twice with the same key restores the plaintext.
TEST(RC4Test, ChunksEqualOneCallAndDecryptRestores) {
    const std::vector<uint8_t> plain = PseudoRandomBytes(1000, 29);
    const std::string key = "a longer key of more than sixteen bytes";
    const std::string whole = Encrypt(key, plain);

    std::vector<uint8_t> data = plain;
    RC4State state;
    RC4Init(&state, key.data(), static_cast<uint32_t>(key.size()));
    size_t done = 0;
    // Chunk sizes grow 1, 2, 3 and so on. The first 44 cover 990 bytes, and the 45th is cut to the
    // 10 that remain.
    for (size_t chunk = 1; done < data.size(); ++chunk) {
        const size_t n = std::min(chunk, data.size() - done);
        RC4Process(&state, data.data() + done, static_cast<uint32_t>(n));
        done += n;
    }
    EXPECT_EQ(ToHex(data.data(), data.size()), whole);

    // Scheduling again rewinds the keystream to its start. Without it, this pass would XOR with
    // bytes after the first 1000 and not restore the plaintext.
    RC4Init(&state, key.data(), static_cast<uint32_t>(key.size()));
    RC4Process(&state, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(data, plain);
}

TEST(RC4Test, KeyBeyond256BytesUsesFirst256) {
    const std::vector<uint8_t> longKey = PseudoRandomBytes(300, 31);
    RC4State full;
    RC4State cut;
    RC4Init(&full, longKey.data(), 300);
    RC4Init(&cut, longKey.data(), 256);
    // RC4State consists of bytes only, so it has no padding and memcmp compares just the
    // permutation and both indices.
    EXPECT_EQ(std::memcmp(&full, &cut, sizeof full), 0);
}

TEST(RC4Test, EmptyKeySchedulesAsSingleZeroByte) {
    RC4State empty;
    RC4State zero;
    const uint8_t zeroKey = 0;
    RC4Init(&empty, "", 0);
    RC4Init(&zero, &zeroKey, 1);
    EXPECT_EQ(std::memcmp(&empty, &zero, sizeof empty), 0);
    RC4Init(&empty, nullptr, 0);
    EXPECT_EQ(std::memcmp(&empty, &zero, sizeof empty), 0);
    // The explicit count keeps the NUL as a one-byte key. XOR with zero plaintext shows the bare
    // keystream.
    EXPECT_EQ(Encrypt(std::string(1, '\0'), std::vector<uint8_t>(8, 0)), "de188941a3375d3a");
}

}  // namespace
}  // namespace Corvalen::Hash
