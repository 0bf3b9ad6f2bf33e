// Streamed files end to end: ranges fetched by the transport from several servers, some of them
// faulty, into a partial file; and a partial file whose writer was killed, reopened and
// completed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "streaming/storage/partial_file.h"
#include "streaming/storage/storage_test_support.h"
#include "streaming/transport/transport.h"
#include "streaming/url/download.h"
#include "streaming/url/server_list.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Storage {
namespace {

using Testing::OnDisk;
using Testing::Pattern;
using Testing::ReadPartialFile;
using Testing::SetBlocks;

constexpr int32_t kBlock = 16384;

// Fetches [offset, offset + length) through the transport into the file's blocks. The storage
// above the transport asks again when a fetch fails: so does this, a bounded number of times.
bool FetchInto(PartialFile* file, const Streaming::Transport::TransferContext& context,
               int64_t offset, int64_t length) {
    std::string buffer(static_cast<size_t>(length), '\0');
    for (int call = 0; call < 10; ++call) {
        if (Streaming::Transport::FetchRange(context, buffer.data(), file->dataSize(), offset,
                                             length)) {
            return file->WriteBlocks(buffer.data(), offset, length);
        }
    }
    return false;
}

TEST(StreamedDownloadTest, FaultyServersStillGiveTheExactFile) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // 45 blocks and a short one; stored in parts of 8 blocks, each block followed by its digest.
    const int64_t size = 45 * int64_t{kBlock} + 1000;
    const std::string data = Pattern(static_cast<size_t>(size), 7);
    DownloadServer::Server servers;
    std::string error;
    ASSERT_TRUE(servers.Start(3, &error)) << error;
    servers.AddSplitFile("/game/big.bin", data, kBlock, 8 * kBlock);
    DownloadServer::ServerOptions dropping;  // cuts its first answers inside their bodies
    dropping.closeAfterBytes = 3000;
    dropping.closeCount = 3;
    servers.SetOptions(0, dropping);
    DownloadServer::ServerOptions ignoring;  // answers every range with the whole part
    ignoring.honourRange = false;
    servers.SetOptions(1, ignoring);
    DownloadServer::ServerOptions missing;
    missing.status = 404;
    servers.SetOptions(2, missing);

    auto* list = new URL::ServerList();
    list->AddRef();
    for (int i = 0; i < 3; ++i)
        list->AddServer(servers.Url(i, "/"));
    Streaming::Manifests::TransportItem layout("split");
    layout.md5Size = kBlock;
    layout.splitSize = 8 * kBlock;
    Streaming::Transport::TransferContext context;
    context.transportItem = &layout;
    context.url = servers.Url(0, "/game/big.bin");
    context.path = "game/big.bin";
    context.attempts = 5;
    context.servers = list;
    std::srand(3);

    // Three blocks at a time, some left out: the bits on disk show exactly what was written.
    const std::string path = folder / "data/big.bin";
    PartialFile* file = PartialFile::Open(path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    std::vector<int32_t> written;
    for (int32_t block = 0; block < 46; block += 3) {
        if (block == 6 || block == 21 || block == 39)
            continue;
        const int64_t offset = int64_t{block} * kBlock;
        const int64_t length = std::min<int64_t>(3 * kBlock, size - offset);
        ASSERT_TRUE(FetchInto(file, context, offset, length)) << "block " << block;
        for (int32_t b = block; b < block + 3 && b < 46; ++b)
            written.push_back(b);
    }
    delete file;
    OnDisk disk = ReadPartialFile(path, size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(SetBlocks(disk.bits, 46), written);
    for (const int32_t block : written) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        ASSERT_EQ(disk.data.substr(at, kBlock), data.substr(at, kBlock)) << "block " << block;
    }

    // The rest, after reopening: the file is whole and byte-identical.
    file = PartialFile::Open(path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    for (const int32_t block : {6, 21, 39}) {
        ASSERT_TRUE(FetchInto(file, context, int64_t{block} * kBlock, 3 * kBlock))
            << "block " << block;
    }
    EXPECT_TRUE(file->AllBlocksPresent());
    delete file;
    disk = ReadPartialFile(path, size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(disk.data, data);
    EXPECT_EQ(SetBlocks(disk.bits, 46).size(), 46u);

    // Every attempt was one request; each failure counted against its server.
    URL::ShutdownDownloadThread();
    const std::vector<DownloadServer::RequestRecord> log = servers.Requests();
    std::vector<URL::ServerEntry> stats(3, URL::ServerEntry(""));
    for (const URL::ServerEntry& entry : list->Snapshot()) {
        for (int i = 0; i < 3; ++i) {
            if (entry.name == servers.Url(i, "/"))
                stats[static_cast<size_t>(i)] = entry;
        }
    }
    double requests[3] = {0, 0, 0};
    double cut = 0;
    double wrongRange = 0;
    for (const auto& record : log) {
        requests[record.server] += 1;
        if (record.server == 0 && record.cut)
            cut += 1;
        if (record.server == 1 && record.range.rfind("bytes=0-", 0) != 0)
            wrongRange += 1;
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stats[static_cast<size_t>(i)].attempts, requests[i]);
        EXPECT_EQ(stats[static_cast<size_t>(i)].timeouts, 0.0);
    }
    EXPECT_EQ(stats[0].errors, cut);
    EXPECT_EQ(cut, 3.0);
    EXPECT_EQ(stats[1].errors, wrongRange);
    EXPECT_EQ(stats[2].errors, requests[2]);
    EXPECT_GT(requests[1], 0.0);
    EXPECT_GT(requests[0], requests[2]);
    const double max = list->MaxThroughput();
    EXPECT_GE(max, stats[0].averageThroughput);
    EXPECT_GT(stats[0].averageThroughput, 0.0);
    EXPECT_EQ(stats[2].averageThroughput, 0.0);
    EXPECT_GT(URL::ServerScore(stats[0], max, 1000.0), URL::ServerScore(stats[2], max, 1000.0));
    list->Release();
}

TEST(StreamedDownloadTest, KilledWriterLeavesOnlyIntactBlocksMarked) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const int32_t blocks = 12;
    const int32_t killedAt = 7;  // the block whose second half never arrives
    const int64_t size = int64_t{blocks} * kBlock;
    const std::string data = Pattern(static_cast<size_t>(size), 11);
    const std::string path = folder / "killed.bin";

    int reports[2];
    int go[2];
    ASSERT_EQ(pipe(reports), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Each block arrives in halves; the first half comes twice, as a retried piece would.
        PartialFile* file = PartialFile::Open(path.c_str(), size, 1, nullptr);
        if (file == nullptr)
            _exit(1);
        for (int32_t block = 0; block < blocks; ++block) {
            const int64_t at = int64_t{block} * kBlock;
            const int64_t half = kBlock / 2;
            file->WriteRange(data.data() + at, at, half);
            file->WriteRange(data.data() + at, at, half);
            file->FlushBitfield();
            const char report = 'h';
            if (write(reports[1], &report, 1) != 1)
                _exit(1);
            if (block == killedAt) {
                char wait = 0;
                (void)!read(go[0], &wait, 1);  // never answered: the writer is killed here
            }
            file->WriteRange(data.data() + at + half, at + half, half);
            file->FlushBitfield();
        }
        _exit(2);
    }
    for (int32_t block = 0; block <= killedAt; ++block) {
        char report = 0;
        ASSERT_EQ(read(reports[0], &report, 1), 1);
    }
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (int fd : {reports[0], reports[1], go[0], go[1]})
        close(fd);

    // Reopened: every block marked present holds its bytes; the half-written one is missing.
    PartialFile* file = PartialFile::Open(path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    std::vector<int32_t> present;
    for (int32_t block = 0; block < blocks; ++block) {
        if (!file->TestBit(block))
            continue;
        present.push_back(block);
        std::string read(kBlock, '\0');
        ASSERT_TRUE(file->Fetch(read.data(), int64_t{block} * kBlock, kBlock));
        EXPECT_EQ(read, data.substr(static_cast<size_t>(block) * kBlock, kBlock))
            << "block " << block;
    }
    std::vector<int32_t> expected;
    for (int32_t block = 0; block < killedAt; ++block)
        expected.push_back(block);
    EXPECT_EQ(present, expected);

    // The rest comes from a server; the file is then whole.
    DownloadServer::Server servers;
    std::string error;
    ASSERT_TRUE(servers.Start(1, &error)) << error;
    servers.AddFile("/killed.bin", data);
    auto* list = new URL::ServerList();
    list->AddRef();
    list->AddServer(servers.Url(0, "/"));
    Streaming::Transport::TransferContext context;
    context.url = servers.Url(0, "/killed.bin");
    context.path = "killed.bin";
    context.attempts = 2;
    context.servers = list;
    for (int32_t block = 0; block < blocks; ++block) {
        if (!file->TestBit(block)) {
            ASSERT_TRUE(FetchInto(file, context, int64_t{block} * kBlock, kBlock));
        }
    }
    delete file;
    URL::ShutdownDownloadThread();
    list->Release();
    EXPECT_EQ(servers.RequestCount(), static_cast<size_t>(blocks - killedAt));
    const OnDisk disk = ReadPartialFile(path, size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(disk.data, data);
    EXPECT_EQ(SetBlocks(disk.bits, blocks).size(), static_cast<size_t>(blocks));
}

}  // namespace
}  // namespace Corvalen::Storage
