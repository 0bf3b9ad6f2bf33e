#include "core/util/inline_byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace Corvalen::Util {
namespace {

TEST(InlineByteBufferTest, GrowsOntoTheHeapKeepingItsBytes) {
    InlineByteBuffer<16> buffer;
    ASSERT_TRUE(buffer.Resize(10));
    std::memcpy(buffer.data(), "0123456789", 10);
    const uint8_t* inlineData = buffer.data();
    ASSERT_TRUE(buffer.Resize(16));
    EXPECT_EQ(buffer.data(), inlineData);
    ASSERT_TRUE(buffer.Resize(1000));
    EXPECT_NE(buffer.data(), inlineData);
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0);
    EXPECT_EQ(buffer.size(), 1000u);
    ASSERT_TRUE(buffer.Resize(4));
    EXPECT_EQ(std::memcmp(buffer.data(), "0123", 4), 0);
}

TEST(InlineByteBufferTest, SmallContentsLiveInlineAndHeapBlocksFitTheirSize) {
    InlineByteBuffer<4> buffer;
    ASSERT_TRUE(buffer.Resize(3));
    std::memcpy(buffer.data(), "abc", 3);
    EXPECT_TRUE(buffer.IsInline());
    // 3 -> 10: onto the heap with the 3 bytes.
    ASSERT_TRUE(buffer.Resize(10));
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(std::memcmp(buffer.data(), "abc", 3), 0);
    std::memcpy(buffer.data(), "abcdefghij", 10);
    // The same size keeps the same block.
    const uint8_t* block = buffer.data();
    ASSERT_TRUE(buffer.Resize(10));
    EXPECT_EQ(buffer.data(), block);
    // Another size above the inline room moves into a new block of that size.
    ASSERT_TRUE(buffer.Resize(6));
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(std::memcmp(buffer.data(), "abcdef", 6), 0);
    // Back to 2: the first 2 bytes inline, the heap block freed (ASan sees a leak otherwise).
    ASSERT_TRUE(buffer.Resize(2));
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(std::memcmp(buffer.data(), "ab", 2), 0);
    EXPECT_EQ(buffer.size(), 2u);
    ASSERT_TRUE(buffer.Resize(0));
    EXPECT_TRUE(buffer.IsInline());
}

}  // namespace
}  // namespace Corvalen::Util
