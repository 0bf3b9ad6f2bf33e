/*
 * Creates a run's log file under a name no other file has, and clears out old ones. AddFileLog
 * stamps the name with the UTC time, claims it on disk, and only then attaches a FileSink to it.
 * RotateLogFiles works from a complete folder listing, choosing files by age first and then by
 * count per base name before it deletes anything. The replaceable clock affects the stamps only;
 * rotation reads the system clock.
 */
#include "bootstrapper/log/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "bootstrapper/log/file_sink.h"
#include "bootstrapper/log/log.h"
#include "core/string/ascii.h"

namespace ostv::log {
namespace {

// Null means the system time is used. The release store in the setter pairs with the acquire load
// in Now.
std::atomic<LogFileClock> g_clock{nullptr};

// How many "-N" names AddFileLog tries after the plain stamped one.
constexpr int kMaxNameSuffix = 999;

std::time_t Now() {
    LogFileClock clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : std::time(nullptr);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string InsertBeforeExtension(const std::string& path, const std::string& text) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return path + text;
    return path.substr(0, dot) + text + path.substr(dot);
}

// Formats UTC in fixed-width fields, so names with the same base sort by time: 2016-03-05 09:04:07
// gives "20160305T090407".
std::string Stamp(std::time_t now) {
    std::tm fields{};
    gmtime_r(&now, &fields);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

// kExists moves AddFileLog on to the next name, while kFailed ends the search, since another name
// in the same folder is not tried after such an error.
enum class CreateResult { kCreated, kExists, kFailed };

// Creates `path` only when nothing exists under that name, so no other run's log is ever
// opened or truncated.
CreateResult CreateNewFile(const std::string& path) {
    // O_EXCL makes the existence check and the creation one atomic step, so two processes starting
    // in the same second cannot both claim a name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
    ::close(fd);
    return CreateResult::kCreated;
}

// The names of the folder's entries in folder order, without "." and "..". False when the
// folder cannot be opened or reading fails part-way.
bool ReadFolderNames(const std::string& folder, std::vector<std::string>& names) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        // Copied at once, because a later readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return ok;
}

// Last-modification time in nanoseconds since 1970.
bool ReadModificationTime(const std::string& path, int64_t& time) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    // The cast comes before the multiplication so that the product is computed in 64 bits.
    time = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

void DeleteFile(const std::string& path) {
    ::unlink(path.c_str());
}

// The one word that the run has no log: no sink exists to carry it, so it goes to standard
// error, once, when the file cannot be made.
void ReportNoLogFile(const std::string& folder, int error) {
    const std::string reason = std::error_code(error, std::generic_category()).message();
    std::fprintf(stderr, "Cannot create a log file in %s (%s); this run keeps no log.\n",
                 folder.c_str(), reason.c_str());
    std::fflush(stderr);
}

}  // namespace

void SetLogFileClockForTesting(LogFileClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

const char* RunLogFileName(bool launcherMode) {
    return launcherMode ? kLauncherLogFileName : kSetupLogFileName;
}

std::string MakeTimestampedLogPath(const std::string& path, std::time_t now) {
    return InsertBeforeExtension(path, "-" + Stamp(now));
}

std::string MakeTimestampedLogPath(const std::string& path) {
    return MakeTimestampedLogPath(path, Now());
}

std::string AddFileLog(const std::string& folder, const std::string& fileName) {
    MarkLoggingInitialised();
    const std::string joined = JoinPath(folder, fileName);
    // Taken once, so the names tried differ only in their suffix. "run.log" could give
    // "run-20160305T090407.log", then "run-20160305T090407-1.log".
    const std::string stamp = "-" + Stamp(Now());
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        const std::string path = InsertBeforeExtension(
            joined, suffix == 0 ? stamp : stamp + "-" + std::to_string(suffix));
        switch (CreateNewFile(path)) {
            case CreateResult::kCreated:
                // The file is ours and empty; open it for update so nothing could truncate it.
                AddSinkWithEarlyEntries(new FileSink(path, /*append=*/true));
                return path;
            case CreateResult::kExists:
                // Continues the for loop, not the switch, with the next suffix.
                continue;
            case CreateResult::kFailed:
                ReportNoLogFile(folder, errno);
                return std::string();
        }
    }
    // Reached only when the plain name and all the suffixed ones were taken. The error is passed
    // explicitly rather than read from errno.
    ReportNoLogFile(folder, EEXIST);
    return std::string();
}

void RotateLogFiles(const std::string& folder, const std::vector<std::string>& baseNames) {
    std::vector<std::string> names;
    // A listing that failed part-way is dropped too, so nothing is deleted on the strength of
    // incomplete counts.
    if (!ReadFolderNames(folder, names))
        return;

    timespec now{};
    // The real clock, since the cutoff is compared with modification times set by the file system.
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t cutoff =
        (static_cast<int64_t>(now.tv_sec) - kLogMaxAgeSeconds) * 1000000000 + now.tv_nsec;

    std::vector<std::string> removals;
    // Base-name index -> (time, name) of the recent files of that base name.
    std::map<size_t, std::vector<std::pair<int64_t, std::string>>> groups;
    for (const std::string& name : names) {
        if (!Corvalen::String::Ascii::EndsWithNoCase(name, ".log"))
            continue;
        size_t base = 0;
        // The first matching base name claims the file, so the order of baseNames matters when one
        // is a prefix of another.
        while (base < baseNames.size() &&
               !Corvalen::String::Ascii::StartsWithNoCase(name, baseNames[base]))
            ++base;
        if (base == baseNames.size())
            continue;
        int64_t modified = 0;
        // A file that cannot be examined, for instance because it has just vanished, is left out
        // of both the age and the count rule.
        if (!ReadModificationTime(JoinPath(folder, name), modified))
            continue;
        // A file modified exactly at the cutoff stays. Files past it never enter a group, so they
        // do not use up places among those kept.
        if (modified < cutoff) {
            removals.push_back(name);
        } else {
            groups[base].emplace_back(modified, name);
        }
    }
    for (auto& [base, files] : groups) {
        if (files.size() <= kLogKeepPerBaseName)
            continue;
        // Oldest first; equal times are ordered by name, which keeps the choice repeatable.
        std::sort(files.begin(), files.end());
        // Picks the oldest surplus. With 5 files and a limit of 3, i takes 0 and 1 and the newest
        // three remain. Adding to i avoids an unsigned subtraction.
        for (size_t i = 0; i + kLogKeepPerBaseName < files.size(); ++i) {
            removals.push_back(files[i].second);
        }
    }
    for (const std::string& name : removals) {
        OSTV_LOG(MainSource(), LEVEL_DEBUG) << "Removing old/extra log file: " << name;
        DeleteFile(JoinPath(folder, name));
    }
}

}  // namespace ostv::log
