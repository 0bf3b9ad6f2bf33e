/*
 * Writes an error record to a text report with "\r\n" line ends. WriteErrorReport opens the file,
 * then writes the header, the critical text, the Inspector blocks with the stacks and modules, and
 * last the register and memory sections. Single lines go through the Printf of a log writer, which
 * cuts them at 509 characters, while blocks and longer texts go straight to the descriptor. The
 * thread captures, the module list and the block texts are shared static buffers that each use
 * fills afresh, so two reports must not be written at once.
 */
#include "crash/core/error_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/format/printf.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "crash/core/core_reporter.h"
#include "crash/dump/stack_frames.h"
#include "crash/output/report_output.h"
#include "platform/thread_state/thread_state.h"

namespace Corvalen::Debug {
namespace {

// 509 characters, "\r\n" and one spare byte make the 512-byte buffer of WriteLine.
constexpr size_t kLineCapacity = 509;
constexpr int kMaxCaptures = 100;
constexpr size_t kFrameTextSize = 256;

// The report's larger texts: one report is written at a time (error_report.h).
char g_assertion[32 * 1024];
char g_hash[32 * 1024];
char g_modules[128 * 1024];
// Filled by both WriteInspectorBlocks and the stack trace section of WriteSystemSections; each
// overwrites what the other left.
ThreadCapture g_captures[kMaxCaptures];
ModuleRecord g_moduleList[kMaxModules];

// Entry counts of WriteHeader and WriteSystemSections, held through Counted.
std::atomic<int> g_headerDepth{0};
std::atomic<int> g_sectionsDepth{0};

void Copy(char* destination, size_t size, const char* source) {
    String::Copy(destination, source, static_cast<uint32_t>(size));
}

void Append(char* destination, size_t size, const char* source) {
    String::Append(destination, source, static_cast<uint32_t>(size));
}

// Formats one line into at most 509 characters and writes it with "\r\n".
bool WriteLine(int descriptor, const char* format, va_list arguments) {
    // A report that is not open has descriptor -1, so printing to it fails here with nothing
    // formatted.
    if (descriptor < 0)
        return false;
    char line[kLineCapacity + 3];
    int length = vsnprintf(line, kLineCapacity + 1, format, arguments);
    if (length < 0)
        length = 0;
    // vsnprintf returns the length the whole text would have had: for 600 characters it stores 509
    // and returns 600, which must be brought back to 509 before it is used as an index.
    if (static_cast<size_t>(length) > kLineCapacity)
        length = static_cast<int>(kLineCapacity);
    // The "\r" takes the place of the terminator; from here on the line is known by its length
    // alone.
    line[length] = '\r';
    line[length + 1] = '\n';
    return Crash::WriteAllBytes(descriptor, line, static_cast<size_t>(length) + 2);
}

// Lets one call at a time through: first is true just for the entry that found the count at 0. A
// nested call, or one from another thread meanwhile, sees false and must return without writing.
// The destructor lowers the count on every way out, early returns included.
struct Counted {
    explicit Counted(std::atomic<int>& depth) : depth_(depth), first(depth.fetch_add(1) == 0) {}
    ~Counted() { depth_.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    std::atomic<int>& depth_;
    const bool first;
};

// The count must stay below 128, as the terminator goes behind the last character; the callers
// pass 40 and 78.
void Rule(ILogWriter* writer, char character, int count) {
    char line[128];
    std::memset(line, character, static_cast<size_t>(count));
    line[count] = '\0';
    writer->Printf("%s", line);
}

void SectionHeading(ILogWriter* writer, const char* title) {
    writer->Printf("%s", "");
    Rule(writer, '-', 40);
    writer->Printf("    %s", title);
    Rule(writer, '-', 40);
}

void AddressLine(uint64_t address, const char* tag, char* out, size_t size) {
    String::SNPrintf(out, static_cast<uint32_t>(size), "DBG-ADDR<%p>(\"%s\")",
                     reinterpret_cast<void*>(address), tag);
}

// The text of a frame in the thread lists: its symbolic text when the description found a
// module, else its address line.
void FrameLine(const FrameEntry& entry, char* out, size_t size) {
    // The entry is set before formatting because FormatFrameText gets the whole described frame,
    // not just the text that DescribeFrame fills in.
    DescribedFrame described{};
    described.entry = entry;
    DescribeFrame(&described.text, entry.returnAddress, 0);
    if (described.text.module[0] != '\0')
        FormatFrameText(described, out, size);
    else
        AddressLine(entry.returnAddress, described.text.tag, out, size);
}

// 0x7F is the DEL control character, so the range ends before it.
bool IsPrintable(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// The context is the number of modules collected so far, which is also the next free slot. Modules
// beyond kMaxModules are dropped.
void CollectModule(void* context, const ModuleRecord& module) {
    auto* count = static_cast<int*>(context);
    if (*count < kMaxModules)
        g_moduleList[(*count)++] = module;
}

// The context must be g_modules, because its size is the limit used for appending.
void AppendModuleLine(void* context, const ModuleRecord& module) {
    char line[1024];
    FormatModuleRecordLine(module, line, sizeof line);
    auto* text = static_cast<char*>(context);
    Append(text, sizeof g_modules, line);
    Append(text, sizeof g_modules, "\r\n");
}

}  // namespace

// Splits the path at its last slash: "/r/a.txt" gives the folder "/r/" and the name "a.txt", and a
// path without a slash uses the folder ".". The path handed back is put together from the name
// CreateReportFile returned, not from the one asked for, and is left untouched when the file could
// not be created.
bool InspectorReport::Open(const char* path, char* opened, size_t openedSize) {
    // An object opened again gives up its earlier descriptor first, even when the new path turns
    // out to be empty.
    Close();
    if (path == nullptr || path[0] == '\0')
        return false;
    const char* slash = std::strrchr(path, '/');
    char folder[1024] = ".";
    if (slash != nullptr) {
        // The length counts the slash; one more byte is passed to Copy for the terminator. In
        // "/r/a.txt" the slash is at index 2, so the length is 3 and the size 4.
        const size_t length = static_cast<size_t>(slash - path) + 1;
        Copy(folder, length + 1 < sizeof folder ? length + 1 : sizeof folder, path);
    }
    char created[1024];
    descriptor_ = Crash::CreateReportFile(folder, slash != nullptr ? slash + 1 : path, created,
                                          sizeof created);
    if (descriptor_ >= 0 && opened != nullptr && openedSize > 0) {
        Copy(opened, openedSize, slash != nullptr ? folder : "");
        Append(opened, openedSize, created);
    }
    return descriptor_ >= 0;
}

void InspectorReport::Close() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        // The reset makes a second Close do nothing and later writes return false, rather than
        // touch a descriptor number that may have been reused.
        descriptor_ = -1;
    }
}

bool InspectorReport::Write(const void* bytes, size_t length) {
    return descriptor_ >= 0 && Crash::WriteAllBytes(descriptor_, bytes, length);
}

bool InspectorReport::Printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool wrote = WriteLine(descriptor_, format, arguments);
    va_end(arguments);
    return wrote;
}

bool FileLogWriter::Printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool wrote = WriteLine(descriptor_, format, arguments);
    va_end(arguments);
    return wrote;
}

// Counts itself as a report in progress for the whole call, also when there is no record, no text
// or no file. The call of WriteSystemSections inside counts once more, so the count goes back only
// with the last leave.
void WriteErrorReport(ErrorRecord* record) {
    EnterReport();
    if (record != nullptr && record->text != nullptr) {
        const ErrorText& text = *record->text;
        // A crash marker other than 0 makes it a "Crash" file; a record with no thread state, or
        // with marker 0, becomes an "Error" file.
        const bool crashed =
            record->threadRecord != nullptr && record->threadRecord->crashMarker != 0;
        char name[256];
        String::SNPrintf(name, sizeof name, "%s %s.%s", text.timestamp, crashed ? "Crash" : "Error",
                         "txt");
        char path[1024];
        File::CombinePath(path, sizeof path, text.reportFolder, name);
        InspectorReport report;
        char opened[1024];
        if (report.Open(path, opened, sizeof opened)) {
            // Only a report that exists is handed to the reporter.
            SetLastReportPath(opened);
            const ReporterSettings& settings = GetReporterSettings();
            char header[1024];
            String::SNPrintf(header, sizeof header, "%s: %s (build %d)", settings.applicationName,
                             settings.configuration, settings.build);
            WriteHeader(kHeaderAll, &report, header, record);
            // Goes to the descriptor directly: the text can be up to 2047 characters long and has
            // line breaks of its own, and Printf would cut it at 509.
            WriteCrlfText(report.Descriptor(), text.criticalText);
            WriteBlock(&report, "Application", settings.inspectorApplication);
            WriteReportLine(&report, "");
            char number[16];
            String::SNPrintf(number, sizeof number, "%d", settings.inspectorProjectId);
            WriteBlock(&report, "Inspector.ProjectId", number);
            WriteBlock(&report, "Inspector.BuildNumber", settings.inspectorBuildNumber);
            WriteBlock(&report, "Inspector.Module", settings.inspectorModule);
            WriteBlock(&report, "Inspector.Platform", settings.inspectorPlatform);
            WriteBlock(&report, "Inspector.Priority", settings.inspectorPriority);
            WriteInspectorBlocks(&report, record);
            WriteDebugModulesBlock(&report);
            WriteReportLine(&report, "");
            // The stacks and modules are in the blocks above already, so just the registers and
            // the two memory dumps are asked for. Without a thread record the registers and the
            // code bytes drop out.
            WriteSystemSections(kSectionRegisters | kSectionCodeBytes | kSectionStackBytes, &report,
                                record->threadRecord);
            report.Close();
        }
    }
    LeaveReport();
}

void WriteHeader(uint32_t flags, ILogWriter* writer, const char* headerText, ErrorRecord* record) {
    // Must stay alive to the end of the function, since its destructor is what lets the next
    // header through.
    const Counted entered(g_headerDepth);
    if (!entered.first || writer == nullptr)
        return;
    const bool hasText = headerText != nullptr && headerText[0] != '\0';
    // The standard set replaces whatever other flags were passed. It takes in the text part only
    // when there is a text; a caller that asks for kHeaderText alone with no text gets two empty
    // lines.
    if (flags == 0 || (flags & kHeaderAll) != 0)
        flags =
            kHeaderApp | kHeaderTime | kHeaderComputer | kHeaderUser | (hasText ? kHeaderText : 0);
    Rule(writer, '=', 78);
    if ((flags & kHeaderText) != 0) {
        writer->Printf("%s", hasText ? headerText : "");
        writer->Printf("%s", "");
    }
    // The labels are padded to 10 columns so that the values line up.
    if ((flags & kHeaderApp) != 0)
        writer->Printf(
            "%-10s%s", "App:",
            record != nullptr && record->text != nullptr ? record->text->applicationName : "");
    // This is the time of writing, not the record's timestamp that names the file, so the two can
    // differ.
    if ((flags & kHeaderTime) != 0) {
        char stamp[64];
        FormatLocalTimestamp(stamp, sizeof stamp);
        writer->Printf("%-10s%s", "Time:", stamp);
    }
    if ((flags & kHeaderUser) != 0) {
        char user[256];
        // A missing name still gets its line, so the header keeps its shape.
        if (!GetUserName(user, sizeof user))
            Copy(user, sizeof user, "<unknown>");
        writer->Printf("%-10s%s", "User:", user);
    }
    if ((flags & kHeaderComputer) != 0) {
        char computer[32];
        if (!GetComputerName(computer, sizeof computer))
            Copy(computer, sizeof computer, "<unknown>");
        writer->Printf("%-10s%s", "Computer:", computer);
    }
    Rule(writer, '-', 78);
}

// Writes the text after an empty line, turns each bare "\n" into "\r\n" and sees to it that the
// text ends with a line end: "a\nb" becomes "\r\na\r\nb\r\n". A null or empty text gives two line
// ends. Returns false when any of the pieces could not be written.
bool WriteCrlfText(int descriptor, const char* text) {
    if (text == nullptr || text[0] == '\0')
        return Crash::WriteAllBytes(descriptor, "\r\n\r\n", 4);
    // Written in one piece while it fits; a longer text goes out in pieces.
    char out[8192];
    size_t used = 0;
    bool wrote = true;
    auto put = [&](char c) {
        // Emptied only when one more character is to come, so the last write below has at least
        // one byte. A failed piece does not stop the later ones, but the result stays false.
        if (used == sizeof out) {
            wrote = Crash::WriteAllBytes(descriptor, out, used) && wrote;
            used = 0;
        }
        out[used++] = c;
    };
    put('\r');
    put('\n');
    char previous = '\0';
    size_t length = 0;
    for (const char* at = text; *at != '\0'; ++at, ++length) {
        // A "\n" that already follows "\r" is left alone, so text with "\r\n" does not get a
        // second "\r".
        if (*at == '\n' && previous != '\r')
            put('\r');
        put(*at);
        previous = *at;
    }
    // The index is valid because an empty text has returned above.
    if (text[length - 1] != '\n') {
        put('\r');
        put('\n');
    }
    return Crash::WriteAllBytes(descriptor, out, used) && wrote;
}

bool WriteBlock(InspectorReport* report, const char* key, const char* value) {
    return report != nullptr && Crash::WriteInspectorBlock(report->Descriptor(), key, value);
}

// Does not cut the text, unlike Printf: a symbolic frame line may be longer than 509 characters. A
// null text gives an empty line.
bool WriteReportLine(InspectorReport* report, const char* text) {
    if (report == nullptr || report->Descriptor() < 0)
        return false;
    const char* line = text != nullptr ? text : "";
    const size_t length = std::strlen(line);
    char joined[1024];
    // Up to 1022 characters go out together with their line end in a single write; longer text
    // needs two.
    if (length + 2 > sizeof joined)
        return report->Write(line, length) && report->Write("\r\n", 2);
    std::memcpy(joined, line, length);
    joined[length] = '\r';
    joined[length + 1] = '\n';
    return report->Write(joined, length + 2);
}

// Writes the summary, then two texts of the record's own stack, then the stacks of all captured
// threads as plain lines. Both texts come from the same frames: the assertion text shows symbols
// where a module was found, the hash text shows the address line for every frame.
void WriteInspectorBlocks(InspectorReport* report, ErrorRecord* record) {
    if (report == nullptr || record == nullptr)
        return;
    WriteBlock(report, "Inspector.Summary", record->text != nullptr ? record->text->errorLine : "");

    // Static, so this capture does not take room on the reporting thread's stack; it must
    // therefore be cleared, or the last report's values would remain.
    static ThreadCapture crashed;
    std::memset(&crashed, 0, sizeof crashed);
    const uint32_t count =
        CaptureRecordThread(&crashed, crashed.frames.entries, record->threadRecord, 0, 0);
    g_assertion[0] = '\0';
    g_hash[0] = '\0';
    // The frame lines of the hash text stand between this options line and the empty one that ends
    // it.
    Append(g_hash, sizeof g_hash, "DBG-OPTIONS<FunctionsOnly>\r\n");
    for (uint32_t i = 0; i < count; ++i) {
        const FrameEntry& entry = crashed.frames.entries[i];
        DescribedFrame described{};
        described.entry = entry;
        // Fills in the module and the tag, which the address line and the choice of text below
        // both read.
        DescribeFrame(&described.text, entry.returnAddress, 0);
        char address[128];
        AddressLine(entry.returnAddress, described.text.tag, address, sizeof address);
        char symbolic[kFrameTextSize + 256];
        if (described.text.module[0] != '\0')
            FormatFrameText(described, symbolic, sizeof symbolic);
        else
            Copy(symbolic, sizeof symbolic, address);
        Append(g_assertion, sizeof g_assertion, symbolic);
        Append(g_assertion, sizeof g_assertion, "\r\n");
        Append(g_hash, sizeof g_hash, address);
        Append(g_hash, sizeof g_hash, "\r\n");
    }
    Append(g_hash, sizeof g_hash, "DBG-OPTIONS<>\r\n");
    WriteBlock(report, "Inspector.Assertion", g_assertion);
    WriteBlock(report, "Inspector.HashBlock", g_hash);

    const int threads = CaptureAllThreads(g_captures, kMaxCaptures, 0, 0);
    char line[kFrameTextSize + 256];
    WriteReportLine(report, "");
    String::SNPrintf(line, sizeof line, "Showing %d threads...", threads);
    WriteReportLine(report, line);
    WriteReportLine(report, "======================");
    WriteReportLine(report, "");
    for (int t = 0; t < threads; ++t) {
        ThreadCapture& capture = g_captures[t];
        // The record's thread is captured again from its recorded state, so the list shows the
        // stack at the time of the record and not where the thread has got to since.
        if (record->threadRecord != nullptr &&
            capture.threadPort == record->threadRecord->threadPort)
            CaptureRecordThreadInto(&capture, record->threadRecord, 0, 0);
        WriteReportLine(report, "");
        // Threads are numbered from 1, and the id is decimal here; the stack trace section prints
        // it in hexadecimal.
        String::SNPrintf(line, sizeof line, "Thread %d/%d - Thread Id: %d", t + 1, threads,
                         static_cast<int>(capture.threadPort));
        WriteReportLine(report, line);
        WriteReportLine(report, "======================");
        WriteReportLine(report, "");
        for (uint32_t f = 0; f < capture.frameCount; ++f) {
            FrameLine(capture.frames.entries[f], line, sizeof line);
            WriteReportLine(report, line);
        }
    }
    WriteReportLine(report, "");
}

void WriteDebugModulesBlock(InspectorReport* report) {
    // AppendModuleLine appends to what is there, so the text must start out empty or a second
    // report would repeat the first one's modules.
    g_modules[0] = '\0';
    EnumerateFilteredModules(AppendModuleLine, g_modules);
    WriteBlock(report, "Inspector.DebugModules", g_modules);
}

// Writes the sections chosen by the flags, in a fixed order whatever the caller asked for. Flags
// of 0, or with a bit of kSectionsDefault, are replaced by a default set that depends on whether
// there is a thread record.
void WriteSystemSections(uint32_t flags, ILogWriter* writer, const ThreadRecord* threadRecord) {
    const Counted entered(g_sectionsDepth);
    if (!entered.first || writer == nullptr)
        return;
    // Entered only after the early return, and paired with the LeaveReport at the end: a return
    // added in between would leave the report counted as active.
    EnterReport();
    if (flags == 0 || (flags & kSectionsDefault) != 0)
        flags = threadRecord != nullptr ? 0x7b0000 : 0x6a0000;
    // The register section reads the thread record without a check of its own and relies on this
    // mask.
    if (threadRecord == nullptr)
        flags &= ~(kSectionRegisters | kSectionCodeBytes);
    const uint64_t stackPointer = threadRecord != nullptr ? threadRecord->stackPointer : 0;
    const uint64_t instructionPointer =
        threadRecord != nullptr ? threadRecord->instructionPointer : 0;

    Rule(writer, '-', 78);
    if ((flags & kSectionRegisters) != 0) {
        SectionHeading(writer, "x86 Registers");
        char line[81] = "";
        int cells = 0;
        // Bounded by the array as well as by the count, so a count above 128 reads nothing past
        // the last entry.
        for (uint32_t i = 0; i < threadRecord->registerCount && i < kMaxRegisterEntries; ++i) {
            AppendRegisterCell(line, sizeof line, threadRecord->registers[i]);
            // Four cells fill a line, and the text and the counter start over together. Ten
            // registers give lines of 4, 4 and 2, the last one written after the loop.
            if (++cells == 4) {
                writer->Printf("%s", line);
                line[0] = '\0';
                cells = 0;
            }
        }
        if (line[0] != '\0')
            writer->Printf("%s", line);
        writer->Printf("%s", "");
    }
    if ((flags & kSectionStackTrace) != 0) {
        SectionHeading(writer, "Stack Trace (Manual)");
        writer->Printf("%s", "");
        // Takes a fresh capture and overwrites the one in g_captures, so nothing may rely on the
        // earlier contents after this.
        const int threads =
            CaptureAllThreads(g_captures, kMaxCaptures, Platform::ThreadState::CurrentThread(), 0);
        if (threads > 0)
            writer->Printf("Showing %d/%d threads...", threads, threads);
        for (int t = 0; t < threads; ++t) {
            ThreadCapture& capture = g_captures[t];
            // As in WriteInspectorBlocks, the recorded state replaces the live one for the
            // record's thread.
            if (threadRecord != nullptr && capture.threadPort == threadRecord->threadPort)
                CaptureRecordThreadInto(&capture, threadRecord, 0, 0);
            if (t > 0)
                writer->Printf("%s", "");
            writer->Printf("Thread %d/%d (ID: %08x Stack: %08x + %d)", t + 1, threads,
                           capture.threadPort, static_cast<unsigned>(capture.stackStart),
                           static_cast<int>(capture.stackEnd - capture.stackStart));
            WriteCaptureFrames(writer, capture, 2);
        }
    }
    if ((flags & kSectionModules) != 0) {
        SectionHeading(writer, "Loaded Modules");
        WriteLoadedModules(writer);
    }
    if ((flags & (kSectionCodeBytes | kSectionStackBytes)) != 0) {
        SectionHeading(writer, "Memory Dump");
        if ((flags & kSectionCodeBytes) != 0) {
            // The caption gives the low 32 bits of the address; the dump lines below it print the
            // address in full.
            writer->Printf("Code: %d bytes starting at (EIP = %08X)", 16,
                           static_cast<unsigned>(instructionPointer & 0xFFFFFFFFu));
            writer->Printf("%s", "");
            // Marked, because the rows start at a multiple of 16 and the instruction pointer may
            // lie anywhere in the first one.
            HexDump(writer, instructionPointer, 16, true);
            writer->Printf("%s", "");
            writer->Printf("%s", "");
        }
        if ((flags & kSectionStackBytes) != 0) {
            writer->Printf("Stack: %d bytes starting at (ESP = %08X)", 1024,
                           static_cast<unsigned>(stackPointer & 0xFFFFFFFFu));
            writer->Printf("%s", "");
            // Unmarked, so the rows start at the stack pointer itself: 1024 bytes make 64 lines.
            HexDump(writer, stackPointer, 1024, false);
            writer->Printf("%s", "");
            writer->Printf("%s", "");
        }
    }
    Rule(writer, '-', 78);
    LeaveReport();
}

// Looks for the words anywhere in the path, in any case, and not just as whole names: "/Lib/AGL"
// passes, and so does "/Lib/Eagle", which has "agl" in it.
bool PassesModuleFilter(const char* path) {
    static constexpr const char* kNeedles[] = {"opengl", "ostravel", "System/Library/Extensions",
                                               "agl"};
    if (path == nullptr)
        return false;
    for (const char* needle : kNeedles) {
        if (String::FindNoCaseN(path, needle, String::kWholeString) != nullptr)
            return true;
    }
    return false;
}

// Calls back once for each loaded image that passes the filter, in index order. The record handed
// over lives only for the length of the call, so a callback that wants to keep it must copy it, as
// CollectModule does. Images without a record or a path are skipped.
void EnumerateFilteredModules(ModuleCallback callback, void* context) {
    if (callback == nullptr)
        return;
    const uint32_t count = GetImageCount();
    for (uint32_t i = 0; i < count; ++i) {
        ImageRecord image;
        if (!GetImageRecord(i, &image) || image.path[0] == '\0' || !PassesModuleFilter(image.path))
            continue;
        // Zeroed, so the fields not set below print as 0 or as an empty name in the module line.
        ModuleRecord module{};
        module.header = image.header;
        module.textSize = static_cast<uint32_t>(image.textSize);
        Copy(module.path, sizeof module.path, image.path);
        const uint8_t* id = image.uuid;
        // The first byte becomes the highest: 12 34 56 78 gives 0x12345678. Printed in
        // hexadecimal, the id then reads in the order of its bytes on any machine.
        module.uuid.first = static_cast<uint32_t>(id[0]) << 24 |
                            static_cast<uint32_t>(id[1]) << 16 | static_cast<uint32_t>(id[2]) << 8 |
                            id[3];
        module.uuid.second = static_cast<uint16_t>(id[4] << 8 | id[5]);
        module.uuid.third = static_cast<uint16_t>(id[6] << 8 | id[7]);
        std::memcpy(module.uuid.rest, id + 8, 8);
        callback(context, module);
    }
}

// The text is 37 characters long: 32 digits, 3 dashes and 2 braces. A buffer needs 38 bytes for
// all of it.
void FormatUuidText(const ModuleRecord& module, char* buffer, size_t size) {
    const uint8_t* r = module.uuid.rest;
    String::SNPrintf(buffer, static_cast<uint32_t>(size),
                     "{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}", module.uuid.first,
                     module.uuid.second, module.uuid.third, r[0], r[1], r[2], r[3], r[4], r[5],
                     r[6], r[7]);
}

void FormatModuleRecordLine(const ModuleRecord& module, char* buffer, size_t size) {
    char uuid[64];
    FormatUuidText(module, uuid, sizeof uuid);
    // Holds its own leading space, because the format puts nothing between the last number and
    // this field; with number4 at 0 the field and the space both vanish.
    char last[32] = "";
    if (module.number4 != 0)
        String::SNPrintf(last, sizeof last, " %8x", module.number4);
    // A line is limited to 1024 bytes even when the caller's buffer is larger.
    String::SNPrintf(buffer, static_cast<uint32_t>(size < 1024 ? size : 1024),
                     "DBG-MODULE<%p %08x \"%s\" \"%s\" %u %s %u %u%s>",
                     reinterpret_cast<void*>(module.header), module.textSize, module.path,
                     module.secondName, module.number1, uuid, module.number2, module.number3, last);
}

bool WriteModuleRecordLine(const ModuleRecord& module, ILogWriter* writer) {
    char line[1024];
    FormatModuleRecordLine(module, line, sizeof line);
    if (writer != nullptr)
        writer->Printf("%s", line);
    return true;
}

// Collects the modules in g_moduleList, sorts them there and writes them; the count starts at 0 so
// that the list is filled afresh.
void WriteLoadedModules(ILogWriter* writer) {
    int count = 0;
    EnumerateFilteredModules(CollectModule, &count);
    // Sorted by header address; an insertion sort needs no memory of its own.
    for (int i = 1; i < count; ++i) {
        // A copy is needed because the shifting below overwrites this slot. Headers 30, 10, 20
        // become 10, 30, 20 and then 10, 20, 30; equal headers keep their order.
        const ModuleRecord moving = g_moduleList[i];
        int j = i;
        for (; j > 0 && g_moduleList[j - 1].header > moving.header; --j)
            g_moduleList[j] = g_moduleList[j - 1];
        g_moduleList[j] = moving;
    }
    for (int i = 0; i < count; ++i)
        WriteModuleRecordLine(g_moduleList[i], writer);
}

// Writes at most 128 frames, and no more than the frame list can hold, whatever the capture's
// count says. Unlike FrameLine it formats each frame with FormatFrameText, also when no module was
// found.
void WriteCaptureFrames(ILogWriter* writer, const ThreadCapture& capture, uint32_t flags) {
    const uint32_t count = capture.frameCount < 128 ? capture.frameCount : 128;
    for (uint32_t i = 0; i < count && i < kFrameListSize; ++i) {
        DescribedFrame described{};
        described.entry = capture.frames.entries[i];
        DescribeFrame(&described.text, described.entry.returnAddress, flags);
        char text[kFrameTextSize];
        FormatFrameText(described, text, sizeof text);
        writer->Printf("%s", text);
    }
}

// Writes rows of 16 bytes, each with its address, four groups of hexadecimal bytes and the same
// bytes as characters. With markStart the rows begin at a multiple of 16, and a line of stars
// above them points at the byte asked for.
void HexDump(ILogWriter* writer, uint64_t address, uint32_t length, bool markStart) {
    if (writer == nullptr)
        return;
    // Rounded up to whole rows: 16 bytes take 1 row, 17 take 2.
    uint32_t lines = (length + 15) / 16;
    uint64_t at = address;
    if (markStart) {
        at = address & ~static_cast<uint64_t>(15);
        // Starting earlier would lose bytes at the end, hence one more row: 16 bytes from 0x1008
        // need the rows 0x1000 and 0x1010.
        if (at != address)
            ++lines;
        // The prefix is formatted just to measure it, since the columns depend on how many
        // characters "%p" gives for this address.
        char prefix[32];
        String::SNPrintf(prefix, sizeof prefix, "%p: ", reinterpret_cast<void*>(at));
        const size_t prefixLength = std::strlen(prefix);
        const size_t byte = static_cast<size_t>(address - at);
        // A group takes 13 columns: four bytes of two digits, three single spaces and two at the
        // end. For address 0x1006 the byte is 6, which is group 1, byte 2, so the star stands 13 +
        // 6 = 19 columns after the prefix; in the character part it stands at 52 + 6 = 58.
        const size_t hexColumn = prefixLength + (byte / 4) * 13 + (byte % 4) * 3;
        const size_t charColumn = prefixLength + 4 * 13 + byte;
        char mark[160];
        // At least as wide as the 78-character rules, and wider when the character column lies
        // further right.
        const size_t width = charColumn + 1 > 78 ? charColumn + 1 : 78;
        std::memset(mark, ' ', width);
        mark[width] = '\0';
        std::memcpy(mark, "* = addr", 8);
        mark[hexColumn] = '*';
        mark[hexColumn + 1] = '*';
        mark[charColumn] = '*';
        writer->Printf("%s", mark);
    }
    for (uint32_t i = 0; i < lines; ++i, at += 16) {
        uint8_t bytes[16];
        // A row is read as a whole; the first one that cannot be read gets this message and ends
        // the dump, rather than a message for every row left.
        if (!Platform::ThreadState::ReadMemory(at, bytes, sizeof bytes)) {
            writer->Printf("%p: <can't read from this address>", reinterpret_cast<void*>(at));
            return;
        }
        char line[128];
        String::SNPrintf(line, sizeof line, "%p: ", reinterpret_cast<void*>(at));
        for (int group = 0; group < 4; ++group) {
            char part[20];
            const uint8_t* b = bytes + group * 4;
            String::SNPrintf(part, sizeof part, "%02X %02X %02X %02X  ", b[0], b[1], b[2], b[3]);
            Append(line, sizeof line, part);
        }
        char characters[17];
        // Control bytes and bytes from 0x7F up show as dots, so they cannot break the line.
        for (int k = 0; k < 16; ++k)
            characters[k] = IsPrintable(bytes[k]) ? static_cast<char>(bytes[k]) : '.';
        characters[16] = '\0';
        Append(line, sizeof line, characters);
        writer->Printf("%s", line);
    }
}

// Appends the name, right-aligned in 9 columns, then " = " and the value with as many digits as
// its width needs. A four-byte value makes a cell of 9 + 3 + 8 = 20 characters. The valid flag is
// not looked at here.
void AppendRegisterCell(char* line, size_t size, const RegisterEntry& entry) {
    char value[24];
    switch (entry.flags &
            (kRegisterByte | kRegisterTwoBytes | kRegisterFourBytes | kRegisterEightBytes)) {
        case kRegisterByte:
            String::SNPrintf(value, sizeof value, "%2.2x",
                             static_cast<unsigned>(entry.value & 0xFF));
            break;
        case kRegisterTwoBytes:
            String::SNPrintf(value, sizeof value, "%4.4x",
                             static_cast<unsigned>(entry.value & 0xFFFF));
            break;
        case kRegisterFourBytes:
            String::SNPrintf(value, sizeof value, "%8.8x",
                             static_cast<unsigned>(entry.value & 0xFFFFFFFFu));
            break;
        // Takes eight-byte values and also entries with no width flag or several, which show all
        // 16 digits.
        default:
            String::SNPrintf(value, sizeof value, "%16.16llx",
                             static_cast<unsigned long long>(entry.value));
            break;
    }
    // "rax" gets 6 spaces before it. Names have at most 6 characters, so at least 3 spaces part a
    // cell from the one before.
    AppendPadded(line, size, entry.name, 9 - static_cast<int>(std::strlen(entry.name)));
    Append(line, size, " = ");
    Append(line, size, value);
}

void AppendPadded(char* line, size_t size, const char* text, int count) {
    // A count of 0 or less adds no spaces, and the text is appended all the same.
    for (int i = 0; i < count; ++i)
        Append(line, size, " ");
    Append(line, size, text);
}

}  // namespace Corvalen::Debug
