// libFuzzer target: the argument hand-off file, which lies under a predictable name in a folder
// others can write to, read the way the program reads it at start (GetCommandLine). Each input
// becomes the file's bytes; the program's bundle is kBundle, so a seed whose dictionary has that
// key hands over arguments.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/process/process_environment.h"
#include "core/process/process_launch.h"
#include "platform/bundle/bundle.h"
#include "platform/launch/launch.h"

namespace {

constexpr const char* kBundle = "/Applications/Ostravel Setup.app";

std::string g_folder;  // private to this run, removed at exit
std::string g_path;    // the hand-off file of this process's launcher

void RemoveFolder() {
    unlink(g_path.c_str());
    rmdir(g_folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/ostv-hand-off-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::abort();
    g_folder = folder;
    std::atexit(&RemoveFolder);
    setenv("OSTV_TMP_DIR", folder, 1);
    setenv(Platform::Bundle::kMainBundleVariable, kBundle, 1);
    setenv(Platform::Launch::kHandOffVariable, "1", 1);
    Corvalen::Process::Initialize();
    if (Corvalen::Process::HasOpenApplication() ||
        !Corvalen::Process::GetHandOffFilePath(Corvalen::Process::SerialNumberOfProcess(getppid()),
                                               &g_path))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Written in place: the reader's trust check wants a 0600 file of this user, and a rename
    // with its syncs would cost more than the parse.
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
        close(fd) != 0)
        std::abort();
    Corvalen::Process::CommandLine commandLine;
    if (!Corvalen::Process::GetCommandLine(&commandLine))
        std::abort();
    for (const char* argument : commandLine.argv) {
        if (argument == nullptr)
            std::abort();
    }
    std::string text;
    Corvalen::Process::ReadLaunchArguments(&text);
    return 0;
}
