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

}  // namespace
}  // namespace Corvalen::Util
