#include "core/file/path_prefix.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/file/file_api.h"

namespace Corvalen::File {
namespace {

void AddAbsolute(const char* suffix, const std::string& absolute) {
    internal::AddPrefixOfAbsolutePath(suffix, absolute.size(), absolute.c_str());
}

// True when the file layer below resolves paths (the pool's public entry needs it).
bool FileLayerResolvesPaths() {
    char buffer[16];
    return GetAbsolutePath("/a", buffer, sizeof(buffer), false);
}

// The pool is process-wide and never shrinks: this test runs first and adds little, the next
// one walks the pool to full.
TEST(PathPrefixPoolTest, ThroughTheFileLayer) {
    if (!FileLayerResolvesPaths()) {
        GTEST_SKIP() << "the file layer's GetAbsolutePath is not available";
    }
    // A relative path is made absolute against the working directory.
    char cwd[200];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string prefix = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + "rel/";
    const size_t before = PathPrefixPoolUsed();
    AddPathPrefix("core/thread.cpp", "rel/core/thread.cpp");
    EXPECT_EQ(PathPrefixPoolUsed(), before + prefix.size() + 1);
    EXPECT_EQ(MatchPathPrefix((prefix + "core/thread.cpp").c_str()), prefix.size());
    AddPathPrefix("src\\core\\file.cpp", "/abs/tree/src/core/file.cpp");
    EXPECT_EQ(MatchPathPrefix("/abs/tree/src/a.c"), std::strlen("/abs/tree/"));
    const size_t added = PathPrefixPoolUsed();
    AddPathPrefix("not/the/end.cpp", "/abs/tree/src/core/file.cpp");
    EXPECT_EQ(PathPrefixPoolUsed(), added);
}

TEST(PathPrefixPoolTest, AddsMatchesAndIgnoresWhatDoesNotFit) {
    const size_t base = PathPrefixPoolUsed();
    EXPECT_EQ(MatchPathPrefix("/build/tree/src/core/file.cpp"), 0u);

    // A suffix the absolute path does not end with, a longer suffix, a null path: no change.
    AddAbsolute("src/other.cpp", "/build/tree/src/core/file.cpp");
    AddAbsolute("a/very/long/suffix/longer/than/the/path.cpp", "/x/path.cpp");
    AddPathPrefix("file.cpp", nullptr);
    internal::AddPrefixOfAbsolutePath("file.cpp", 8, nullptr);
    EXPECT_EQ(PathPrefixPoolUsed(), base);

    // Backslashes of suffix and path read as '/', matched ignoring case.
    AddAbsolute("src\\CORE\\file.cpp", "/build/tree/src/core/file.cpp");
    EXPECT_EQ(PathPrefixPoolUsed(), base + std::strlen("/build/tree/") + 1);
    EXPECT_EQ(MatchPathPrefix("/build/tree/src/core/file.cpp"), std::strlen("/build/tree/"));
    EXPECT_EQ(MatchPathPrefix("/BUILD/Tree/src/x.c"), std::strlen("/build/tree/"));
    EXPECT_EQ(MatchPathPrefix("/elsewhere/src/x.c"), 0u);
    EXPECT_EQ(MatchPathPrefix(nullptr), 0u);
    AddAbsolute("lib/x.c", "C:\\work\\lib\\x.c");
    EXPECT_EQ(MatchPathPrefix("C:/work/lib/x.c"), std::strlen("C:/work/"));

    // The first registered prefix that matches wins.
    AddAbsolute("x.c", "/build/x.c");
    EXPECT_EQ(MatchPathPrefix("/build/tree/y.c"), std::strlen("/build/tree/"));
    EXPECT_EQ(MatchPathPrefix("/build/y.c"), std::strlen("/build/"));

    // Fill the pool: a path whose length + 1 no longer fits is ignored even if its prefix would.
    const std::string path = "/" + std::string(200, 'd') + "/f.cpp";
    while (PathPrefixPoolUsed() + path.size() + 1 <= kPathPrefixPoolSize) {
        const size_t before = PathPrefixPoolUsed();
        AddAbsolute("f.cpp", path);
        ASSERT_EQ(PathPrefixPoolUsed(), before + path.size() - 5 + 1);
    }
    const size_t full = PathPrefixPoolUsed();
    AddAbsolute("f.cpp", path);
    AddPathPrefix("f.cpp", path.c_str());
    EXPECT_EQ(PathPrefixPoolUsed(), full);
    EXPECT_LE(full, kPathPrefixPoolSize);
    // A short path may still fit in what is left.
    if (kPathPrefixPoolSize - full >= 7) {
        AddAbsolute("b.c", "/a/b.c");
        EXPECT_EQ(PathPrefixPoolUsed(), full + 4);
    }
    EXPECT_EQ(MatchPathPrefix("/build/tree/y.c"), std::strlen("/build/tree/"));
}

}  // namespace
}  // namespace Corvalen::File
