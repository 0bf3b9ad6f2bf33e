// geoip-stub: the geo-IP service's stand-in, on 127.0.0.1 only.
//
//   geoip-stub [--port=N] [--port-file=PATH] [--status=N] [--region=TEXT | --no-region]
//              [--country=TEXT | --no-country] [--stall-ms=N] [--close] [--idle-exit-ms=N]
//
// Prints the chosen port on the first line of standard output (and writes it, with a line
// feed, to the port file through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 60000) without a request, or on
// SIGINT / SIGTERM. Exits 2 on a bad option, 1 when it cannot listen.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/geoip_stub/geoip_stub.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 60000;

void Usage() {
    std::cerr << "usage: geoip-stub [--port=N] [--port-file=PATH] [--status=N]\n"
                 "                  [--region=TEXT | --no-region] [--country=TEXT | --no-country]\n"
                 "                  [--stall-ms=N] [--close] [--idle-exit-ms=N]\n";
}

}  // namespace

int main(int argc, char** argv) {
    GeoIpStub::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    uint16_t port = 0;
    std::string portFile;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value = hasValue ? arg.substr(equals + 1) : std::string_view();
        bool ok = true;
        if (name == "--port" && hasValue) {
            ok = StubServer::ParseNumber<uint16_t>(value, 0, 65535, &port);
        } else if (name == "--port-file" && hasValue && !value.empty()) {
            portFile = value;
        } else if (name == "--status" && hasValue) {
            ok = StubServer::ParseNumber<int>(value, 100, 999, &options.status);
        } else if (name == "--region" && hasValue) {
            options.region = std::string(value);
        } else if (name == "--no-region" && !hasValue) {
            options.region.reset();
        } else if (name == "--country" && hasValue) {
            options.country = std::string(value);
        } else if (name == "--no-country" && !hasValue) {
            options.country.reset();
        } else if (name == "--stall-ms" && hasValue) {
            ok = StubServer::ParseNumber<uint32_t>(value, 0, 3600000, &options.stallMs);
        } else if (name == "--close" && !hasValue) {
            options.closeConnection = true;
        } else if (name == "--idle-exit-ms" && hasValue) {
            ok = StubServer::ParseNumber<uint32_t>(value, 1, 86400000, &options.idleExitMs);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "geoip-stub: bad option " << arg << "\n";
            Usage();
            return 2;
        }
    }

    return StubServer::Serve<GeoIpStub::Server>("geoip-stub", options, port, portFile);
}
