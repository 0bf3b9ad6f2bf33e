// The command-line side the stand-in programs share: number options, the port file and the run
// until a signal or the idle limit stops the server.
//
// Threads: the main thread's; Serve blocks SIGINT and SIGTERM before the server starts any
// thread, so call it before anything else in the program starts one.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace StubServer {

// The whole of `text` as a decimal number within [min, max]; false (nothing written) otherwise.
template <typename T>
bool ParseNumber(std::string_view text, T min, T max, T* out) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// One "--name" or "--name=value" argument: the name with its dashes, and the value after the
// first "=" (hasValue false without one).
struct Argument {
    std::string_view name;
    bool hasValue = false;
    std::string_view value;
};

inline Argument SplitArgument(std::string_view arg) {
    const size_t equals = arg.find('=');
    if (equals == std::string_view::npos)
        return {arg, false, {}};
    return {arg.substr(0, equals), true, arg.substr(equals + 1)};
}

// What every single-server stand-in takes besides its own options.
struct CommonArguments {
    uint16_t port = 0;     // 0: any free port
    std::string portFile;  // empty: none written
};

// Reads the command line: --port=N, --port-file=PATH and --idle-exit-ms=N (0 for no idle limit)
// here, every other argument through `own`(argument) -> bool, which answers false for an option
// it does not take or a value it refuses. On the first refused argument prints "<program>: bad
// option <arg>" and `usage` on standard error and returns false.
template <typename Own>
bool ReadArguments(int argc, char** argv, std::string_view program, std::string_view usage,
                   CommonArguments& common, uint32_t& idleExitMs, Own own) {
    for (int i = 1; i < argc; ++i) {
        const Argument arg = SplitArgument(argv[i]);
        bool ok = false;
        if (arg.name == "--port" && arg.hasValue) {
            ok = ParseNumber<uint16_t>(arg.value, 0, 65535, &common.port);
        } else if (arg.name == "--port-file" && arg.hasValue) {
            common.portFile = std::string(arg.value);
            ok = !arg.value.empty();
        } else if (arg.name == "--idle-exit-ms" && arg.hasValue) {
            ok = ParseNumber<uint32_t>(arg.value, 0, 86400000, &idleExitMs);
        } else {
            ok = own(arg);
        }
        if (!ok) {
            std::cerr << program << ": bad option " << argv[i] << "\n" << usage;
            return false;
        }
    }
    return true;
}

// Writes the port and a line feed to `path` through a temporary name and a rename, so that a
// reader never sees half a number; false when either step fails (the temporary is removed).
bool WritePortFile(const std::string& path, uint16_t port);

// Starts `Server` on 127.0.0.1:`port` with `options`, prints the port on the first line of
// standard output, writes the port file when `portFile` is not empty, logs every request on
// standard error behind "`program`: " and returns 0 once SIGINT, SIGTERM or the idle limit
// stopped the server; 1 when it cannot listen or write the port file.
template <typename Server, typename Options>
int Serve(const std::string& program, const Options& options, uint16_t port,
          const std::string& portFile) {
    // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread starts so that
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server server;
    std::mutex logMutex;
    server.SetLogger([&logMutex, &program](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::cerr << program << ": " << line << std::endl;
    });
    std::string error;
    if (!server.Start(options, port, &error)) {
        std::cerr << program << ": " << error << "\n";
        return 1;
    }
    std::cout << server.port() << std::endl;
    if (!portFile.empty() && !WritePortFile(portFile, server.port())) {
        std::cerr << program << ": cannot write " << portFile << "\n";
        return 1;
    }
    std::cerr << program << ": listening on " << server.Url("") << std::endl;

    // A signal ends the wait through a helper thread that stops the server.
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
    std::cerr << program << ": stopped" << std::endl;
    // The signal thread waits in sigwait: wake it with a signal of its set when the idle limit
    // stopped the server.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    server.Stop();
    return 0;
}

}  // namespace StubServer
