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

constexpr char kUsage[] =
    "usage: patch-stub [--port=N] [--port-file=PATH] [--status=N] [--agent-build=TEXT]\n"
    "                  [--manifest-url=URL] [--cdn=TEXT] [--body-file=PATH] [--malformed]\n"
    "                  [--stall-ms=N] [--idle-exit-ms=N]\n";

}  // namespace

int main(int argc, char** argv) {
    PatchStub::Options options;
    options.idleExitMs = kDefaultIdleExitMs;
    StubServer::CommonArguments common;
    std::string bodyFile;
    const bool read = StubServer::ReadArguments(
        argc, argv, "patch-stub", kUsage, common, options.idleExitMs,
        [&options, &bodyFile](const StubServer::Argument& arg) {
            if (!arg.hasValue) {
                if (arg.name != "--malformed")
                    return false;
                options.malformed = true;
                return true;
            }
            if (arg.name == "--status")
                return StubServer::ParseNumber<int>(arg.value, 100, 999, &options.status);
            if (arg.name == "--stall-ms")
                return StubServer::ParseNumber<uint32_t>(arg.value, 0, 3600000, &options.stallMs);
            if (arg.name == "--agent-build")
                options.agentBuild = arg.value;
            else if (arg.name == "--manifest-url")
                options.manifestUrl = arg.value;
            else if (arg.name == "--cdn")
                options.cdn = arg.value;
            else if (arg.name == "--body-file" && !arg.value.empty())
                bodyFile = arg.value;
            else
                return false;
            return true;
        });
    if (!read)
        return 2;
    if (!bodyFile.empty()) {
        std::ifstream in(bodyFile, std::ios::binary);
        if (!in) {
            std::cerr << "patch-stub: cannot read " << bodyFile << "\n";
            return 1;
        }
        options.body = std::string(std::istreambuf_iterator<char>(in), {});
    }

    return StubServer::Serve<PatchStub::Server>("patch-stub", options, common.port,
                                                common.portFile);
}
