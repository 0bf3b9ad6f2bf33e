/*
 * Checks the name hashes and the table cipher against fixed numbers and against the rules callers
 * rely on. The pinned tests compare table entries, hashes, keys and enciphered bytes with
 * constants, so a change to a seed or to the mixing shows up even when enciphering and deciphering
 * still agree with each other. The other tests cover properties: null and empty names, folding of
 * case and separator, bytes after the last whole word, and round trips. The tests share no state,
 * so their order does not matter.
 */
#include "archive/format/name_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Corvalen::Kovex {
namespace {

// Every archive depends on these values: a change here means archives written before it can no
// longer be read. The expected numbers were computed independently from the generator and the
// constants documented in name_hash.cpp.

TEST(NameHashTest, TableIsPinned) {
    const uint32_t* table = GetCryptTable();
    // The indexes are edges of sub-tables: 0 and 255 bound the first, 256 and 768 open the second
    // and fourth, 1024 and 1279 bound the cipher's.
    EXPECT_EQ(table[0], 0x6f25dc6cu);
    EXPECT_EQ(table[255], 0x05cdaf3au);
    EXPECT_EQ(table[256], 0xe4bb99f9u);
    EXPECT_EQ(table[768], 0xb8d8eea9u);
    EXPECT_EQ(table[1024], 0x1879c0e5u);
    EXPECT_EQ(table[1279], 0x030a135au);
}

TEST(NameHashTest, HashesArePinned) {
    struct Case {
        const char* name;
        uint32_t kinds[4];
    };
    const Case cases[] = {
        {"(listfile)", {0xd8f607c9, 0x33fb3b17, 0x6d2a8455, 0x0e5c3609}},
        {"(attributes)", {0x7c109c09, 0x52a2e2b0, 0xb85a0901, 0xc4533af9}},
        {"Setup.exe", {0xbf72be22, 0x9e09899a, 0x1c4bd77d, 0x87dea6a6}},
        {"data\\file.bin", {0x3db350e5, 0x747dbf5c, 0xeccefcd6, 0x663ab083}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t kind = 0; kind < 4; ++kind)
            EXPECT_EQ(HashName(c.name, static_cast<NameHashKind>(kind)), c.kinds[kind]) << kind;
        // The pair holds kind 1 in its low half and kind 2 in its high half, so for "(listfile)"
        // it is 0x6d2a845533fb3b17.
        EXPECT_EQ(HashNamePair(c.name), static_cast<uint64_t>(c.kinds[2]) << 32 | c.kinds[1]);
        const NameLookupHashes lookup = HashNameForLookup(c.name);
        EXPECT_EQ(lookup.offset, c.kinds[0]);
        EXPECT_EQ(lookup.pair, HashNamePair(c.name));
    }
    EXPECT_EQ(HashNameForLookup(nullptr).offset, 0x6a09e667u);
    // No character is mixed in, so both halves of the pair keep the seed.
    EXPECT_EQ(HashNameForLookup("").pair, 0x6a09e6676a09e667u);
}

TEST(NameHashTest, TableKeysArePinned) {
    EXPECT_EQ(kHashTableKey, 0x66ac6eb6u);
    EXPECT_EQ(kBlockTableKey, 0xe3480281u);
}

TEST(NameHashTest, EmptyAndNullNamesGiveTheFirstSeed) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(HashName("", static_cast<NameHashKind>(kind)), 0x6a09e667u);
        EXPECT_EQ(HashName(nullptr, static_cast<NameHashKind>(kind)), 0x6a09e667u);
    }
}

TEST(NameHashTest, CaseAndSeparatorDoNotMatter) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        const auto k = static_cast<NameHashKind>(kind);
        EXPECT_EQ(HashName("a/b", k), HashName("A\\B", k));
        EXPECT_EQ(HashName("Data/File.BIN", k), HashName("data\\file.bin", k));
        // A hash that ignored its input would pass the two equalities above; this line rules that
        // out.
        EXPECT_NE(HashName("a/b", k), HashName("a/c", k));
    }
    // Only ASCII letters fold: a byte above 127 stays itself.
    EXPECT_NE(HashName("\xe9", kHashNameA), HashName("\xc9", kHashNameA));
}

TEST(NameHashTest, CipherIsPinned) {
    uint8_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = static_cast<uint8_t>(i);
    EncryptTable(words, sizeof words, kHashTableKey);
    const uint8_t expected[16] = {0x7e, 0xfc, 0x7f, 0xc6, 0xe2, 0x50, 0x08, 0x28,
                                  0x07, 0x3d, 0x7d, 0x47, 0x82, 0x62, 0xc4, 0xec};
    EXPECT_EQ(std::memcmp(words, expected, sizeof words), 0);
    DecryptTable(words, sizeof words, kHashTableKey);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(words[i], i);
}

TEST(NameHashTest, CipherLeavesTheBytesAfterTheLastWholeWord) {
    // 10 bytes: two words are enciphered, the last two bytes stay as they are.
    char buffer[11] = "0123456789";
    // The terminator at buffer[10] lies outside the 10 bytes passed, so the string comparison at
    // the end still has it.
    EncryptTable(buffer, 10, 0x12345678);
    const uint8_t expected[10] = {0xa8, 0x6f, 0x67, 0x1f, 0x8c, 0x85, 0xc1, 0xd8, '8', '9'};
    EXPECT_EQ(std::memcmp(buffer, expected, 10), 0);
    DecryptTable(buffer, 10, 0x12345678);
    EXPECT_STREQ(buffer, "0123456789");
}

TEST(NameHashTest, CipherRoundTripsAtAnyAlignmentAndDependsOnTheKey) {
    std::string plain(1000, '\0');
    // Since 7 is odd, the values repeat only after 256 bytes, so neighbouring words differ.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 7 + 3);
    std::string buffer = "x" + plain;  // the words start at an odd address
    EncryptTable(buffer.data() + 1, plain.size(), kBlockTableKey);
    EXPECT_NE(buffer.substr(1), plain);
    std::string other = plain;
    EncryptTable(other.data(), other.size(), kHashTableKey);
    EXPECT_NE(other, buffer.substr(1));
    DecryptTable(buffer.data() + 1, plain.size(), kBlockTableKey);
    EXPECT_EQ(buffer.substr(1), plain);
}

}  // namespace
}  // namespace Corvalen::Kovex
