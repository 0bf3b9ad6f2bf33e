// patch-stub: the patch service's stand-in, on 127.0.0.1 only.
//
//   patch-stub [--port=N] [--port-file=PATH] [--status=N] [--agent-build=TEXT]
//              [--manifest-url=URL] [--cdn=TEXT] [--body-file=PATH] [--malformed]
//              [--stall-ms=N] [--idle-exit-ms=N]
//
// Prints the chosen port on the first line of standard output (and writes it, with a line
// feed, to the port file through a temporary name and a rename), logs one line per request on
// standard error, and exits 0 after --idle-exit-ms (default 60000; 0: never) without a request,
// or on SIGINT / SIGTERM. Exits 2 on a bad option, 1 when it cannot listen or read the body file.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/patch_stub/patch_stub.h"
#include "tools/stub_server/stub_program.h"

namespace {

constexpr uint32_t kDefaultIdleExitMs = 60000;

void Usage() {
    std::cerr << "usage: patch-stub [--port=N] [--port-file=PATH] [--status=N] "
                 "[--agent-build=TEXT]\n"
                 "                  [--manifest-url=URL] [--cdn=TEXT] [--body-file=PATH] "
                 "[--malformed]\n"
                 "                  [--stall-ms=N] [--idle-exit-ms=N]\n";
}

}  // namespace

int main(int argc, char** argv) {
    PatchStub::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    uint16_t port = 0;
    std::string portFile;
    std::string bodyFile;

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
        } else if (name == "--agent-build" && hasValue) {
            options.agentBuild = value;
        } else if (name == "--manifest-url" && hasValue) {
            options.manifestUrl = value;
        } else if (name == "--cdn" && hasValue) {
            options.cdn = value;
        } else if (name == "--body-file" && hasValue && !value.empty()) {
            bodyFile = value;
        } else if (name == "--malformed" && !hasValue) {
            options.malformed = true;
        } else if (name == "--stall-ms" && hasValue) {
            ok = StubServer::ParseNumber<uint32_t>(value, 0, 3600000, &options.stallMs);
        } else if (name == "--idle-exit-ms" && hasValue) {
            ok = StubServer::ParseNumber<uint32_t>(value, 0, 86400000, &options.idleExitMs);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "patch-stub: bad option " << arg << "\n";
            Usage();
            return 2;
        }
    }
    if (!bodyFile.empty()) {
        std::ifstream in(bodyFile, std::ios::binary);
        if (!in) {
            std::cerr << "patch-stub: cannot read " << bodyFile << "\n";
            return 1;
        }
        options.body = std::string(std::istreambuf_iterator<char>(in), {});
    }

    return StubServer::Serve<PatchStub::Server>("patch-stub", options, port, portFile);
}
