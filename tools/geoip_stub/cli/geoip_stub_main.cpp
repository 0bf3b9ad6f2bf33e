// geoip-stub: the geo-IP service's stand-in, on 127.0.0.1 only.
//
//   geoip-stub [--port=N] [--port-file=PATH] [--status=N] [--region=TEXT | --no-region]
//              [--country=TEXT | --no-country] [--stall-ms=N] [--close] [--idle-exit-ms=N]
//
// Prints the chosen port on the first line of standard output (and writes it, with a line
// feed, to the port file through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 60000; 0: never) without a request, or
// on SIGINT / SIGTERM. Exits 2 on a bad option, 1 when it cannot listen.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/geoip_stub/geoip_stub.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 60000;

constexpr char kUsage[] =
    "usage: geoip-stub [--port=N] [--port-file=PATH] [--status=N]\n"
    "                  [--region=TEXT | --no-region] [--country=TEXT | --no-country]\n"
    "                  [--stall-ms=N] [--close] [--idle-exit-ms=N]\n";

}  // namespace

int main(int argc, char** argv) {
    GeoIpStub::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    StubServer::CommonArguments common;
    const bool read = StubServer::ReadArguments(
        argc, argv, "geoip-stub", kUsage, common, options.idleExitMs,
        [&options](const StubServer::Argument& arg) {
            if (arg.hasValue) {
                if (arg.name == "--status")
                    return StubServer::ParseNumber<int>(arg.value, 100, 999, &options.status);
                if (arg.name == "--region")
                    options.region = std::string(arg.value);
                else if (arg.name == "--country")
                    options.country = std::string(arg.value);
                else if (arg.name == "--stall-ms")
                    return StubServer::ParseNumber<uint32_t>(arg.value, 0, 3600000,
                                                             &options.stallMs);
                else
                    return false;
                return true;
            }
            if (arg.name == "--no-region")
                options.region.reset();
            else if (arg.name == "--no-country")
                options.country.reset();
            else if (arg.name == "--close")
                options.closeConnection = true;
            else
                return false;
            return true;
        });
    if (!read)
        return 2;
    return StubServer::Serve<GeoIpStub::Server>("geoip-stub", options, common.port,
                                                common.portFile);
}
