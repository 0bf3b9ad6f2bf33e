// The streaming transport against the download servers' stand-in: plain and split layouts,
// ranges over any number of parts, digests, retries and the failure reports.
#include "streaming/transport/transport.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "streaming/url/download.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Streaming::Transport {
namespace {

// A linear congruential generator with a fixed seed, so each run gets the same bytes and a failure
// can be repeated. The uint32_t state wraps modulo 2^32 by definition.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245 + 12345;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With varied data, bytes fetched from a wrong offset are unlikely to compare
        // equal.
        c = static_cast<char>(state >> 24);
    }
    return data;
}

// Reads the head of the error chain, or gives an empty string when the chain is empty, so a
// comparison after a missing report fails instead of dereferencing null.
std::string NewestMessage() {
    Error::ErrorEntry* entry = Error::GetErrorChain();
    return entry != nullptr ? entry->message : "";
}

int32_t NewestCode() {
    Error::ErrorEntry* entry = Error::GetErrorChain();
    return entry != nullptr ? entry->code : -1;
}

// With a 16-byte block size each stored block is 48 bytes: 16 of data, then 32 digest characters.
// Bytes 20 to 29 lie in block 1, stored at 48 to 95, and the wanted data starts 4 bytes into it.
// Bytes 990 to 999 span blocks 61 and 62; block 62 holds only 8 data bytes, so the range ends at
// 999 plus the 63 digests up to there.
TEST(TransportRangeTest, StoredRangeCoversWholeBlocksWithTheirDigests) {
    struct Case {
        int64_t offset, length, fileSize;
        int32_t md5Size;
        int64_t first, last, skip;
    };
    const std::vector<Case> cases = {
        {20, 10, 1000, 16, 48, 95, 4},
        {990, 10, 1000, 16, 990 - 14 + 61 * 32, 999 + 63 * 32, 14},
        {0, 16, 1000, 16, 0, 47, 0},
        {0, 1000, 1000, 16, 0, 999 + 63 * 32, 0},
        {16, 17, 1000, 16, 48, 48 * 3 - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        // StoredRange rewrites both ends in place, from inclusive data offsets to inclusive stored
        // offsets, and returns how many leading data bytes to drop.
        int64_t first = c.offset;
        int64_t last = c.offset + c.length - 1;
        EXPECT_EQ(StoredRange(&first, &last, c.md5Size, c.fileSize), c.skip);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

class TransportTest : public ::testing::Test {
protected:
    static constexpr int64_t kSize = 1000;

    // The server has to be running before Url can name it in the list. Both files hold the same
    // data, so plain and split reads are compared with the same string. The error chain is emptied
    // last, so reports from an earlier test cannot be taken for this one's.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(servers_.Start(1, &error)) << error;
        servers_.AddFile("/files/plain.bin", data_);
        servers_.AddSplitFile("/files/split.bin", data_, 16, 64);
        list_ = new URL::ServerList();
        list_->AddRef();
        list_->AddServer(servers_.Url(0, "/"));
        layout_.md5Size = 16;
        layout_.splitSize = 64;
        Error::SetErrorChain(nullptr);
    }
    void TearDown() override {
        // Joins the download thread before the fixture gives up its reference to the server list,
        // so no request is still running there by then.
        URL::ShutdownDownloadThread();
        list_->Release();
    }

    // The path has no leading slash; one is added for the URL. The context gets the layout as a
    // pointer, so the layout must outlive the fetch. A null layout means the file is stored
    // plainly. Two attempts are the least that can show a retry.
    TransferContext Context(const std::string& path, const Manifests::TransportItem* layout) {
        TransferContext context;
        context.transportItem = layout;
        context.url = servers_.Url(0, "/" + path);
        context.path = path;
        context.attempts = 2;
        context.servers = list_;
        return context;
    }

    // The part names and ranges the servers were asked for, in order.
    std::vector<std::string> Asked() {
        std::vector<std::string> asked;
        for (const auto& record : servers_.Requests())
            asked.push_back(record.path + " " + record.range);
        return asked;
    }

    const std::string data_ = Pattern(kSize);
    DownloadServer::Server servers_;
    URL::ServerList* list_ = nullptr;
    Manifests::TransportItem layout_{"split"};
};

TEST_F(TransportTest, PlainFileGetsExactlyItsRange) {
    std::string out(50, '\0');
    // The arguments after the buffer are the file size, the offset and the length. HTTP ranges
    // include both ends, so 50 bytes from offset 100 become 100-149.
    ASSERT_TRUE(FetchRange(Context("files/plain.bin", nullptr), out.data(), kSize, 100, 50));
    EXPECT_EQ(out, data_.substr(100, 50));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"/files/plain.bin bytes=100-149"}));
}

TEST_F(TransportTest, SplitLayoutRangesOverAnyNumberOfParts) {
    // Parts hold 64 data bytes (4 blocks of 16, 192 stored bytes); 1000 bytes make 16 parts.
    struct Case {
        const char* name;
        int64_t offset;
        int64_t length;
        std::vector<std::string> asked;
    };
    // Data bytes 50 to 249 start in block 3 of part 0 (stored 144-191), take parts 1 and 2 whole
    // and end in the last block of part 3. Part 15 starts at data byte 960 and holds 40 bytes in
    // blocks of 16, 16 and 8, so its stored size is 40 + 3 * 32 = 136; byte 990 is in its block 1,
    // which gives 48-135.
    const std::vector<Case> cases = {
        {"inside one block", 20, 10, {"/files/split.bin.0 bytes=48-95"}},
        {"across a part boundary",
         60,
         10,
         {"/files/split.bin.0 bytes=144-191", "/files/split.bin.1 bytes=0-47"}},
        {"longer than a part",
         50,
         200,
         {"/files/split.bin.0 bytes=144-191", "/files/split.bin.1 bytes=0-191",
          "/files/split.bin.2 bytes=0-191", "/files/split.bin.3 bytes=0-191"}},
        {"the clipped last block", 990, 10, {"/files/split.bin.15 bytes=48-135"}},
        {"the whole file", 0, kSize, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server records requests across cases, so the list is emptied to leave only this
        // case's.
        servers_.ClearRequests();
        std::string out(static_cast<size_t>(c.length), '\0');
        ASSERT_TRUE(
            FetchRange(Context("files/split.bin", &layout_), out.data(), kSize, c.offset, c.length))
            << NewestMessage();
        EXPECT_EQ(out, data_.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
        // An empty list means that only the number of requests is checked, as for the whole file
        // with its 16 parts.
        if (!c.asked.empty()) {
            EXPECT_EQ(Asked(), c.asked);
        } else {
            EXPECT_EQ(Asked().size(), 16u);
        }
    }
}

TEST_F(TransportTest, DigestsAreCheckedInEitherLetterCase) {
    // The same layout with upper-case digests, and one with a wrong byte in its second part.
    auto parts = DownloadServer::LaySplitLayout("/files/upper.bin", data_, 16, 64);
    for (auto& [name, bytes] : parts) {
        for (size_t block = 0; block < bytes.size(); block += 48) {
            // Skips the 16 data bytes of each stored block and changes only digest characters;
            // changing data would break the digests themselves. Digits pass through toupper as
            // they are.
            for (size_t i = block + 16; i < std::min(block + 48, bytes.size()); ++i)
                bytes[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i])));
        }
        servers_.AddFile(name, bytes);
    }
    auto broken = DownloadServer::LaySplitLayout("/files/broken.bin", data_, 16, 64);
    // Byte 5 is in the data of the part's first block, so flipping one bit leaves the stored
    // digest unchanged but no longer matching.
    broken[1].second[5] ^= 1;
    for (auto& [name, bytes] : broken)
        servers_.AddFile(name, bytes);

    std::string out(100, '\0');
    // Data bytes 30 to 129 reach over parts 0, 1 and 2, the middle one whole.
    EXPECT_TRUE(FetchRange(Context("files/upper.bin", &layout_), out.data(), kSize, 30, 100));
    EXPECT_EQ(out, data_.substr(30, 100));

    servers_.ClearRequests();
    EXPECT_FALSE(FetchRange(Context("files/broken.bin", &layout_), out.data(), kSize, 30, 100));
    // The status is 206 because the HTTP exchange succeeded and only the digest comparison failed.
    // The URL in the message is the file's, without the part number.
    EXPECT_EQ(NewestMessage(),
              "MD5 check failed - " + servers_.Url(0, "/files/broken.bin") + " (206)");
    // The bad part used both its tries; the part after it was still fetched.
    EXPECT_EQ(Asked(), (std::vector<std::string>{
                           "/files/broken.bin.0 bytes=48-191", "/files/broken.bin.1 bytes=0-191",
                           "/files/broken.bin.1 bytes=0-191", "/files/broken.bin.2 bytes=0-47"}));
}

TEST_F(TransportTest, RetriesAndFailureReports) {
    struct Case {
        const char* name;
        DownloadServer::ServerOptions options;
        std::string path;
        bool ok;
        std::string message;  // before " - <url> (<status>)"
        int status;
        int32_t code;
    };
    DownloadServer::ServerOptions cutOnce;
    // The first answer is cut after 20 bytes and the next is left whole, so the second of the two
    // attempts can succeed.
    cutOnce.closeAfterBytes = 20;
    cutOnce.closeCount = 1;
    DownloadServer::ServerOptions missing;
    missing.status = 404;
    DownloadServer::ServerOptions ignoring;
    // The server then sends the whole file with status 200, which is refused for a range starting
    // at byte 100: its first bytes would be taken for those at 100.
    ignoring.honourRange = false;
    const std::vector<Case> cases = {
        {"a cut connection, then a whole answer", cutOnce, "files/plain.bin", true, "", 0, 0},
        {"not found", missing, "files/plain.bin", false, "DownloadURL failed - File not found", 404,
         URL::DOWNLOAD_NOT_FOUND},
        {"a missing file",
         {},
         "files/none.bin",
         false,
         "DownloadURL failed - File not found",
         404,
         URL::DOWNLOAD_NOT_FOUND},
        {"a server that ignores Range", ignoring, "files/plain.bin", false, "DownloadURL failed",
         200, URL::DOWNLOAD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.SetOptions(0, c.options);
        // Each case starts with an empty chain, so the message and code checked below come from
        // its own fetch.
        Error::SetErrorChain(nullptr);
        std::string out(100, '\0');
        const TransferContext context = Context(c.path, nullptr);
        EXPECT_EQ(FetchRange(context, out.data(), kSize, 100, 100), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, data_.substr(100, 100));
        } else {
            EXPECT_EQ(NewestMessage(),
                      c.message + " - " + context.url + " (" + std::to_string(c.status) + ")");
            EXPECT_EQ(NewestCode(), c.code);
            EXPECT_EQ(Error::GetErrorChain()->category, Error::CATEGORY_URL);
        }
    }
    // A server that ignores Range still answers a range from the file's start.
    std::string start(100, '\0');
    // The options of the last case are still set, so the answer is again a 200 with all 1000
    // bytes. It is accepted because the range starts at byte 0, and only the first 100 bytes are
    // kept.
    EXPECT_TRUE(FetchRange(Context("files/plain.bin", nullptr), start.data(), kSize, 0, 100));
    EXPECT_EQ(start, data_.substr(0, 100));
}

TEST_F(TransportTest, LayoutsThatCannotBeReadFail) {
    struct Case {
        const char* name;
        int32_t md5Size;
        int32_t splitSize;
        int64_t offset;
        int64_t length;
    };
    // Both sizes must be nonzero to divide a file into parts and blocks. The third case ends at
    // 995 + 10 = 1005, past the 1000 bytes of the file.
    const std::vector<Case> cases = {
        {"split size 0", 16, 0, 0, 10},
        {"md5 size 0", 0, 64, 0, 10},
        {"beyond the file", 16, 64, 995, 10},
        {"negative offset", 16, 64, -1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifests::TransportItem layout("bad");
        layout.md5Size = c.md5Size;
        layout.splitSize = c.splitSize;
        std::string out(10, '\0');
        EXPECT_FALSE(
            FetchRange(Context("files/split.bin", &layout), out.data(), kSize, c.offset, c.length));
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(NewestMessage().rfind("Unknown error - ", 0), 0u);
    }
    // The layout and range are rejected before a request is sent.
    EXPECT_TRUE(servers_.Requests().empty());
}

TEST_F(TransportTest, SchemesAndTheOfflineSwitch) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(folder / "local.bin", std::ios::binary) << data_;
    TransferContext local;
    // The upper-case scheme shows that schemes are matched without regard to case. This context
    // has no layout and no server list.
    local.url = "FILE://" + folder.path() + "/local.bin";
    std::string out(10, '\0');
    ASSERT_TRUE(FetchRange(local, out.data(), kSize, 500, 10));
    EXPECT_EQ(out, data_.substr(500, 10));
    EXPECT_FALSE(FetchRange(local, out.data(), kSize, 995, 10));  // short read

    TransferContext other = Context("files/plain.bin", nullptr);
    other.url = "ftp://example/files/plain.bin";
    EXPECT_FALSE(FetchRange(other, out.data(), kSize, 0, 10));

    DisableDownloads();
    // These checks are EXPECT, not ASSERT, so a failure still reaches EnableDownloads and does not
    // leave the switch off for later tests. The switch stops file URLs as well as HTTP ones.
    EXPECT_TRUE(AreDownloadsDisabled());
    EXPECT_FALSE(FetchRange(Context("files/plain.bin", nullptr), out.data(), kSize, 0, 10));
    EXPECT_FALSE(FetchRange(local, out.data(), kSize, 500, 10));
    EnableDownloads();
    EXPECT_TRUE(servers_.Requests().empty());
}

}  // namespace
}  // namespace Corvalen::Streaming::Transport
