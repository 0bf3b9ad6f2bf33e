// Streams written by the gzip, bzip2 and xz command-line tools decode as archive units. Each tool
// has its own encoder (gzip's deflate is not zlib's), so these check the stages against data
// this project did not write. A test is skipped when its tool is missing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/codec/codec_test_data.h"
#include "archive/codec/zcomp.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_ZComp {
namespace {

using testing::Bytes;

bool HasTool(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// The tool's output for `input`, run as "<command> < in > out"; empty when the tool failed.
Bytes RunTool(const ostv::testing::TempFolder& folder, const std::string& command,
              const Bytes& input) {
    const std::string in = folder / "input";
    const std::string out = folder / "output";
    if (!ostv::testing::WriteFile(in, std::string(input.begin(), input.end())))
        return {};
    const std::string line = command + " < '" + in + "' > '" + out + "'";
    if (std::system(line.c_str()) != 0)
        return {};
    const std::string bytes = ostv::testing::ReadFile(out);
    return Bytes(bytes.begin(), bytes.end());
}

// The deflate data of a gzip member, wrapped as a zlib stream: header, data, Adler-32.
Bytes GzipToZlib(const Bytes& gzip, const Bytes& original) {
    if (gzip.size() < 18 || gzip[0] != 0x1F || gzip[1] != 0x8B || gzip[2] != 8)
        return {};
    const uint8_t flags = gzip[3];
    size_t at = 10;
    if (flags & 0x04)
        at += 2 + (gzip[at] | gzip[at + 1] << 8);
    for (uint8_t text : {uint8_t{0x08}, uint8_t{0x10}}) {
        if (flags & text) {
            while (at < gzip.size() && gzip[at] != 0)
                ++at;
            ++at;
        }
    }
    if (flags & 0x02)
        at += 2;
    if (at + 8 > gzip.size())
        return {};
    Bytes zlib = {0x78, 0xDA};
    zlib.insert(zlib.end(), gzip.begin() + static_cast<std::ptrdiff_t>(at), gzip.end() - 8);
    const uLong adler =
        adler32(adler32(0, nullptr, 0), original.data(), static_cast<uInt>(original.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        zlib.push_back(static_cast<uint8_t>(adler >> shift));
    return zlib;
}

struct Input {
    const char* name;
    Bytes data;
};

std::vector<Input> Inputs() {
    return {{"text 4096", testing::TextBytes(4096)},
            {"text 16384", testing::TextBytes(16384, 5)},
            {"zeros 65536", Bytes(65536, 0)},
            {"sparse 16384", testing::SparseBytes(16384)}};
}

void ExpectUnitDecodes(const Bytes& unit, const Bytes& original) {
    ASSERT_GT(unit.size(), 1u);
    ASSERT_LT(unit.size(), original.size());
    Bytes output(original.size());
    uint32_t length = static_cast<uint32_t>(output.size());
    ASSERT_TRUE(
        Decompress(output.data(), &length, unit.data(), static_cast<uint32_t>(unit.size())));
    EXPECT_EQ(length, original.size());
    EXPECT_EQ(output, original);
}

TEST(ToolStreamsTest, GzipDeflateDataDecodesThroughTheZlibStage) {
    if (!HasTool("gzip"))
        GTEST_SKIP() << "gzip is not installed";
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    for (const Input& input : Inputs()) {
        for (const char* command : {"gzip -1 -n -c", "gzip -9 -n -c"}) {
            SCOPED_TRACE(std::string(input.name) + ", " + command);
            const Bytes zlib = GzipToZlib(RunTool(folder, command, input.data), input.data);
            ASSERT_FALSE(zlib.empty());
            Bytes unit = {kMethodZlib};
            unit.insert(unit.end(), zlib.begin(), zlib.end());
            ExpectUnitDecodes(unit, input.data);
        }
    }
}

TEST(ToolStreamsTest, Bzip2StreamsDecode) {
    if (!HasTool("bzip2"))
        GTEST_SKIP() << "bzip2 is not installed";
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    for (const Input& input : Inputs()) {
        for (const char* command : {"bzip2 -1 -c", "bzip2 -9 -c"}) {
            SCOPED_TRACE(std::string(input.name) + ", " + command);
            const Bytes stream = RunTool(folder, command, input.data);
            ASSERT_FALSE(stream.empty());
            Bytes unit = {kMethodBzip2};
            unit.insert(unit.end(), stream.begin(), stream.end());
            ExpectUnitDecodes(unit, input.data);
        }
    }
}

// xz's "lzma" format is the 13-byte header our unit carries after its 0x00 byte, with the size
// left unknown and an end marker.
TEST(ToolStreamsTest, XzLzmaFormatDecodes) {
    if (!HasTool("xz"))
        GTEST_SKIP() << "xz is not installed";
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    for (const Input& input : Inputs()) {
        for (const char* command : {"xz --format=lzma -0 -c", "xz --format=lzma -9e -c",
                                    "xz --format=lzma --lzma1=preset=6,lc=0,lp=2,pb=0 -c"}) {
            SCOPED_TRACE(std::string(input.name) + ", " + command);
            const Bytes stream = RunTool(folder, command, input.data);
            ASSERT_GT(stream.size(), 13u);
            Bytes unit = {kMethodLzma, 0x00};
            unit.insert(unit.end(), stream.begin(), stream.end());
            ExpectUnitDecodes(unit, input.data);
        }
    }
}

}  // namespace
}  // namespace System_ZComp
