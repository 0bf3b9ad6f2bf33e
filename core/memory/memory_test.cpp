/*
 * Exercises the heap wrappers, the copy and fill helpers, warnings, the statistics stubs and the
 * module's registry entry. Most tests walk a table of named cases, with SCOPED_TRACE naming the
 * one that failed. In the allocation and warning tables the calls under test run while the table
 * is built, and the loop only inspects their results. Warning writes to the real standard error,
 * so its text is caught by redirecting the descriptor for the length of one call.
 */
#include "core/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/module/module_registry.h"

namespace Corvalen::Memory {
namespace {

// Runs `write` with standard error sent to a temporary file and returns what it wrote.
template <typename Write>
std::string CaptureStderr(Write write) {
    // Pushes out text buffered earlier, which would otherwise land in the capture file.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    write();
    // Must come before the descriptor is restored, or text still buffered would go to the real
    // standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with `capture`, so after the writes the
    // offset stands at the end and reading has to start over.
    std::rewind(capture);
    char chunk[1024];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
        text.append(chunk, got);
    std::fclose(capture);
    return text;
}

TEST(MemoryTest, AllocateHonoursTheZeroFlag) {
    Allocator allocator;
    struct Case {
        const char* name;
        void* block;
        bool zeroed;
    };
    const Case cases[] = {
        {"zeroed", Allocate(16, kAllocateZeroed), true},
        {"plain", Allocate(16, 0), false},
        {"allocator zeroed", Allocate(&allocator, 16, kAllocateZeroed), true},
        {"null allocator", Allocate(nullptr, 16, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.block, nullptr);
        // Plain blocks get no content check, as malloc leaves their bytes indeterminate.
        if (c.zeroed) {
            const unsigned char zeros[16] = {};
            EXPECT_EQ(std::memcmp(c.block, zeros, sizeof zeros), 0);
        }
        std::memset(c.block, 0x5A, 16);  // every byte is usable
        Free(c.block);
    }
    Free(nullptr);
    Free(&allocator, nullptr);
}

TEST(MemoryTest, ReallocateKeepsTheContents) {
    auto* block = static_cast<char*>(Allocate(4, 0));
    ASSERT_NE(block, nullptr);
    // Four bytes, so the terminator is copied too and the string comparisons after each resize
    // stay valid.
    std::memcpy(block, "abc", 4);
    // The braced type selects the overload: a plain int converts equally well to uint32_t and
    // uint64_t, so the call would be ambiguous.
    block = static_cast<char*>(Reallocate(block, uint32_t{4096}));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    block = static_cast<char*>(Reallocate(block, uint64_t{8192}));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    block = static_cast<char*>(Reallocate(nullptr, block, uint64_t{16}));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    Free(block);
}

TEST(MemoryTest, SafeCopyHandlesEveryOverlap) {
    struct Case {
        const char* name;
        int destination;
        int source;
        int length;
        const char* expected;
    };
    // In "forward overlap" the ranges start 2 apart with length 6, so memmove is chosen and
    // "012345" lands whole at offset 2. A simple ascending copy would reread bytes it had just
    // written and give "01010101" there. "apart" has distance 10 against length 4 and takes the
    // memcpy path.
    const Case cases[] = {
        {"apart", 10, 0, 4, "01234567890123ef"},
        {"forward overlap", 2, 0, 6, "0101234589abcdef"},
        {"backward overlap", 0, 2, 6, "2345676789abcdef"},
        {"same range", 3, 3, 5, "0123456789abcdef"},
        {"nothing", 0, 8, 0, "0123456789abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[17] = "0123456789abcdef";
        void* result =
            SafeCopy(buffer + c.destination, buffer + c.source, static_cast<std::size_t>(c.length));
        EXPECT_EQ(result, buffer + c.destination);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(MemoryTest, FillTakesLengthBeforeValue) {
    char buffer[6] = "xxxxx";
    // Four of the five letters change to 'A' (0x41); the surviving 'x' shows that the fill stops
    // at its length.
    EXPECT_EQ(Fill(buffer, 4, 0x41), buffer);
    EXPECT_STREQ(buffer, "AAAAx");
    EXPECT_EQ(Fill(buffer, 0, 0x42), buffer);
    EXPECT_STREQ(buffer, "AAAAx");
}

TEST(MemoryTest, PhysicalMemorySizeIsTheInstalledMemory) {
    const uint64_t size = GetPhysicalMemorySize();
    EXPECT_EQ(size, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    // The floor of 64 MiB (67108864 bytes) keeps two equal zeros from passing the comparison
    // above.
    EXPECT_GT(size, uint64_t{64} << 20);
}

TEST(MemoryTest, WarningRewritesI64AndBoundsItsText) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The 5000-character case yields 4095 because the 4096-byte text buffer gives its last place
    // to the terminator. The temporary string lives until the Warning call has returned, so its
    // c_str() stays valid throughout.
    const Case cases[] = {
        {"64-bit value", CaptureStderr([] { Warning("big %I64d/%I64u\n", -5LL, 7ULL); }),
         "big -5/7\n"},
        {"null format", CaptureStderr([] { Warning(nullptr); }), ""},
        {"long text is cut", CaptureStderr([] { Warning("%s", std::string(5000, 'w').c_str()); }),
         std::string(4095, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(MemoryTest, StatisticsAreStubs) {
    SetTrackingEnabled(true);
    ResetStatistics();
    MarkCheckpoint("start");
    void* block = Allocate(100, 0);
    DumpStatistics();
    // Still 0 although a 100-byte block is live at this point.
    EXPECT_EQ(GetAllocatedBytes(), 0u);
    EXPECT_EQ(GetAllocationCount(), 0u);
    EXPECT_TRUE(ValidateHeap());
    Free(block);
    { AutoreleasePool scope; }
}

TEST(MemoryTest, ModuleIsRegisteredWithItsOwnUse) {
    const Using::ModuleRecord* record = Using::FindModuleRecord(kModuleName);
    ASSERT_NE(record, nullptr);
    // A lower bound, since other holders in the process may have uses of the module as well.
    EXPECT_GE(record->useCount, 1);
    EXPECT_EQ(record->shutdown, &Using::DefaultShutdown);
}

}  // namespace
}  // namespace Corvalen::Memory
