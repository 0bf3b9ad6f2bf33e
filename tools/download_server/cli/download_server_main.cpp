// download-server: the download servers' stand-in, on 127.0.0.1 only.
//
//   download-server [--servers=N] [--root=FOLDER] [--split=MD5SIZE:SPLITSIZE] [--port-file=PATH]
//                   [--idle-exit-ms=N] [--ignore-range=I] [--delay-ms=I:N] [--rate=I:N]
//                   [--close-after=I:N] [--status=I:S] [--redirect=I:URL]
//
// Starts N servers (default 1) that serve the files below FOLDER; with --split every file is
// also served in the split layout with digests ("<path>.<k>", read into memory at start). I
// names a server (0 to N - 1): --ignore-range answers it 200 with whole files, --delay-ms waits
// before each answer, --rate throttles its bodies to N bytes a second, --close-after cuts every
// answer's connection after N body bytes, --status answers every request with S, --redirect
// sends every request on to URL followed by the request's path.
//
// Prints one port per server, in order, on the first lines of standard output (and writes them
// so to the port file, through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 60000) without a request, on SIGINT
// or SIGTERM, or when its parent process ends. Exits 2 on a bad option, 1 when it cannot listen
// or write the port file.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/download_server/download_server.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 60000;

void Usage() {
    std::cerr
        << "usage: download-server [--servers=N] [--root=FOLDER] [--split=MD5SIZE:SPLITSIZE]\n"
           "                       [--port-file=PATH] [--idle-exit-ms=N] [--ignore-range=I]\n"
           "                       [--delay-ms=I:N] [--rate=I:N] [--close-after=I:N]\n"
           "                       [--status=I:S] [--redirect=I:URL]\n";
}

struct ServerChange {
    int server = 0;
    std::string option;
    std::string value;
};

// "I:rest" -> I and rest.
bool SplitIndexed(std::string_view text, int* index, std::string* rest) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    if (!StubServer::ParseNumber<int>(text.substr(0, colon), 0, 1023, index))
        return false;
    *rest = std::string(text.substr(colon + 1));
    return true;
}

bool WritePorts(const std::string& path, const std::vector<uint16_t>& ports) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const uint16_t port : ports)
            out << port << "\n";
        if (!out.flush())
            return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int servers = 1;
    std::string root;
    std::string portFile;
    int32_t md5Size = 0;
    int32_t splitSize = 0;
    uint32_t idleExitMs = kDefaultIdleExitMs;
    std::vector<ServerChange> changes;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto [name, hasValue, value] = StubServer::SplitArgument(arg);
        bool ok = hasValue;
        if (!ok) {
        } else if (name == "--servers") {
            ok = StubServer::ParseNumber<int>(value, 1, 64, &servers);
        } else if (name == "--root" && !value.empty()) {
            root = value;
        } else if (name == "--port-file" && !value.empty()) {
            portFile = value;
        } else if (name == "--split") {
            const size_t colon = value.find(':');
            ok = colon != std::string_view::npos &&
                 StubServer::ParseNumber<int32_t>(value.substr(0, colon), 1, 1 << 30, &md5Size) &&
                 StubServer::ParseNumber<int32_t>(value.substr(colon + 1), 1, 1 << 30, &splitSize);
        } else if (name == "--idle-exit-ms") {
            ok = StubServer::ParseNumber<uint32_t>(value, 1, 86400000, &idleExitMs);
        } else if (name == "--ignore-range") {
            ServerChange change{0, std::string(name), ""};
            ok = StubServer::ParseNumber<int>(value, 0, 1023, &change.server);
            changes.push_back(change);
        } else if (name == "--delay-ms" || name == "--rate" || name == "--close-after" ||
                   name == "--status" || name == "--redirect") {
            ServerChange change{0, std::string(name), ""};
            ok = SplitIndexed(value, &change.server, &change.value);
            changes.push_back(change);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "download-server: bad option " << arg << "\n";
            Usage();
            return 2;
        }
    }

    std::vector<DownloadServer::ServerOptions> options(static_cast<size_t>(servers));
    for (const ServerChange& change : changes) {
        if (change.server >= servers) {
            std::cerr << "download-server: no server " << change.server << "\n";
            return 2;
        }
        DownloadServer::ServerOptions& o = options[static_cast<size_t>(change.server)];
        bool ok = true;
        if (change.option == "--ignore-range") {
            o.honourRange = false;
        } else if (change.option == "--delay-ms") {
            ok = StubServer::ParseNumber<uint32_t>(change.value, 0, 3600000, &o.delayMs);
        } else if (change.option == "--rate") {
            ok = StubServer::ParseNumber<uint64_t>(change.value, 1, uint64_t{1} << 40,
                                                   &o.bytesPerSecond);
        } else if (change.option == "--close-after") {
            ok = StubServer::ParseNumber<int64_t>(change.value, 0, int64_t{1} << 50,
                                                  &o.closeAfterBytes);
        } else if (change.option == "--status") {
            ok = StubServer::ParseNumber<int>(change.value, 100, 999, &o.status);
        } else if (change.option == "--redirect") {
            o.redirectTo = change.value;
            ok = !o.redirectTo.empty();
        }
        if (!ok) {
            std::cerr << "download-server: bad value for " << change.option << "\n";
            return 2;
        }
    }

    // Ends with the process that started it, even when that one dies without a word.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread starts so that
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (getppid() != parent)
        return 0;  // the parent ended before the death signal was asked for

    DownloadServer::Server server;
    std::mutex logMutex;
    server.SetLogger([&logMutex](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::cerr << "download-server: " << line << std::endl;
    });
    if (!root.empty()) {
        server.ServeFolder(root);
        if (md5Size > 0) {
            std::error_code error;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
                if (!entry.is_regular_file())
                    continue;
                std::ifstream in(entry.path(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                const std::string path =
                    "/" + std::filesystem::relative(entry.path(), root).generic_string();
                server.AddSplitFile(path, bytes, md5Size, splitSize);
            }
        }
    }
    std::string error;
    if (!server.Start(servers, &error)) {
        std::cerr << "download-server: " << error << "\n";
        return 1;
    }
    std::vector<uint16_t> ports;
    for (int i = 0; i < servers; ++i) {
        server.SetOptions(i, options[static_cast<size_t>(i)]);
        ports.push_back(server.port(i));
        std::cout << server.port(i) << "\n";
    }
    std::cout.flush();
    server.SetIdleExit(idleExitMs);
    if (!portFile.empty() && !WritePorts(portFile, ports)) {
        std::cerr << "download-server: cannot write " << portFile << "\n";
        return 1;
    }
    for (int i = 0; i < servers; ++i)
        std::cerr << "download-server: listening on " << server.Url(i) << std::endl;

    std::thread signals([&server, &stopSignals] {
        int received = 0;
        while (sigwait(&stopSignals, &received) == 0) {
            if (received == SIGINT || received == SIGTERM) {
                server.Stop();
                return;
            }
        }
    });
    while (!server.WaitUntilStopped(std::chrono::seconds(1))) {
    }
    std::cerr << "download-server: stopped" << std::endl;
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    server.Stop();
    return 0;
}
