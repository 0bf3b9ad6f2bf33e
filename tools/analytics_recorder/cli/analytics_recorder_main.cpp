// analytics-recorder: the analytics endpoints' stand-in, on 127.0.0.1 only.
//
//   analytics-recorder [--port=N] [--port-file=PATH] [--status=N] [--location=URL]
//                      [--stall-ms=N] [--idle-exit-ms=N]
//
// Prints the chosen port on the first line of standard output (and writes it, with a line
// feed, to the port file through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 120000; 0: never) without a request, or
// on SIGINT / SIGTERM. Exits 2 on a bad option, 1 when it cannot listen.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/analytics_recorder/analytics_recorder.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 120000;

constexpr char kUsage[] =
    "usage: analytics-recorder [--port=N] [--port-file=PATH] [--status=N]\n"
    "                          [--location=URL] [--stall-ms=N] [--idle-exit-ms=N]\n";

}  // namespace

int main(int argc, char** argv) {
    AnalyticsRecorder::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    StubServer::CommonArguments common;
    const bool read = StubServer::ReadArguments(
        argc, argv, "analytics-recorder", kUsage, common, options.idleExitMs,
        [&options](const StubServer::Argument& arg) {
            if (!arg.hasValue)
                return false;
            if (arg.name == "--status")
                return StubServer::ParseNumber<int>(arg.value, 100, 999, &options.status);
            if (arg.name == "--location") {
                options.location = std::string(arg.value);
                return true;
            }
            if (arg.name == "--stall-ms")
                return StubServer::ParseNumber<uint32_t>(arg.value, 0, 3600000, &options.stallMs);
            return false;
        });
    if (!read)
        return 2;
    return StubServer::Serve<AnalyticsRecorder::Server>("analytics-recorder", options, common.port,
                                                        common.portFile);
}
