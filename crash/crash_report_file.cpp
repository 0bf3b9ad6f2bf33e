/*
 * Creates crash report files with a time stamp in their names, in a folder beside the application
 * bundle, and holds one large buffer in which report text is built. The work that needs the bundle
 * path, the time zone or new memory is done ahead by the two Prepare functions, which leave their
 * results in file-wide state. Until they have succeeded, opening a file fails and there is no text
 * buffer to take. The stamp is made once per process, so every file opened later carries the same
 * one.
 */
#include "crash/crash_report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/format/printf.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "crash/output/report_output.h"
#include "platform/bundle/bundle.h"

namespace {

constexpr const char kFolderName[] = "Errors";
constexpr const char kReportName[] = "Crash.txt";
constexpr size_t kReportTextSize = 16 * 1024 * 1024;

// Written before g_folderReady is set and read by Open only after it has seen the flag.
char g_folder[kReportPathSize];
std::atomic<bool> g_folderReady{false};
std::atomic<int64_t> g_localOffsetSeconds{0};

// Exactly the 19 characters of "YYYY-MM-DD hh.mm.ss" and the terminator.
char g_stamp[20];
std::atomic<int> g_stampState{0};  // 0 none, 1 being made, 2 made

ReportText g_text{nullptr, 0, 0};

void CopyText(char* destination, size_t size, const char* source) {
    Corvalen::String::Copy(destination, source, static_cast<uint32_t>(size));
}

// Calendar fields of a day count since 1970-01-01 (proleptic Gregorian), without the C
// library's time functions, which take a lock.
void CivilFromDays(int64_t days, int* year, int* month, int* day) {
    // Counts from 1 March of year 0 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468, which gives era 4, year 369 of it, day 306 and month index 10: 1 January
    // 1970.
    days += 719468;
    // Rounds down for negative days too: -1 belongs to era -1, where plain division would give 0.
    // This keeps dayOfEra within 0 to 146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Five months from there take 153 days, and the rounding spreads the 30s and
    // 31s correctly.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

void MakeStamp(char* out, size_t size) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) + g_localOffsetSeconds.load();
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    // Division rounds towards zero, so a time before 1970 leaves a negative rest: -1 becomes
    // second 86399 of day -1, which is 23.59.59 on 31 December 1969.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    Corvalen::String::SNPrintf(out, static_cast<uint32_t>(size), "%04d-%02d-%02d %02d.%02d.%02d",
                               year, month, day, static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

}  // namespace

bool PrepareReportFiles() {
    // The offset of local time in force now; a change of it before the crash (a move to summer
    // time) is not seen, which only shifts the stamp.
    const Corvalen::Time::Timestamp now = Corvalen::Time::GetTime();
    // The difference is in nanoseconds; two hours east of UTC is stored as 7200. It is set before
    // the bundle is looked up, so the stamp is in local time even if that fails.
    g_localOffsetSeconds.store((Corvalen::Time::ToLocalTime(now) - now) /
                               Corvalen::Time::kNanosecondsPerSecond);
    // The folder that holds the application bundle.
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return false;
    char application[kReportPathSize];
    Corvalen::File::SplitPath(bundle.c_str(), application, sizeof application, nullptr, 0);
    char folder[kReportPathSize];
    Corvalen::File::CombinePath(folder, sizeof folder, application, kFolderName);
    CopyText(g_folder, sizeof g_folder, folder);
    // Set last, so that a thread that sees the flag also sees the whole path.
    g_folderReady.store(true);
    return true;
}

// The first caller makes the stamp and fixes it for the life of the process. The exchange from 0
// to 1 picks one maker among threads that arrive together; the release store of 2 makes the
// finished text visible to those waiting for it.
const char* GetReportTimestamp() {
    int expected = 0;
    if (g_stampState.compare_exchange_strong(expected, 1)) {
        MakeStamp(g_stamp, sizeof g_stamp);
        g_stampState.store(2, std::memory_order_release);
    }
    while (g_stampState.load(std::memory_order_acquire) != 2) {
        // Made by another thread this very moment: it takes no time.
    }
    return g_stamp;
}

void MakeStampedPath(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    buffer[0] = '\0';
    if (path == nullptr)
        return;
    const char* slash = std::strrchr(path, '/');
    const size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    // The size includes the terminator, so folderLength + 1 copies the folder with its slash and
    // nothing of the name; without a slash it copies nothing.
    CopyText(buffer, folderLength + 1 < size ? folderLength + 1 : size, path);
    size_t length = std::strlen(buffer);
    auto append = [&](const char* text) {
        for (; *text != '\0' && length + 1 < size; ++text)
            buffer[length++] = *text;
        buffer[length] = '\0';
    };
    append(GetReportTimestamp());
    append(" ");
    append(path + folderLength);
}

bool CrashReportFile::Open() {
    // Gives up a descriptor from an earlier Open, which would otherwise be lost when it is
    // overwritten below.
    Close();
    if (!g_folderReady.load())
        return false;
    // A folder left by an earlier report is fine. Only the last level is made; the folder above
    // must exist.
    if (mkdir(g_folder, 0777) != 0 && errno != EEXIST)
        return false;
    char combined[kReportPathSize];
    Corvalen::File::CombinePath(combined, sizeof combined, g_folder, kReportName);
    char stamped[kReportPathSize];
    MakeStampedPath(combined, stamped, sizeof stamped);
    const char* slash = std::strrchr(stamped, '/');
    const char* name = slash != nullptr ? slash + 1 : stamped;
    char created[kReportPathSize];
    descriptor_ = Crash::CreateReportFile(g_folder, name, created, sizeof created);
    if (descriptor_ >= 0) {
        CopyText(path_, sizeof path_, stamped);
        const size_t folderLength = static_cast<size_t>(name - stamped);
        // Cuts the stamped path after its last slash and appends the name handed back in
        // `created`, so path_ follows that name and not the one asked for. If Open fails, path_
        // keeps its old value.
        path_[folderLength] = '\0';
        const size_t used = std::strlen(path_);
        CopyText(path_ + used, sizeof path_ - used, created);
    }
    return descriptor_ >= 0;
}

bool CrashReportFile::WriteBlock(const char* key, const char* value) {
    return Crash::WriteInspectorBlock(descriptor_, key, value);
}

bool CrashReportFile::WriteText(const char* text) {
    if (descriptor_ < 0)
        return false;
    // Null text counts as written, but only on an open file.
    return text == nullptr || Crash::WriteAllBytes(descriptor_, text, std::strlen(text));
}

void CrashReportFile::Close() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
}

bool PrepareReportText() {
    if (g_text.data != nullptr)
        return true;
    // Takes 16 MB of address space; pages get memory when first written, so a report costs what it
    // uses, and appending needs no heap.
    void* block = mmap(nullptr, kReportTextSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED)
        return false;
    g_text = {static_cast<char*>(block), 0, kReportTextSize};
    g_text.data[0] = '\0';
    return true;
}

// Empties the one shared buffer, so text from an earlier call is lost and two reports cannot be
// built at once.
ReportText* TakeReportText() {
    if (g_text.data == nullptr)
        return nullptr;
    g_text.length = 0;
    g_text.data[0] = '\0';
    return &g_text;
}

void AppendToString(void* context, const char* text) {
    auto* target = static_cast<ReportText*>(context);
    if (target == nullptr || text == nullptr || target->data == nullptr)
        return;
    // Keeps one byte for the terminator and drops what does not fit: a capacity of 4 takes "abc"
    // of "abcd". `length` must be below `capacity` on entry, since the terminator is written in
    // any case.
    for (; *text != '\0' && target->length + 1 < target->capacity; ++text)
        target->data[target->length++] = *text;
    target->data[target->length] = '\0';
}
