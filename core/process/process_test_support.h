// Helpers of the process tests: private temporary folders, environment variables restored at the
// end of a test, bundles holding the test child program, reports the child writes, and bounded
// waits.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/plist.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace process_test {

// Every wait of these tests ends after this long at the latest, so a fault fails the test rather
// than hanging it.
inline constexpr int kBoundMs = 10000;

inline const char* ChildProgram() {
    return OSTV_PROCESS_TEST_CHILD;
}

// A fresh 0700 folder (a real path) removed with everything in it at the end.
class TempDir : public ostv::testing::TempFolder {
public:
    TempDir() : ostv::testing::TempFolder("ostv-process", ostv::testing::SystemTempRoot()) {}
};

using ostv::testing::ScopedEnv;

// Makes <folder>/<name>.app holding a copy of the test child as Contents/MacOS/<executable> and
// an Info.plist naming it (no CFBundleExecutable when `executable` is empty). Returns the
// bundle's path.
inline std::string MakeBundle(const std::string& folder, const std::string& name,
                              const std::string& executable = "child") {
    const std::string bundle = folder + "/" + name + ".app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    Platform::Plist::Document info = Platform::Plist::Document::NewDictionary();
    info.SetString("CFBundleIdentifier", "com.ostravel.test." + name);
    if (!executable.empty()) {
        info.SetString("CFBundleExecutable", executable);
        const std::string target = bundle + "/Contents/MacOS/" + executable;
        // A hard link when the folders share a file system, a copy otherwise: the child must run
        // from inside the bundle (a symbolic link would resolve to the build folder).
        if (link(ChildProgram(), target.c_str()) != 0) {
            std::filesystem::copy_file(ChildProgram(), target,
                                       std::filesystem::copy_options::overwrite_existing);
            chmod(target.c_str(), 0755);
        }
    }
    Platform::Plist::WriteFile((bundle + "/Contents/Info.plist").c_str(), info);
    return bundle;
}

inline bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Waits until the file exists; false after kBoundMs. Woken by the folder's changes (the child
// renames its reports into place), not by a timer.
inline bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Watched before the first look, so that a file arriving in between still wakes the wait.
    const bool watched =
        inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
    bool found = Exists(path);
    while (!found && watched) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd wake = {fd, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
        found = Exists(path);
    }
    close(fd);
    return found;
}

inline std::string ReadText(const std::string& path) {
    return ostv::testing::ReadFile(path);
}

// The child's report: every "key=value" line, values of one key in order.
struct Report {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> Get(const std::string& key) const {
        auto found = values.find(key);
        return found == values.end() ? std::vector<std::string>() : found->second;
    }
    std::string One(const std::string& key) const {
        auto all = Get(key);
        return all.empty() ? std::string() : all.front();
    }
};

inline Report ReadReport(const std::string& path) {
    Report report;
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            report.values[line.substr(0, equals)].push_back(line.substr(equals + 1));
        }
    }
    return report;
}

// Kills a process at the end of a test.
class ScopedKill {
public:
    explicit ScopedKill(pid_t pid = -1) : pid_(pid) {}
    ~ScopedKill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
        }
    }
    void Reset(pid_t pid) { pid_ = pid; }
    ScopedKill(const ScopedKill&) = delete;
    ScopedKill& operator=(const ScopedKill&) = delete;

private:
    pid_t pid_;
};

}  // namespace process_test
