// The per-run log file and the rotation of old log files.
//
// The engine calls AddFileLog(logFolder, RunLogFileName(launcherMode)) first and then
// RotateLogFiles(logFolder, kRunLogBaseNames), so this run's file counts as the newest of its
// base name during rotation.
//
// Threads: AddFileLog and RotateLogFiles may be called from any thread; they log through the
// ordinary registry (so never while holding the registry's lock).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace ostv::log {

inline constexpr const char* kSetupLogFileName = "ostravel-setup.log";
inline constexpr const char* kLauncherLogFileName = "ostravel-launcher.log";
// The base names rotated by the engine, one for each mode.
inline const std::vector<std::string> kRunLogBaseNames = {"ostravel-setup", "ostravel-launcher"};

// Files older than this are removed by rotation.
inline constexpr std::time_t kLogMaxAgeSeconds = 14 * 24 * 60 * 60;
// Rotation keeps at most this many files of each base name.
inline constexpr size_t kLogKeepPerBaseName = 15;

// "ostravel-launcher.log" in launcher mode, else "ostravel-setup.log".
const char* RunLogFileName(bool launcherMode);

// Sets the logger's initialised flag and registers a file sink on a new file in `folder`:
// the file name with "-" and the current UTC time as YYYYMMDDThhmmss inserted before its
// extension (ostravel-setup-20160305T090407.log). The file is created exclusively (mode 0644
// before the umask), never reusing an existing file: when the name is taken (a run in the same
// second) the next free one of "<stamped stem>-1<ext>", "-2", ... is used. When no file can be
// created the run logs nowhere, and one line on standard error (naming the folder and the
// reason) says so. The lines logged before (kept by the registry while logging was not
// initialised) are written first. Answers the path of the file, or "" then.
std::string AddFileLog(const std::string& folder, const std::string& fileName);

// `path` with "-" and the stamp of `now` (whole seconds, UTC) inserted before its last "."
// (searched in the whole path), or appended when there is none.
std::string MakeTimestampedLogPath(const std::string& path, std::time_t now);
// The same for the current time (of the log-file clock, see below).
std::string MakeTimestampedLogPath(const std::string& path);

// Deletes, in `folder` (not recursively), the "*.log" files (case ignored) whose names start
// with one of `baseNames` (case ignored; the first that matches counts) and that were last
// modified more than 14 days ago, then all but the newest 15 of each base name (by
// modification time, ties by name). Logs each deletion at level 1 on "Main". An unreadable
// folder deletes nothing; a file whose time cannot be read is left alone; failed deletions are
// ignored. Never fails the caller.
void RotateLogFiles(const std::string& folder, const std::vector<std::string>& baseNames);

// Test seam: the clock that stamps log-file names (null restores time()).
using LogFileClock = std::time_t (*)();
void SetLogFileClockForTesting(LogFileClock clock);

}  // namespace ostv::log
