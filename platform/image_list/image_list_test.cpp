/*
 * Checks the image list and both symbol lookups against the running test binary: a local function
 * is resolved from address to name and back, then a library function is looked up in the image
 * that holds it.
 */
#include "platform/image_list/image_list.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace Platform::Images {
namespace {

// noinline and the empty asm keep this a real function with an address of its own.
__attribute__((noinline)) int LookedUpFunction(int value) {
    asm volatile("");
    return value * 3;
}

TEST(ImageListTest, ExecutableComesFirstWithItsBuildIdAndSymbols) {
    Image images[256];
    const int count = ListImages(images, 256);
    ASSERT_GE(count, 2);
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    EXPECT_STREQ(images[0].path, self);
    EXPECT_TRUE(images[0].hasUuid);

    const auto address = reinterpret_cast<uint64_t>(&LookedUpFunction);
    EXPECT_EQ(FindImage(images, count, address), &images[0]);
    // Address 8 lies in the lowest page, where no image is loaded.
    EXPECT_EQ(FindImage(images, count, 8), nullptr);
    char name[256];
    uint64_t start = 0;
    // An address inside the body, so the start has to come from the symbol and not from the
    // argument.
    ASSERT_TRUE(FindSymbol(images[0], address + 2, name, sizeof name, &start));
    EXPECT_STREQ(name, "_ZN8Platform6Images12_GLOBAL__N_116LookedUpFunctionEi");
    EXPECT_EQ(start, address);
    uint64_t found = 0;
    // The function has internal linkage, so this also covers a symbol that is not exported.
    ASSERT_TRUE(FindSymbolAddress(images[0], name, &found));
    EXPECT_EQ(found, address);
    EXPECT_FALSE(FindSymbolAddress(images[0], "no such symbol anywhere", &found));
    // A library's exported function is found in its own image.
    const auto libraryFunction = reinterpret_cast<uint64_t>(&::abort);
    const Image* library = FindImage(images, count, libraryFunction);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library, &images[0]);
    EXPECT_TRUE(FindSymbol(*library, libraryFunction, name, sizeof name, &start));
}

}  // namespace
}  // namespace Platform::Images
