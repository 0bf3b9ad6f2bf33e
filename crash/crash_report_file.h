// One crash report file and its text pieces.
//
// Reports lie in the folder "Errors" beside the application bundle and are named by the report
// time stamp, a blank and "Crash.txt" ("2024-03-05 14.07.09 Crash.txt"). The file is created
// exclusively and never through a symbolic link (the folder may be shared with other users):
// when the name is taken, " 2", " 3" ... is put before ".txt".
//
// Everything but PrepareReportFiles is async-signal-safe: it runs while the crashed process is
// frozen. PrepareReportFiles, called when crash reporting is installed, works out the folder and
// the local time offset ahead of time.
//
// Threads: the report is written on the one thread that handles a crash.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kReportPathSize = 1024;

// Works out the report folder from the application folder and the current local time offset;
// false when the application folder is unknown.
bool PrepareReportFiles();

// The process's report time stamp, "%04d-%02d-%02d %02d.%02d.%02d" of local time, made at its
// first use and then kept.
const char* GetReportTimestamp();

// The path with the report time stamp and a blank put in front of its last component.
void MakeStampedPath(const char* path, char* buffer, size_t size);

class CrashReportFile {
public:
    CrashReportFile() = default;
    ~CrashReportFile() { Close(); }
    CrashReportFile(const CrashReportFile&) = delete;
    CrashReportFile& operator=(const CrashReportFile&) = delete;

    // Creates the report folder when it is missing and the report file in it; true when the file
    // is open for writing.
    bool Open();
    // One block: "<", key, ":>\r\n", value, "\r\n", "<:", key, ">\r\n\r\n", in one write.
    bool WriteBlock(const char* key, const char* value);
    // The text as it is.
    bool WriteText(const char* text);
    void Close();

    const char* Path() const { return path_; }
    bool IsOpen() const { return descriptor_ >= 0; }

private:
    char path_[kReportPathSize] = {};
    int descriptor_ = -1;
};

// A growing text in memory reserved ahead of time, for the dumps' line callback.
struct ReportText {
    char* data;  // not owned
    size_t length;
    size_t capacity;  // bytes of data, the terminator included
};

// Reserves the memory of the report texts (once); false when it cannot be had.
bool PrepareReportText();
// The reserved text, emptied; null before PrepareReportText.
ReportText* TakeReportText();

// The line callback of the dumps: appends `text` to the ReportText given as context (nothing
// for a missing one); what does not fit is cut.
void AppendToString(void* context, const char* text);
