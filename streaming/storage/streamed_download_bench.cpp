// Throughput of a streamed download from the download servers' stand-in (tools/download_server,
// run in this process on 127.0.0.1) into a partial file, beside the command-line clients on the
// same file from the same servers:
//
// 1. One server: the transport fetches the file in runs of 127 blocks (what the storage's HTTP
//    source asks for at most), one request after the other, and a writer thread writes each run
//    into a PartialFile while the next one is fetched (as the storage thread does); beside
//    `curl -o` of the whole file. Goal: at least 0.95 of curl's rate.
// 2. Eight servers: eight threads fetch runs through one list of the eight servers (each fetch
//    ranks the list and asks its best server), the writer writes them into one PartialFile;
//    beside `aria2c -x8 -s8` with the eight servers as mirrors of the file.
//
// The file is 1 GiB (OSTV_BENCH_DOWNLOAD_MIB=N for another size), in a private temporary folder
// on /tmp; every client writes its copy beside it, and each copy is compared with the source.
// Opening the partial file (which reserves its whole size first) is timed apart and left out of
// the rate, as aria2c's file allocation is turned off. Each case runs three times; the best rate
// counts. A summary table ends the output. Exit status 1 only when the servers cannot be started
// or a copy differs; a missed goal or a missing peer program is printed, not failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/file_api.h"
#include "streaming/storage/partial_file.h"
#include "streaming/transport/transport.h"
#include "streaming/url/download.h"
#include "streaming/url/server_list.h"
#include "testing/temp_folder.h"
#include "testing/timed_program.h"
#include "tools/download_server/download_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Corvalen::Storage::PartialFile;
namespace Transport = Corvalen::Streaming::Transport;

constexpr int kServers = 8;
constexpr int kRuns = 3;
constexpr int64_t kRun = 127 * int64_t{16384};
constexpr double kGoalBesideCurl = 0.95;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

bool WriteSource(const std::string& path, int64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint32_t> chunk(1 << 20);  // 4 MiB
    uint32_t state = 1;
    for (int64_t written = 0; written < size && out;) {
        for (uint32_t& word : chunk) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            word = state;
        }
        const int64_t bytes = std::min<int64_t>(size - written, chunk.size() * 4);
        out.write(reinterpret_cast<const char*>(chunk.data()), bytes);
        written += bytes;
    }
    return static_cast<bool>(out.flush());
}

// Compares the first `size` bytes of two files.
bool SameBytes(const std::string& a, const std::string& b, int64_t size) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 22);
    std::vector<char> y(1 << 22);
    for (int64_t at = 0; at < size;) {
        const auto bytes = static_cast<std::streamsize>(std::min<int64_t>(size - at, x.size()));
        if (!left.read(x.data(), bytes) || !right.read(y.data(), bytes))
            return false;
        if (std::memcmp(x.data(), y.data(), static_cast<size_t>(bytes)) != 0)
            return false;
        at += bytes;
    }
    return true;
}

using ostv::testing::TimedProgramRun;

struct Result {
    double seconds = -1;  // best of the runs; negative when it failed
    double openSeconds = 0;
};

// The streamed download: `threads` fetchers over the list, runs written into one partial file.
Result Streamed(Corvalen::URL::ServerList* list, const std::string& url, const std::string& path,
                const std::string& destination, int64_t size, int threads,
                const std::string& source, bool* identical) {
    Result best;
    for (int run = 0; run < kRuns; ++run) {
        std::remove(destination.c_str());
        const auto opening = Clock::now();
        PartialFile* file = PartialFile::Open(destination.c_str(), size, 1, nullptr);
        if (file == nullptr)
            return best;
        const double openSeconds = Seconds(Clock::now() - opening);

        Transport::TransferContext context;
        context.url = url;
        context.path = path;
        context.attempts = 10;
        context.servers = list;
        std::atomic<int64_t> next{0};
        std::atomic<bool> failed{false};
        // Fetched runs wait here for the writer, as they wait for the storage thread: fetching
        // goes on while earlier runs are written. At most two runs a fetcher wait.
        struct Fetched {
            int64_t offset;
            int64_t length;
            std::vector<char> bytes;
        };
        std::mutex queueLock;
        std::condition_variable changed;
        std::vector<Fetched> queue;
        std::vector<std::vector<char>> spare;
        int fetching = threads;
        const size_t maxQueued = static_cast<size_t>(2 * threads);
        const auto start = Clock::now();
        std::thread writer([&] {
            for (;;) {
                Fetched run;
                {
                    std::unique_lock<std::mutex> hold(queueLock);
                    changed.wait(hold, [&] { return !queue.empty() || fetching == 0; });
                    if (queue.empty())
                        return;
                    run = std::move(queue.front());
                    queue.erase(queue.begin());
                }
                changed.notify_all();
                if (!file->WriteBlocks(run.bytes.data(), run.offset, run.length))
                    failed.store(true);
                std::lock_guard<std::mutex> hold(queueLock);
                spare.push_back(std::move(run.bytes));
            }
        });
        std::vector<std::thread> fetchers;
        for (int t = 0; t < threads; ++t) {
            fetchers.emplace_back([&] {
                for (;;) {
                    const int64_t offset = next.fetch_add(kRun);
                    if (offset >= size || failed.load())
                        break;
                    const int64_t length = std::min(kRun, size - offset);
                    std::vector<char> buffer;
                    {
                        std::unique_lock<std::mutex> hold(queueLock);
                        changed.wait(hold, [&] { return queue.size() < maxQueued; });
                        if (!spare.empty()) {
                            buffer = std::move(spare.back());
                            spare.pop_back();
                        }
                    }
                    buffer.resize(static_cast<size_t>(kRun));
                    if (!Transport::FetchRange(context, buffer.data(), size, offset, length)) {
                        failed.store(true);
                        break;
                    }
                    {
                        std::lock_guard<std::mutex> hold(queueLock);
                        queue.push_back(Fetched{offset, length, std::move(buffer)});
                    }
                    changed.notify_all();
                }
                {
                    std::lock_guard<std::mutex> hold(queueLock);
                    --fetching;
                }
                changed.notify_all();
            });
        }
        for (std::thread& fetcher : fetchers)
            fetcher.join();
        writer.join();
        const bool whole = !failed.load() && file->AllBlocksPresent();
        delete file;
        const double seconds = Seconds(Clock::now() - start);
        if (!whole)
            return best;
        if (run == 0)
            *identical = SameBytes(source, destination, size);
        if (best.seconds < 0 || seconds < best.seconds) {
            best.seconds = seconds;
            best.openSeconds = openSeconds;
        }
    }
    std::remove(destination.c_str());
    return best;
}

Result Program(const std::vector<std::string>& arguments, const std::string& destination,
               int64_t size, const std::string& source, bool* identical) {
    Result best;
    for (int run = 0; run < kRuns; ++run) {
        std::remove(destination.c_str());
        const double seconds = TimedProgramRun(arguments);
        if (seconds < 0)
            return best;
        if (run == 0)
            *identical = SameBytes(source, destination, size);
        if (best.seconds < 0 || seconds < best.seconds)
            best.seconds = seconds;
    }
    std::remove(destination.c_str());
    return best;
}

std::string Rate(const Result& result, int64_t size) {
    return ostv::testing::RateText(size, result.seconds);
}

}  // namespace

int main() {
    int64_t mib = 1024;
    if (const char* text = std::getenv("OSTV_BENCH_DOWNLOAD_MIB"); text != nullptr)
        mib = std::max<int64_t>(1, std::atoll(text));
    const int64_t size = mib << 20;

    ostv::testing::TempFolder folder("ostv-download-bench");
    if (!folder.ok()) {
        std::fprintf(stderr, "streamed_download_bench: no temporary folder\n");
        return 1;
    }
    std::filesystem::create_directories(folder / "served");
    const std::string source = folder / "served/file.bin";
    if (!WriteSource(source, size)) {
        std::fprintf(stderr, "streamed_download_bench: cannot write the %lld MiB file\n",
                     static_cast<long long>(mib));
        return 1;
    }
    DownloadServer::Server servers;
    std::string error;
    if (!servers.Start(kServers, &error)) {
        std::fprintf(stderr, "streamed_download_bench: %s\n", error.c_str());
        return 1;
    }
    servers.ServeFolder(folder / "served");

    auto* one = new Corvalen::URL::ServerList();
    one->AddRef();
    one->AddServer(servers.Url(0, "/"));
    auto* eight = new Corvalen::URL::ServerList();
    eight->AddRef();
    std::vector<std::string> mirrors;
    for (int i = 0; i < kServers; ++i) {
        eight->AddServer(servers.Url(i, "/"));
        mirrors.push_back(servers.Url(i, "/file.bin"));
    }

    std::printf("streamed download of %lld MiB from 127.0.0.1, best of %d runs\n",
                static_cast<long long>(mib), kRuns);
    bool ok = true;
    bool identical = false;
    const Result curl = Program({"curl", "-s", "-f", "-o", folder / "curl.bin", mirrors[0]},
                                folder / "curl.bin", size, source, &identical);
    if (curl.seconds >= 0 && !identical)
        ok = false;
    const Result ours =
        Streamed(one, mirrors[0], "file.bin", folder / "ours.bin", size, 1, source, &identical);
    if (ours.seconds >= 0 && !identical)
        ok = false;
    std::vector<std::string> aria = {"aria2c",
                                     "-q",
                                     "-x8",
                                     "-s8",
                                     "-k1M",
                                     "--file-allocation=none",
                                     "--allow-overwrite=true",
                                     "--auto-file-renaming=false",
                                     "-d",
                                     folder.path(),
                                     "-o",
                                     "aria.bin"};
    aria.insert(aria.end(), mirrors.begin(), mirrors.end());
    const Result aria2 = Program(aria, folder / "aria.bin", size, source, &identical);
    if (aria2.seconds >= 0 && !identical)
        ok = false;
    const Result ours8 = Streamed(eight, mirrors[0], "file.bin", folder / "ours8.bin", size,
                                  kServers, source, &identical);
    if (ours8.seconds >= 0 && !identical)
        ok = false;

    Corvalen::URL::ShutdownDownloadThread();
    one->Release();
    eight->Release();
    servers.Stop();

    std::printf("\n%-44s %12s %10s\n", "case", "rate", "beside");
    std::printf("%-44s %12s %10s\n", "curl -o, one server", Rate(curl, size).c_str(), "");
    char ratio[32] = "-";
    if (curl.seconds > 0 && ours.seconds > 0)
        std::snprintf(ratio, sizeof ratio, "%.2fx", curl.seconds / ours.seconds);
    std::printf("%-44s %12s %10s  (goal >= %.2fx curl; open %.2f s)\n",
                "transport into a PartialFile, one server", Rate(ours, size).c_str(), ratio,
                kGoalBesideCurl, ours.openSeconds);
    std::printf("%-44s %12s %10s\n", "aria2c -x8 -s8, eight servers", Rate(aria2, size).c_str(),
                "");
    std::snprintf(ratio, sizeof ratio, "-");
    if (aria2.seconds > 0 && ours8.seconds > 0)
        std::snprintf(ratio, sizeof ratio, "%.2fx", aria2.seconds / ours8.seconds);
    std::printf("%-44s %12s %10s  (beside aria2c; open %.2f s)\n",
                "transport, 8 threads, eight servers", Rate(ours8, size).c_str(), ratio,
                ours8.openSeconds);
    if (curl.seconds > 0 && ours.seconds > 0 && curl.seconds / ours.seconds < kGoalBesideCurl)
        std::printf("goal missed: %.2fx curl\n", curl.seconds / ours.seconds);
    if (!ok) {
        std::fprintf(stderr, "streamed_download_bench: a copy differs from the file\n");
        return 1;
    }
    return 0;
}
