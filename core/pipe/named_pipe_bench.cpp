// What a named-pipe exchange costs beside a plain Unix-domain stream moving the same bytes: one
// iteration sends a request frame of N bytes and reads a reply frame of N bytes back.
//
// - NamedPipe: the client loop on the benchmark thread against the server loop on its own
//   thread, in a private folder under /tmp. Both dispatchers only count what OnData hands them
//   and copy a prepared message in GetMessage.
// - PlainSocket: a socketpair with a peer thread. Each side copies its prepared message into a
//   string kept from one exchange to the next (the work GetMessage does), writes the frame with
//   blocking sends and reads the other's into one buffer with blocking reads as large as the
//   socket gives. The floor.
//
// Wall-clock time per exchange in the steady state is the figure (the two threads take turns;
// each size warms up first, as a long-lived connection would have). The sizes run from
// 64 KiB to 256 MiB, past the 16 MiB a server reserves ahead of a request's bytes; after the
// runs a table gives, for each size, the named pipe's time over the plain stream's. The goal is
// a ratio within 2 at every size from 1 MiB on.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/pipe/named_pipe.h"
#include "core/thread/thread.h"

namespace {

using namespace Corvalen;

// A private folder for the socket, removed at the end.
class BenchFolder {
public:
    BenchFolder() {
        char name[] = "/tmp/ostv-pipe-bench-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~BenchFolder() {
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Server : public NamedPipe::Dispatcher {
public:
    Server(std::string path, size_t replySize) : path_(std::move(path)), reply_(replySize, 'r') {}
    void OnData(const uint8_t*, uint32_t length, bool) override { received += length; }
    void GetMessage(std::string& message) override { message = reply_; }
    // The loop asks first once it listens.
    bool IsRunning() override {
        listening = true;
        return running.load();
    }
    std::string GetPipeName() override { return path_; }
    void OnError(const char* format, const char* name, int error) override {
        std::fprintf(stderr, format, name, error);
    }

    std::atomic<bool> running{true};
    std::atomic<bool> listening{false};
    uint64_t received = 0;  // server thread only

private:
    std::string path_;
    std::string reply_;
};

class Client : public NamedPipe::Dispatcher {
public:
    Client(benchmark::State& state, std::string path, size_t requestSize)
        : state_(state), path_(std::move(path)), request_(requestSize, 'q') {}
    void OnData(const uint8_t*, uint32_t length, bool) override { received += length; }
    void GetMessage(std::string& message) override { message = request_; }
    bool IsRunning() override { return state_.KeepRunning(); }
    std::string GetPipeName() override { return path_; }
    void OnError(const char* format, const char* name, int error) override {
        char text[512];
        std::snprintf(text, sizeof text, format, name, error);
        lastError = text;
    }

    uint64_t received = 0;
    std::string lastError;

private:
    benchmark::State& state_;
    std::string path_;
    std::string request_;
};

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}

void BM_NamedPipe(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    BenchFolder folder;
    const std::string path = folder.path() + "/bench.sock";
    Server server(path, size);
    Thread::ThreadRecord* record = nullptr;
    if (folder.path().empty() || !NamedPipe::CreateServerThread(&server, &record)) {
        state.SkipWithError("no server");
        return;
    }
    for (int waited = 0; !server.listening && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Client client(state, path, size);
    const int result = server.listening ? NamedPipe::NamedPipeClientLoop(&client) : -1;
    if (result == 0 && client.received != size * state.iterations())
        state.SkipWithError("replies cut short");
    server.running = false;
    Thread::Wait(record);
    Thread::Release(record);
    if (result != 0) {
        std::fprintf(stderr, "%s", client.lastError.c_str());
        state.SkipWithError("client failed");
    }
    Finish(state);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// One side of the plain exchange: the message is copied from `prepared` into `message` (kept
// between calls), then sent behind its length.
bool SendMessage(int fd, const std::string& prepared, std::string& message) {
    message = prepared;
    uint8_t header[4];
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<uint8_t>(message.size() >> (8 * i));
    return WriteAll(fd, header, sizeof header) &&
           WriteAll(fd, reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

void BM_PlainSocket(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::thread peer([fd = pair[1], size] {
        std::vector<uint8_t> request(4 + size);
        const std::string prepared(size, 'r');
        std::string reply;
        while (ReadAll(fd, request.data(), request.size()) && SendMessage(fd, prepared, reply)) {
        }
    });
    const std::string prepared(size, 'q');
    std::string request;
    std::vector<uint8_t> reply(4 + size);
    for (auto _ : state) {
        if (!SendMessage(pair[0], prepared, request) ||
            !ReadAll(pair[0], reply.data(), reply.size())) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    shutdown(pair[0], SHUT_RDWR);
    peer.join();
    close(pair[0]);
    close(pair[1]);
    Finish(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{64} << 10, int64_t{1} << 20, int64_t{4} << 20, int64_t{16} << 20,
                         int64_t{32} << 20, int64_t{64} << 20, int64_t{256} << 20})
        b->Arg(size);
    // Steady state: the first exchanges of a size make the room later ones reuse.
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.5);
}

// The console report, and each run's time per exchange kept by benchmark and size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times_[std::stoll(run.run_name.args)][run.run_name.function_name] =
                    run.GetAdjustedRealTime();
        }
    }

    void PrintRatios() const {
        std::printf("\n%12s %16s %16s %8s\n", "bytes", "named pipe us", "plain stream us", "ratio");
        for (const auto& [size, times] : times_) {
            const auto pipe = times.find("BM_NamedPipe");
            const auto plain = times.find("BM_PlainSocket");
            if (pipe == times.end() || plain == times.end() || plain->second <= 0)
                continue;
            std::printf("%12lld %16.1f %16.1f %8.2f\n", static_cast<long long>(size), pipe->second,
                        plain->second, pipe->second / plain->second);
        }
        std::printf("goal: a ratio within 2 at every size from 1 MiB on\n");
    }

private:
    std::map<int64_t, std::map<std::string, double>> times_;
};

}  // namespace

BENCHMARK(BM_NamedPipe)->Apply(Sizes);
BENCHMARK(BM_PlainSocket)->Apply(Sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
