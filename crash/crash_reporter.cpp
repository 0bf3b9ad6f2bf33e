/*
 * Works in two phases joined by atomics. Ahead of a crash, the setters keep paths under the lock
 * and publish a finished launch block, and Install prepares the memory, folder and stamp before
 * the handler goes in. At the crash, ReportCrashAndExit calls Report, which writes the file piece
 * by piece through one reused text and then starts the reporter; the CrashReportInfo filled by the
 * writer carries the project id and path to the launcher.
 */
#include "crash/crash_reporter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/format/printf.h"
#include "core/string/string_util.h"
#include "crash/dump/crash_dumps.h"
#include "crash/output/report_output.h"
#include "platform/bundle/bundle.h"

namespace {

constexpr uint32_t kEventStackFrames = 100;
constexpr size_t kLineSize = 1024;

void CopyText(char* destination, size_t size, const char* source) {
    Corvalen::String::Copy(destination, source, static_cast<uint32_t>(size));
}

// The stack of the event's thread: up to 100 frames, or, when none could be walked, the shorter
// walk of DumpThread, which shows nothing for thread 0.
void AppendEventStack(const CrashEvent& event, ReportText* text) {
    StackFrame frames[kEventStackFrames];
    const uint32_t count = CollectFrames(event.thread, 0, frames, kEventStackFrames);
    if (count > 0)
        DumpThreadStack(event.thread, frames, count, AppendToString, text, false);
    else
        DumpThread(event.thread, AppendToString, text, 0, false);
}

void AppendLine(ReportText* text, const char* value) {
    char line[kLineSize];
    Corvalen::String::SNPrintf(line, sizeof line, "%s\n", value != nullptr ? value : "");
    AppendToString(text, line);
}

}  // namespace

const char* GetPlatformName(int32_t index) {
    static constexpr const char* kNames[] = {"All", "All PC", "All Mac"};
    return index >= 0 && index < 3 ? kNames[index] : "None";
}

const char* GetPriorityName(int32_t index) {
    static constexpr const char* kNames[] = {"1 - Critical", "2 - High", "3 - Medium", "4 - Low"};
    return index >= 0 && index < 4 ? kNames[index] : "None";
}

CrashReporter& CrashReporter::Instance() {
    // Deliberately leaked: a crash may be reported while static objects are being destroyed.
    static CrashReporter* const instance = new CrashReporter();
    return *instance;
}

bool CrashReporter::SetReporterPath(const std::string& path) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::string executable;
    // A folder without an executable is still kept and reported as success; the empty executable_
    // then makes LaunchCrashReporter refuse.
    if (!Platform::Bundle::GetBundleExecutable(path, &executable))
        executable.clear();
    std::lock_guard<std::mutex> hold(lock_);
    reporterPath_ = path;
    executable_ = executable;
    RebuildLaunch();
    return true;
}

std::string CrashReporter::GetReporterPath() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reporterPath_;
}

void CrashReporter::AddAttachment(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    attachments_.push_back(path);
    RebuildLaunch();
}

void CrashReporter::RebuildLaunch() {
    // The old block stays allocated, linked from the new one: a crash on another thread may be
    // reading it right now. Set-ups are few, and one that changes nothing makes no new block.
    const Launch* current = launch_.load(std::memory_order_acquire);
    // The parentheses zero the whole block. The memcmp below compares the attachment arrays to
    // their last byte, so leftover bytes behind a terminator could make equal blocks look
    // different.
    auto* launch = new Launch();
    launch->previous = current;
    CopyText(launch->executable, sizeof launch->executable, executable_.c_str());
    launch->attachmentCount = 0;
    for (const std::string& attachment : attachments_) {
        // The array has 32 places: a 33rd attachment stays in attachments_ but is not passed on.
        if (launch->attachmentCount >= 32)
            break;
        // Option and path form one argument, so "/tmp/a.log" becomes the single string
        // "-attachment /tmp/a.log". The 12 characters in front fit in the 16 bytes the array has
        // beyond kReportPathSize.
        const std::string argument = "-attachment " + attachment;
        CopyText(launch->attachments[launch->attachmentCount], sizeof launch->attachments[0],
                 argument.c_str());
        ++launch->attachmentCount;
    }
    if (current != nullptr && std::strcmp(current->executable, launch->executable) == 0 &&
        current->attachmentCount == launch->attachmentCount &&
        std::memcmp(current->attachments, launch->attachments, sizeof launch->attachments) == 0) {
        // This block was never published, so no other thread can hold it and it may be freed.
        delete launch;
        return;
    }
    // Released only when filled: the acquire load in LaunchCrashReporter that sees this pointer
    // also sees the block's contents.
    launch_.store(launch, std::memory_order_release);
}

bool CrashReporter::Install(CrashReportInfoCallback callback) {
    // The callback is in place before the handler, as a crash may follow the installation at once.
    callback_.store(callback);
    if (!PrepareReportText())
        return false;
    PrepareReportFiles();
    // Called for its effect: the stamp is made here at the latest and then kept, so file names
    // carry that time and not the moment of the crash.
    GetReportTimestamp();
    return InstallCrashHandler(ReportCrashAndExit);
}

bool CrashReporter::Report(const CrashEvent& event) {
    CrashReportInfo info;
    return WriteCrashReport(event, &info) && LaunchCrashReporter(info);
}

bool WriteCrashReport(const CrashEvent& event, CrashReportInfo* info) {
    CrashReportFile file;
    if (info == nullptr || !file.Open())
        return false;
    *info = CrashReportInfo();
    // Set before the callback, which can thus read the path. The callback also gets the open file,
    // so what it writes stands ahead of the blocks.
    CopyText(info->reportPath, sizeof info->reportPath, file.Path());
    if (const CrashReportInfoCallback callback = CrashReporter::Instance().callback_.load())
        callback(*info, file);
    ReportText* text = TakeReportText();
    if (text == nullptr)
        return false;

    char number[16];
    Corvalen::String::SNPrintf(number, sizeof number, "%d", info->projectId);
    if (info->projectId != -1 && !file.WriteBlock("Inspector.ProjectId", number))
        return false;
    if (info->application[0] != '\0' && !file.WriteBlock("Application", info->application))
        return false;
    if (info->module[0] != '\0' && !file.WriteBlock("Inspector.Module", info->module))
        return false;
    if (info->buildNumber[0] != '\0' &&
        !file.WriteBlock("Inspector.BuildNumber", info->buildNumber))
        return false;
    if (!file.WriteBlock("Inspector.Platform", GetPlatformName(info->platform)))
        return false;
    if (info->omitIssueType == 0 && !file.WriteBlock("Inspector.IssueType", "Exception"))
        return false;
    if (!file.WriteBlock("Inspector.Priority", GetPriorityName(info->priority)))
        return false;
    if (info->language[0] != '\0' && !file.WriteBlock("Inspector.Language", info->language))
        return false;

    // TakeReportText empties the same memory each time, so a piece has to be written to the file
    // before the next call. For an abort this block starts with "Mac", "SIGABRT" and "Aborted",
    // then come a line of 80 equals signs and the stack.
    text = TakeReportText();
    AppendToString(text, "Mac\n");
    AppendLine(text, event.name);
    AppendLine(text, event.detail);
    AppendToString(text,
                   "================================================================"
                   "================\n");
    AppendEventStack(event, text);
    if (!file.WriteBlock("Inspector.HashBlock", text->data))
        return false;

    text = TakeReportText();
    AppendLine(text, event.detail);
    if (!file.WriteBlock("Inspector.Summary", text->data))
        return false;

    text = TakeReportText();
    AppendLine(text, event.detail);
    AppendEventStack(event, text);
    if (!file.WriteBlock("Inspector.Assertion", text->data))
        return false;

    // Goes out unframed, as do the registers at the end; the extra line break parts it from the
    // block that follows.
    text = TakeReportText();
    DumpAllThreads(AppendToString, text, 0);
    if (!file.WriteText(text->data) || !file.WriteText("\n"))
        return false;

    text = TakeReportText();
    DumpModules(AppendToString, text);
    if (!file.WriteBlock("Inspector.DebugModules", text->data))
        return false;

    text = TakeReportText();
    DumpRegisters(event.thread, AppendToString, text);
    if (!file.WriteText(text->data))
        return false;
    file.Close();
    return true;
}

bool LaunchCrashReporter(const CrashReportInfo& info) {
    if (info.projectId == -1)
        return false;
    struct stat status;
    if (info.reportPath[0] == '\0' ||
        (::stat(info.reportPath, &status) == 0 && S_ISDIR(status.st_mode)))
        return false;
    const CrashReporter::Launch* launch =
        CrashReporter::Instance().launch_.load(std::memory_order_acquire);
    if (launch == nullptr || launch->executable[0] == '\0')
        return false;
    // Three fixed arguments, at most 32 attachments, a limit RebuildLaunch keeps, and the closing
    // null. Two attachments bring count to 5, and the null goes to index 5. The strings are not
    // copied: those of the launch block stay valid because a published block is never freed.
    char* arguments[3 + 32 + 1];
    int count = 0;
    arguments[count++] = const_cast<char*>(launch->executable);
    arguments[count++] = const_cast<char*>(info.reportPath);
    arguments[count++] = const_cast<char*>("-simple");
    for (int i = 0; i < launch->attachmentCount; ++i)
        arguments[count++] = const_cast<char*>(launch->attachments[i]);
    arguments[count] = nullptr;
    // The reporter starts with no signal blocked and every signal at its default, whatever the
    // crashed thread had.
    return Crash::SpawnWithDefaultSignals(launch->executable, arguments);
}

int32_t ReportCrashAndExit(const CrashEvent& event) {
    CrashReporter::Instance().Report(event);
    // The status is 1 whether or not the report succeeded. _Exit runs no exit handlers or static
    // destructors, which could touch state the crash left broken.
    _Exit(1);
}
