// analytics-recorder: the analytics endpoints' stand-in, on 127.0.0.1 only.
//
//   analytics-recorder [--port=N] [--port-file=PATH] [--status=N] [--location=URL]
//                      [--stall-ms=N] [--idle-exit-ms=N]
//
// Prints the chosen port on the first line of standard output (and writes it, with a line
// feed, to the port file through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 120000) without a request, or on
// SIGINT / SIGTERM. Exits 2 on a bad option, 1 when it cannot listen.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/analytics_recorder/analytics_recorder.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 120000;

void Usage() {
    std::cerr << "usage: analytics-recorder [--port=N] [--port-file=PATH] [--status=N]\n"
                 "                          [--location=URL] [--stall-ms=N] [--idle-exit-ms=N]\n";
}

}  // namespace

int main(int argc, char** argv) {
    AnalyticsRecorder::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    uint16_t port = 0;
    std::string portFile;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value = hasValue ? arg.substr(equals + 1) : std::string_view();
        bool ok = hasValue;
        if (!ok) {
        } else if (name == "--port") {
            ok = StubServer::ParseNumber<uint16_t>(value, 0, 65535, &port);
        } else if (name == "--port-file" && !value.empty()) {
            portFile = value;
        } else if (name == "--status") {
            ok = StubServer::ParseNumber<int>(value, 100, 999, &options.status);
        } else if (name == "--location") {
            options.location = std::string(value);
        } else if (name == "--stall-ms") {
            ok = StubServer::ParseNumber<uint32_t>(value, 0, 3600000, &options.stallMs);
        } else if (name == "--idle-exit-ms") {
            ok = StubServer::ParseNumber<uint32_t>(value, 1, 86400000, &options.idleExitMs);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "analytics-recorder: bad option " << arg << "\n";
            Usage();
            return 2;
        }
    }

    return StubServer::Serve<AnalyticsRecorder::Server>("analytics-recorder", options, port,
                                                        portFile);
}
