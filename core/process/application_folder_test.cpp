/*
 * Runs FolderOfBundlePath over a table of paths and capacities, so the cutting rules are checked
 * without depending on where the test binary's own bundle lies.
 */
#include "core/process/application_folder.h"

#include <cstring>

#include <gtest/gtest.h>

namespace Corvalen::File {
namespace {

TEST(ApplicationFolderTest, FolderOfTheBundlePath) {
    struct Case {
        const char* name;
        const char* bundle;
        int32_t capacity;
        const char* expected;
    };
    const Case cases[] = {
        {"applications", "/Applications/Setup.app", 64, "/Applications/"},
        {"volumes", "/Volumes/x/Setup.app", 64, "/Volumes/x/"},
        {"backslash", "C:\\dir\\Setup.app", 64, "C:\\dir\\"},
        {"no separator", "Setup.app", 64, ""},
        {"root", "/Setup.app", 64, "/"},
        {"cut", "/Applications/Setup.app", 5, "/App"},
        {"capacity one", "/a/b", 1, ""},
        {"null bundle path", nullptr, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char destination[64];
        // The filler makes a missing terminator show up as trailing '#' characters instead of
        // passing by luck on zeroed memory.
        std::memset(destination, '#', sizeof(destination));
        internal::FolderOfBundlePath(c.bundle, destination, c.capacity);
        EXPECT_STREQ(destination, c.expected);
    }
    // Capacity 0 leaves no room even for a terminator, so the old text must survive.
    char keep[4] = "abc";
    internal::FolderOfBundlePath("/a/b", keep, 0);
    EXPECT_STREQ(keep, "abc");
}

}  // namespace
}  // namespace Corvalen::File
