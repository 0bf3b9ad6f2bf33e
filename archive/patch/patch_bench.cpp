// Patch application beside Debian's bspatch, and reads checked against chunk MD5s beside plain
// reads of the same file (scripts/bench.sh runs it).
//
// Patches: for each target size a pseudo-random source and a target that differs from it in
// scattered runs of bytes. Ours applies a difference patch (the builder's one-step difference,
// stored as "BSDP") in memory; bspatch applies the patch that Debian's bsdiff made for the same
// source and target (bzip2-packed, so it also pays for unpacking). Each application runs in a
// child process of its own, timed from start to exit with its peak resident memory, both
// including reading the inputs and writing the output. Without bsdiff/bspatch on the PATH only
// ours runs; bsdiff itself is slow on large inputs, so it is used up to OSTV_BSDIFF_MAX_MB
// (default 50).
//
// Reads: one file of 64 MiB stored plain, in an archive without chunk MD5s and in one with
// 16 KiB chunks, read whole through the file API (best of five).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/builder/patch_builder.h"
#include "archive/open/archive_open.h"
#include "archive/patch/patch.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Random(size_t size, uint64_t seed) {
    std::string data(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x);
    }
    return data;
}

// The source with a run of 64 changed bytes every 64 KiB and 4 KiB more at the end.
std::string Changed(const std::string& source) {
    std::string target = source;
    for (size_t at = 1000; at + 64 < target.size(); at += 65536) {
        for (size_t i = 0; i < 64; ++i)
            target[at + i] = static_cast<char>(target[at + i] ^ 0x5A);
    }
    target += Random(4096, 99);
    return target;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::fseek(file, 0, SEEK_END);
    bytes->resize(static_cast<size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    const bool ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    std::fclose(file);
    return ok;
}

struct Run {
    double seconds = -1;
    long peakKiB = 0;
    bool ok = false;
};

// Runs `child` in a child process; its time to exit and peak memory.
template <typename Child>
Run InChild(Child child) {
    Run run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
        _exit(child() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool HaveProgram(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool Exec(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void BenchPatches(const std::string& folder) {
    const bool peer = HaveProgram("bsdiff") && HaveProgram("bspatch");
    const char* limit = std::getenv("OSTV_BSDIFF_MAX_MB");
    const size_t peerLimit = limit != nullptr ? std::strtoul(limit, nullptr, 10) : 50;
    std::printf("patch application (time to exit, peak resident memory):\n");
    std::printf("%8s  %22s  %22s\n", "target", "ours (BSDP)", "bspatch");
    for (const size_t mb : {10, 50, 100, 200}) {
        const std::string source = Random(mb << 20, mb);
        const std::string target = Changed(source);
        const std::string sourcePath = folder + "/source.bin";
        const std::string patchPath = folder + "/ours.patch";
        const std::string outPath = folder + "/out.bin";
        WriteWhole(sourcePath, source);
        WriteWhole(patchPath, Corvalen::Kovex::testing::MakeV2Patch(
                                  source, target, Corvalen::Patch::kTransformBsdp));
        const uint64_t targetSize = target.size();
        const Run ours = InChild([&] {
            std::string src;
            std::string patch;
            if (!ReadWhole(sourcePath, &src) || !ReadWhole(patchPath, &patch))
                return false;
            std::string out(targetSize, '\0');
            return Corvalen::Patch::ApplyMemoryPatch(
                       patch.data(), static_cast<uint32_t>(patch.size()), out.data(),
                       static_cast<uint32_t>(out.size()), src.data(),
                       static_cast<uint32_t>(src.size())) &&
                   WriteWhole(outPath, out);
        });
        std::string check;
        const bool oursRight = ours.ok && ReadWhole(outPath, &check) && check == target;
        char oursText[64];
        std::snprintf(oursText, sizeof oursText, "%.3f s %6ld MiB%s", ours.seconds,
                      ours.peakKiB / 1024, oursRight ? "" : " WRONG");
        std::string peerText = "-";
        if (peer && mb <= peerLimit) {
            const std::string targetPath = folder + "/target.bin";
            const std::string peerPatch = folder + "/peer.patch";
            WriteWhole(targetPath, target);
            if (Exec({"bsdiff", sourcePath, targetPath, peerPatch})) {
                const Run run = InChild([&] {
                    execlp("bspatch", "bspatch", sourcePath.c_str(), outPath.c_str(),
                           peerPatch.c_str(), static_cast<char*>(nullptr));
                    return false;
                });
                const bool right = run.ok && ReadWhole(outPath, &check) && check == target;
                char text[64];
                std::snprintf(text, sizeof text, "%.3f s %6ld MiB%s", run.seconds,
                              run.peakKiB / 1024, right ? "" : " WRONG");
                peerText = text;
            }
            ::unlink(targetPath.c_str());
            ::unlink(peerPatch.c_str());
        }
        std::printf("%5zu MB  %22s  %22s\n", mb, oursText, peerText.c_str());
        ::unlink(sourcePath.c_str());
        ::unlink(patchPath.c_str());
        ::unlink(outPath.c_str());
    }
}

double BestRead(const std::string& path, uint64_t size) {
    double best = 1e9;
    std::string buffer(size, '\0');
    for (int i = 0; i < 5; ++i) {
        HZARCHIVE archive = 0;
        if (!ZFileOpenArchive(path.c_str(), 0, Corvalen::Kovex::kOpenLoadTables, &archive))
            return -1;
        Corvalen::Kovex::ScopedFile file;
        const auto start = Clock::now();
        uint32_t count = 0;
        const bool ok =
            ZFileOpenFile(archive, "big.bin", 0, file.out()) != 0 &&
            ZFileReadFile(file.get(), buffer.data(), static_cast<uint32_t>(size), &count) &&
            count == size;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        file.Reset();
        ZFileCloseArchive(archive);
        if (!ok)
            return -1;
        best = std::min(best, seconds);
    }
    return best;
}

void BenchReads(const std::string& folder) {
    const std::string content = Random(64 << 20, 7);
    std::printf("\nreading a 64 MiB stored file whole (best of five):\n");
    for (const uint32_t chunk : {0u, 16384u}) {
        Corvalen::Kovex::testing::ArchiveBuilder builder;
        builder.SetVersion(3).SetRawChunkSize(chunk).AddFile("big.bin", content);
        const std::string path = folder + "/reads.zqv";
        WriteWhole(path, builder.Build().bytes);
        const double seconds = BestRead(path, content.size());
        std::printf("  %-24s %.3f s  %.0f MiB/s\n", chunk == 0 ? "plain" : "MD5-checked (16 KiB)",
                    seconds, seconds > 0 ? 64.0 / seconds : 0.0);
        ::unlink(path.c_str());
    }
}

}  // namespace

int main() {
    char pattern[] = "/tmp/ostv-patch-bench-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr)
        return 1;
    BenchPatches(folder);
    BenchReads(folder);
    ::rmdir(folder);
    return 0;
}
