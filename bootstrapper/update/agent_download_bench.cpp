// Throughput of the update handler's download of a missing agent, beside `curl -o` of the same
// bytes from the same server.
//
// One download server on 127.0.0.1 (tools/download_server, in this process) serves the agent's
// archive in the split layout (blocks of 16 KiB with their digests, parts of 128 KiB of data)
// with its manifest, and the same archive plainly for curl; the patch service's stand-in names
// the manifest. The archive holds the agent and one big file (256 MiB by default,
// OSTV_BENCH_AGENT_MIB=N for another size) stored uncompressed, signed with the test key, which
// the program is told to trust.
//
// What is timed for the handler: from InstallAgent's start to the archive being local (its
// progress reporting the download whole), the path the engine takes: streaming started over the
// manifest, the partial file opened and sized, its blocks made local a window of 1 MiB a request.
// The servers answer unthrottled (loopback) and then held to 100 MB/s an answer (a fast link). The
// rest of the install (signature check, extraction, the MD5 check of every file, the renaming
// into place) is timed apart. curl's time is that of the whole program writing the file. Each
// case runs three times; the best counts. A summary table ends the output. Exit status 1 only
// when the servers cannot be started or an install fails; a missed goal is printed, not failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/signature/signature.h"
#include "archive/signature/test_key.h"
#include "bootstrapper/update/setup_archive_test_support.h"
#include "bootstrapper/update/signed_archive_test_support.h"
#include "bootstrapper/update/update_handler.h"
#include "streaming/url/download.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "testing/timed_program.h"
#include "tools/download_server/download_server.h"
#include "tools/patch_stub/patch_stub.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int32_t kBuild = 3100;
constexpr int32_t kBlock = 16384;
constexpr int32_t kSplit = 8 * kBlock;
constexpr double kGoalBesideCurl = 0.7;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Bytes that do not repeat, so that nothing on the way can make little of them.
std::string Noise(int64_t size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    uint32_t state = 1;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(state >> (8 * i));
    }
    return bytes;
}

using ostv::testing::TimedProgramRun;

struct Best {
    double download = -1;  // negative: it failed
    double rest = -1;
    void Take(double downloadSeconds, double restSeconds) {
        if (download < 0 || downloadSeconds < download) {
            download = downloadSeconds;
            rest = restSeconds;
        }
    }
};

std::string Rate(double seconds, int64_t size) {
    return ostv::testing::RateText(size, seconds);
}

}  // namespace

int main() {
    int64_t mib = 256;
    if (const char* text = std::getenv("OSTV_BENCH_AGENT_MIB"); text != nullptr)
        mib = std::max<int64_t>(1, std::atoll(text));

    ostv::testing::TempFolder root("ostv-agent-download-bench");
    if (!root.ok()) {
        std::fprintf(stderr, "agent_download_bench: no temporary folder\n");
        return 1;
    }
    ostv::testing::ScopedEnvironment env;
    env.Set("OSTV_SHARED_DATA_DIR", root / "shared");
    env.Set("OSTV_PREFERENCES_DIR", root / "prefs");
    env.Set("OSTV_MAIN_BUNDLE", root / "App/Ostravel Setup.app");
    std::filesystem::create_directories(root / "App/Ostravel Setup.app/Contents/Resources");

    Bootstrapper::testing::ArchiveEntries entries =
        Bootstrapper::testing::AgentEntries(kBuild, "agent-sim", "#!/bin/sh\nexit 0\n");
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", Noise(mib << 20)});
    std::string archive =
        Bootstrapper::testing::SignedWithTestKey(Bootstrapper::testing::BuildSetupArchive(entries));
    entries.clear();
    if (archive.empty()) {
        std::fprintf(stderr, "agent_download_bench: the archive cannot be signed\n");
        return 1;
    }
    const int64_t size = static_cast<int64_t>(archive.size());

    DownloadServer::Server servers;
    PatchStub::Server stub;
    std::string error;
    if (!servers.Start(1, &error) || !stub.Start(PatchStub::Options{}, 0, &error)) {
        std::fprintf(stderr, "agent_download_bench: %s\n", error.c_str());
        return 1;
    }
    servers.AddSplitFile("/files/SetupOSX.zqv", archive, kBlock, kSplit);
    servers.AddFile("/agent.mfil", Bootstrapper::testing::SplitArchiveManifest(
                                       servers.Url(0, "/"), "SetupOSX.zqv", size));
    servers.AddFile("/plain/SetupOSX.zqv", std::move(archive));
    PatchStub::Options answers;
    answers.agentBuild = std::to_string(kBuild);
    answers.manifestUrl = servers.Url(0, "/agent.mfil");
    stub.SetOptions(answers);
    {
        using namespace Corvalen::Kovex::testing;
        Corvalen::Kovex::ZFileSetSignatureKey(kTestKeyModulus, 256, kTestKeyPublicExponent, 4);
    }

    std::printf("agent download of a %lld MiB archive from 127.0.0.1, best of %d runs\n",
                static_cast<long long>(size >> 20), kRuns);
    Bootstrapper::InstallerOptions options;
    options.patchUrl = stub.Url("");
    Bootstrapper::Settings settings;
    settings.BaseSetupName = "Ostravel Setup";
    settings.ProductUid = "Quarnvale";
    settings.SetupProductCode = "OSVS";
    settings.PatchHostSuffix = ".patch.test";

    // One link: the server's answers unthrottled or held to `bytesPerSecond` each.
    struct Link {
        const char* name;
        uint64_t bytesPerSecond;
        Best curl;
        Best handler;
    };
    std::vector<Link> links = {{"loopback", 0, {}, {}}, {"a 100 MB/s link", 100000000, {}, {}}};
    bool ok = true;
    for (Link& link : links) {
        DownloadServer::ServerOptions throttle;
        throttle.bytesPerSecond = link.bytesPerSecond;
        servers.SetOptions(0, throttle);
        const std::string curlCopy = root / "curl.zqv";
        for (int run = 0; run < kRuns; ++run) {
            std::filesystem::remove(curlCopy);
            const double seconds = TimedProgramRun(
                {"curl", "-s", "-f", "-o", curlCopy, servers.Url(0, "/plain/SetupOSX.zqv")});
            if (seconds < 0 ||
                std::filesystem::file_size(curlCopy) != static_cast<uint64_t>(size)) {
                link.curl.download = -1;
                break;
            }
            link.curl.Take(seconds, 0);
        }
        std::filesystem::remove(curlCopy);

        for (int run = 0; run < kRuns && ok; ++run) {
            std::filesystem::remove_all(root / "shared");
            Bootstrapper::LocatorInputs inputs;
            inputs.options = &options;
            inputs.settings = &settings;
            auto locator = std::make_shared<Bootstrapper::Locator>(std::move(inputs));
            std::optional<Clock::time_point> local;
            Bootstrapper::UpdateHandler update(
                locator, [] { return false; },
                [&local](uint32_t zone, float fraction) {
                    if (zone == Bootstrapper::kInstallAgentZone && fraction >= 1.0f && !local)
                        local = Clock::now();
                });
            // The version is asked first, as the engine does before it installs.
            update.CheckVersion(std::string(), 0);
            const auto start = Clock::now();
            bool installed = false;
            try {
                installed = update.InstallAgent(true);
            } catch (const std::exception& exception) {
                std::fprintf(stderr, "agent_download_bench: the install threw: %s\n",
                             exception.what());
            }
            const auto end = Clock::now();
            const bool whole = installed && local &&
                               ostv::testing::ReadFile(locator->agentFolder +
                                                       "/Agent.app/Contents/Resources/big.bin")
                                       .size() == static_cast<size_t>(mib << 20);
            if (!whole) {
                std::fprintf(stderr, "agent_download_bench: the install failed\n");
                ok = false;
                break;
            }
            link.handler.Take(Seconds(*local - start), Seconds(end - *local));
        }
    }
    Corvalen::URL::ShutdownDownloadThread();
    Corvalen::Kovex::ZFileSetSignatureKey(nullptr, 0, nullptr, 0);
    servers.Stop();
    stub.Stop();

    std::printf("\n%-60s %12s %10s\n", "case", "rate", "beside");
    for (const Link& link : links) {
        const std::string curlCase = std::string("curl -o, the plain archive, ") + link.name;
        std::printf("%-60s %12s %10s\n", curlCase.c_str(), Rate(link.curl.download, size).c_str(),
                    "");
        char ratio[32] = "-";
        if (link.curl.download > 0 && link.handler.download > 0)
            std::snprintf(ratio, sizeof ratio, "%.2fx", link.curl.download / link.handler.download);
        const std::string handlerCase =
            std::string("InstallAgent to the archive local, ") + link.name;
        std::printf("%-60s %12s %10s  (goal >= %.2fx curl)\n", handlerCase.c_str(),
                    Rate(link.handler.download, size).c_str(), ratio, kGoalBesideCurl);
        if (link.handler.rest >= 0) {
            std::printf("%-60s %9.2f s\n", "  then signature, extraction, MD5 check, in place",
                        link.handler.rest);
        }
        if (link.curl.download > 0 && link.handler.download > 0 &&
            link.curl.download / link.handler.download < kGoalBesideCurl) {
            std::printf("goal missed on %s: %.2fx curl\n", link.name,
                        link.curl.download / link.handler.download);
        }
    }
    return ok ? 0 : 1;
}
