/*
 * Receives hardware faults on a thread of its own, turns them into an error record and ends the
 * process. Set-up fills g_settings, installs the exception port and adds handlers to the slot
 * table. A fault then reaches corvalen_core_catch_exception_raise through RaiseRoutine; the other
 * threads are held, g_crashedThread and g_exceptionTitle are filled, and the record that points at
 * them goes to ProcessErrorRecord. RunReportHandlers walks the slots in the order of their
 * addition, which matters because LaunchErrorReporter needs the path that SetLastReportPath stored
 * earlier. The settings must be filled before a report is made, as the summary and the launch read
 * them.
 */
#include "crash/core/core_reporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/format/printf.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "crash/core/error_report.h"
#include "crash/dump/stack_frames.h"
#include "platform/bundle/bundle.h"
#include "platform/exception_port/exception_port.h"
#include "platform/thread_name/thread_name.h"
#include "platform/thread_state/thread_state.h"
#include "platform/user_defaults/user_defaults.h"

namespace Corvalen::Debug {
namespace {

namespace Threads = Platform::ThreadState;
namespace Port = Platform::ExceptionPort;

constexpr int kParkBoundMs = 2000;

// A null filter marks a slot that is empty or still being filled, and RunReportHandlers passes
// over it.
struct Slot {
    std::atomic<ReportHandler> handler{nullptr};
    std::atomic<ReportFilter> filter{nullptr};
};

ReporterSettings g_settings;
Slot g_slots[kHandlerSlots];
// Slots claimed so far. A refused addition raises it for a moment, so with 15 handlers a reader
// may see 16 or more and must also stop at kHandlerSlots.
std::atomic<int> g_count{0};
std::atomic<SummaryTextFunction> g_summary{nullptr};
// Stays empty until SetLastReportPath is called, and LaunchErrorReporter takes empty to mean that
// there is no report to show.
char g_lastReportPath[1024];

// What the exception routine fills: kept apart from its stack, as the record points at them.
ThreadRecord g_crashedThread;
char g_exceptionTitle[80];
Threads::ParkedSet g_parked;

void Copy(char* destination, size_t size, const char* source) {
    String::Copy(destination, source, static_cast<uint32_t>(size));
}

void DoNothing(ErrorRecord*) {}

// The file or folder belongs to the user or the superuser and nobody else may write to it.
bool IsTrusted(const char* path) {
    struct stat info;
    // lstat looks at the link itself, so a link is refused even if its target would pass. A path
    // that does not exist is refused as well.
    if (lstat(path, &info) != 0 || S_ISLNK(info.st_mode))
        return false;
    // Mode 0755 passes; 0775 fails on the group's write bit and 0777 on both bits.
    return (info.st_uid == geteuid() || info.st_uid == 0) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from `root` down to `path` (both included) is trusted; `path` lies below `root`.
bool IsTrustedBelow(const char* root, const char* path) {
    const size_t rootLength = std::strlen(root);
    // The character after the prefix is checked too: with root "/a/b" the path "/a/b/c" lies below
    // it, while "/a/bc" merely starts with the same letters.
    if (std::strncmp(path, root, rootLength) != 0 ||
        (path[rootLength] != '/' && path[rootLength] != '\0'))
        return false;
    if (!IsTrusted(root))
        return false;
    char step[PATH_MAX];
    Copy(step, sizeof step, path);
    // Cuts the copy at each separator after the root and checks what stands before the cut. For
    // root "/a" and path "/a/b/c" it checks "/a/b", then "/a/b/c". When path equals root, step[at
    // - 1] is already the terminator, so the loop ends before reading past it.
    for (size_t at = rootLength + 1; step[at - 1] != '\0'; ++at) {
        if (step[at] != '/' && step[at] != '\0')
            continue;
        const char kept = step[at];
        step[at] = '\0';
        if (!IsTrusted(step))
            return false;
        // The separator is put back so that the next, longer prefix is whole again.
        step[at] = kept;
        if (kept == '\0')
            break;
    }
    return true;
}

// The reporter inside the companion bundle, when its whole way there is trusted; "" otherwise.
void FindCompanionReporter(const char* folder, char* result, size_t size) {
    // Emptied first, so that an early return reads as "no reporter".
    result[0] = '\0';
    if (folder == nullptr || folder[0] == '\0')
        return;
    char resolved[PATH_MAX];
    // Links in the folder's own path are resolved here, since IsTrusted refuses a link. From here
    // on the lookup uses the resolved path, which the prefix comparison in IsTrustedBelow needs.
    if (realpath(folder, resolved) == nullptr)
        return;
    const std::string companion = std::string(resolved) + "/" + kCompanionBundleName;
    const std::string resources = Platform::Bundle::GetResourcesPath(companion);
    const char* const names[] = {kErrorReporterBundleName};
    char executable[1024];
    FindReporterExecutable(executable, sizeof executable, names, 1, resources.c_str());
    if (executable[0] != '\0' && IsTrustedBelow(resolved, executable))
        Copy(result, size, executable);
}

// Adapts the port's message to the raise routine's C signature. That routine uses just the thread
// and the exception type, and it ends the process, so no answer goes back to the faulting thread.
int RaiseRoutine(const Port::Message& message) {
    int32_t codes[2];
    for (int i = 0; i < 2; ++i)
        codes[i] = static_cast<int32_t>(message.codes[i]);
    return corvalen_core_catch_exception_raise(0, message.thread, static_cast<int32_t>(getpid()),
                                               message.type, codes,
                                               static_cast<uint32_t>(message.codeCount));
}

// A fault the port cannot take (one of the port's own server) ends the process without a report.
void FaultWithoutReport(int, siginfo_t*, void*) {
    // Unlike exit, _Exit runs no atexit functions and no static destructors, which could touch
    // state the fault has left half changed.
    _Exit(1);
}

void ServeCorePort(Port::PortId port) {
    Platform::ThreadName::SetCurrentThreadName("Core Exception Server");
    Port::ServePort(port);
}

// Holds every other thread while the routine runs, and lets them go should the routine be left
// by an exception.
struct HeldThreads {
    // The parked set is a global shared with the destructor, so one HeldThreads may exist at a
    // time.
    HeldThreads() { Threads::SuspendOtherThreads(nullptr, 0, kParkBoundMs, &g_parked); }
    // Runs on unwinding alone: the raise routine otherwise leaves through _Exit, which runs no
    // destructors, and the threads stay held to the end.
    ~HeldThreads() { Threads::ResumeThreads(&g_parked); }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
};

// Appends at registerCount, so the caller must hand in a record whose count starts at zero.
// Registers beyond kMaxRegisterEntries are dropped.
void AddRegister(ThreadRecord* record, const char* name, uint64_t value) {
    if (record->registerCount >= kMaxRegisterEntries)
        return;
    RegisterEntry& entry = record->registers[record->registerCount++];
    entry.flags = kRegisterValid | kRegisterFourBytes;
    Copy(entry.name, sizeof entry.name, name);
    // Keeps the low half to agree with the four-byte flag: 0x1122334455667788 becomes 0x55667788.
    entry.value = value & 0xFFFFFFFFu;
}

}  // namespace

const ReporterSettings& GetReporterSettings() {
    return g_settings;
}

void SetupRelease(const char* applicationName, int32_t project, int32_t build) {
    // Project 1234 becomes 1234 - 4 + 1 = 1231, and so does every project from 1230 to 1239.
    Setup(applicationName, "Release", project - (project % 10) + 1, build);
}

void Setup(const char* applicationName, const char* configuration, int32_t project, int32_t build) {
    FillReporterSettings(applicationName, project, build);
    // Must follow FillReporterSettings, which clears the whole block including the configuration.
    Copy(g_settings.configuration, sizeof g_settings.configuration,
         configuration != nullptr ? configuration : "");
    // The handlers below are added whether or not a port was installed, so an error reported by
    // the program itself still finds them.
    InstallCoreExceptionHandler();
    g_summary.store(SummaryText, std::memory_order_release);
    AddDefaultHandlers();
}

void SetupFromSettings(const ReporterSettings& settings) {
    // Takes the block over whole, including the reporter's path; the companion lookup of
    // FillReporterSettings is not run here.
    g_settings = settings;
    InstallCoreExceptionHandler();
    g_summary.store(SummaryText, std::memory_order_release);
    AddDefaultHandlers();
}

void SetReporterExecutable(const char* path) {
    Copy(g_settings.reporterExecutable, sizeof g_settings.reporterExecutable, path);
}

void AddDefaultHandlers() {
    // The writer comes before the launcher because the launcher passes on the path of the finished
    // report. One call takes three slots, so five calls fill the 15 usable ones.
    AddHandler(WriteErrorReport);
    AddHandler(DoNothing);
    AddHandler(LaunchErrorReporter);
}

bool AddHandler(ReportHandler handler) {
    return AddHandlerWithFilter(handler, AlwaysTrue);
}

bool AddHandlerWithFilter(ReportHandler handler, ReportFilter filter) {
    // The addition claims the index in one step, so two threads adding at once get different
    // slots.
    const int index = g_count.fetch_add(1, std::memory_order_acq_rel);
    // Index 14 is the last one accepted. Index 15 gives 16, is refused and has its claim undone,
    // so the last slot stays empty.
    if (index + 1 >= kHandlerSlots) {
        g_count.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    // The filter is stored last: a slot runs only once it has one.
    g_slots[index].handler.store(handler, std::memory_order_release);
    g_slots[index].filter.store(filter, std::memory_order_release);
    return true;
}

bool AlwaysTrue(ErrorRecord*) {
    return true;
}

int HandlerCount() {
    return g_count.load(std::memory_order_acquire);
}

void RunReportHandlers(ErrorRecord* record) {
    // The count is read again on every pass, so a handler added by a running handler is reached in
    // the same walk.
    for (int i = 0; i < g_count.load(std::memory_order_acquire) && i < kHandlerSlots; ++i) {
        const ReportFilter filter = g_slots[i].filter.load(std::memory_order_acquire);
        const ReportHandler handler = g_slots[i].handler.load(std::memory_order_acquire);
        if (filter != nullptr && filter(record) && handler != nullptr)
            handler(record);
    }
}

void ClearHandlersForTesting() {
    for (Slot& slot : g_slots) {
        // The filter goes first, the reverse of the order of addition, so a slot stops being run
        // before its handler is gone.
        slot.filter.store(nullptr);
        slot.handler.store(nullptr);
    }
    g_count.store(0);
}

bool SummaryText(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = '\0';
    // The longest line is the name's: 14 characters of label, up to 63 of name and the line break
    // make 78, which fits.
    char part[128];
    String::SNPrintf(part, sizeof part, "Project: %d\n", g_settings.project);
    String::Append(buffer, part, static_cast<uint32_t>(size));
    String::SNPrintf(part, sizeof part, "Build: %d\n", g_settings.build);
    String::Append(buffer, part, static_cast<uint32_t>(size));
    String::SNPrintf(part, sizeof part, "Project Name: %s\n", g_settings.applicationName);
    String::Append(buffer, part, static_cast<uint32_t>(size));
    String::Append(buffer, "\n", static_cast<uint32_t>(size));
    return true;
}

SummaryTextFunction GetSummaryTextFunction() {
    return g_summary.load(std::memory_order_acquire);
}

bool RepeatFilter(ErrorRecord* record) {
    static const char* lastFile = nullptr;
    static int32_t lastLine = 0;
    if (record == nullptr)
        return false;
    // Compares the address of the file name and not its text, so equal names stored at two places
    // count as different.
    if (record->file == lastFile && record->line == lastLine)
        return true;
    lastFile = record->file;
    lastLine = record->line;
    return false;
}

void FindReporterExecutable(char* result, size_t size, const char* const* names, int count,
                            const char* folder) {
    if (result == nullptr || size == 0)
        return;
    result[0] = '\0';
    for (int i = 0; i < count && names != nullptr && folder != nullptr; ++i) {
        char bundle[1024];
        File::CombinePath(bundle, sizeof bundle, folder, names[i]);
        std::string executable;
        // A path of 1024 characters or more is passed over and the next name tried, since a
        // shortened path would name another file.
        if (Platform::Bundle::GetBundleExecutable(bundle, &executable) &&
            executable.size() < 1024) {
            Copy(result, size, executable.c_str());
            return;
        }
    }
}

void FillReporterSettings(const char* applicationName, int32_t project, int32_t build) {
    std::memset(&g_settings, 0, sizeof g_settings);
    Copy(g_settings.applicationName, sizeof g_settings.applicationName,
         applicationName != nullptr ? applicationName : "");
    g_settings.project = project;
    g_settings.build = build;
    PrepareErrorTexts();
    BundlePaths(nullptr, 0, nullptr, 0, g_settings.baseFolder, sizeof g_settings.baseFolder);
    // Reads the base folder filled just above. When nothing is found the path stays empty and
    // LaunchErrorReporter does nothing.
    FindCompanionReporter(g_settings.baseFolder, g_settings.reporterExecutable,
                          sizeof g_settings.reporterExecutable);
}

void LaunchErrorReporter(ErrorRecord* record) {
    if (record == nullptr || record->text == nullptr || g_settings.reporterExecutable[0] == '\0' ||
        g_lastReportPath[0] == '\0')
        return;
    Spawn(g_settings.reporterExecutable, g_lastReportPath);
}

void SetLastReportPath(const char* path) {
    Copy(g_lastReportPath, sizeof g_lastReportPath, path);
}

const char* GetLastReportPath() {
    return g_lastReportPath;
}

bool InstallCoreExceptionHandler() {
    bool disabled = false;
    // An unset default leaves `disabled` false, so the handler is installed unless it is expressly
    // turned off.
    if (Platform::UserDefaults::GetBoolean("DisableExceptionHandler", &disabled) && disabled)
        return false;
    if (!Threads::Prepare())
        return false;
    // Texts and image names are prepared before the port is set, so that a fault arriving right
    // afterwards finds them ready.
    PrepareErrorTexts();
    PrepareImageNames();
    const Port::PortId port = Port::CreatePort(RaiseRoutine, FaultWithoutReport);
    if (port == Port::kNoPort || !Port::SetTaskPort(port))
        return false;
    // Detached because the server runs for the rest of the process; destroying a std::thread that
    // is still joinable would call std::terminate.
    std::thread(ServeCorePort, port).detach();
    return true;
}

void FillThreadRecord(ThreadRecord* record, uint32_t thread) {
    if (record == nullptr)
        return;
    Threads::Registers registers;
    if (Threads::GetRegisters(thread, &registers)) {
        const struct {
            const char* name;
            uint64_t value;
        } entries[] = {
            {"rax", registers.rax}, {"rbx", registers.rbx}, {"rcx", registers.rcx},
            {"rdx", registers.rdx}, {"rdi", registers.rdi}, {"rsi", registers.rsi},
            {"rbp", registers.rbp}, {"rsp", registers.rsp}, {"r8", registers.r8},
            {"r9", registers.r9},   {"r10", registers.r10}, {"r11", registers.r11},
            {"r12", registers.r12}, {"r13", registers.r13}, {"r14", registers.r14},
            {"r15", registers.r15}, {"rip", registers.rip}, {"rflags", registers.rflags},
            {"cs", registers.cs},   {"fs", registers.fs},   {"gs", registers.gs},
        };
        for (const auto& entry : entries)
            AddRegister(record, entry.name, entry.value);
        // These three keep all 64 bits, unlike the register entries, as addresses in a 64-bit
        // process need them.
        record->stackPointer = registers.rsp;
        record->framePointer = registers.rbp;
        record->instructionPointer = registers.rip;
    }
    record->threadPort = thread;
}

void FormatExceptionTitle(int32_t exception, char* buffer, size_t size) {
    static constexpr const char* kNames[] = {
        "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
        "EXC_EMULATION",  "EXC_SOFTWARE",        "EXC_BREAKPOINT",
        "EXC_SYSCALL",    "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
    // The kinds count from 1, so 1 reads kNames[0] and 9 reads kNames[8]; 0, 10 and negative
    // values get the fallback name.
    const char* name =
        exception >= 1 && exception <= 9 ? kNames[exception - 1] : "UNKNOWN EXCEPTION";
    String::SNPrintf(buffer, static_cast<uint32_t>(size < 80 ? size : 80), "%s (%8.8x)", name,
                     static_cast<unsigned>(exception));
}

}  // namespace Corvalen::Debug

using namespace Corvalen::Debug;

extern "C" int corvalen_core_catch_exception_raise(int32_t, uint32_t thread, int32_t,
                                                   int32_t exception, const int32_t*, uint32_t) {
    // The image list is read while no other thread is held yet (the loader's lock may be taken by
    // any of them); the faulting thread waits for the answer already.
    RefreshImages();
    const HeldThreads held;
    // The calling thread is running and not stopped, so its registers could not be read as those
    // of a faulting thread.
    if (thread == Platform::ThreadState::CurrentThread())
        _Exit(1);
    // FillThreadRecord appends to the register list and leaves it alone on failure, so the static
    // record must start from zero.
    std::memset(&g_crashedThread, 0, sizeof g_crashedThread);
    FillThreadRecord(&g_crashedThread, thread);
    FormatExceptionTitle(exception, g_exceptionTitle, sizeof g_exceptionTitle);
    if (ErrorRecord* record = AcquireErrorRecord(kFatalException)) {
        record->exitCode = 1;
        // No source position exists for a hardware fault, so fixed values stand in for file and
        // line and the exception title takes the place of the expression.
        record->line = -1;
        record->file = "short exception";
        record->expression = g_exceptionTitle;
        g_crashedThread.crashMarker = 1;
        record->threadRecord = &g_crashedThread;
        ProcessErrorRecord(record);
        ReleaseErrorRecord(record);
    }
    // Reached when no record could be acquired or when ProcessErrorRecord returns; the faulting
    // thread must not go on in either case.
    _Exit(1);
}
