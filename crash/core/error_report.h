// The core error report: the report handler that writes one file for the processed error record
// into its report folder, named "<stamp> Crash.txt" for a crashed thread's record and
// "<stamp> Error.txt" otherwise. In order: a plain-text header, the critical-error text, the
// Inspector blocks ("<", key, ":>\r\n", value, "\r\n<:", key, ">\r\n\r\n") with the identity
// values of the reporter settings, the summary, assertion and hash blocks built from the crashed
// thread's frames, every thread's frames, the filtered module list, and the registers, code
// and stack bytes. Lines end in "\r\n".
//
// The file is created new and never through a symbolic link (the folder may be shared): when
// the name is taken, " 2", " 3" ... is put before ".txt". It is recorded as the last report (for
// the reporter's launch) only once it is open.
//
// Crash time: the writer runs while the other threads are held, so it allocates nothing and
// takes no lock; its larger texts live in static memory, and one report is written at a time.
//
// Threads: the thread that processes the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/core/error_record.h"
#include "crash/core/frame_capture.h"

namespace Corvalen::Debug {

// The core's line writer.
class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    // Formats one line (printf rules, cut to 509 characters), appends "\r\n" and writes it.
    virtual bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// The report file: a descriptor it opens and closes itself; the destructor leaves it open.
class InspectorReport : public ILogWriter {
public:
    InspectorReport() = default;
    InspectorReport(const InspectorReport&) = delete;
    InspectorReport& operator=(const InspectorReport&) = delete;

    // Creates the file (see above); the path actually used goes to `opened` (may be null).
    bool Open(const char* path, char* opened = nullptr, size_t openedSize = 0);
    void Close();
    int Descriptor() const { return descriptor_; }
    // Writes the bytes whole; false when a write fails.
    bool Write(const void* bytes, size_t length);

    bool Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    int descriptor_ = -1;
};

// The same interface over a descriptor it does not own.
class FileLogWriter : public ILogWriter {
public:
    explicit FileLogWriter(int descriptor) : descriptor_(descriptor) {}
    bool Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    int descriptor_;
};

// One module of the debug module list.
struct ModuleRecord {
    uint64_t header;
    uint32_t textSize;
    char path[256];
    char secondName[256];  // left empty
    uint32_t number1;      // 0
    struct {
        uint32_t first;
        uint16_t second;
        uint16_t third;
        uint8_t rest[8];
    } uuid;
    uint32_t number2, number3, number4;  // 0
};

inline constexpr int kMaxModules = 256;

// Header flags.
inline constexpr uint32_t kHeaderAll = 0x01;
inline constexpr uint32_t kHeaderText = 0x02;
inline constexpr uint32_t kHeaderApp = 0x04;
inline constexpr uint32_t kHeaderTime = 0x08;
inline constexpr uint32_t kHeaderComputer = 0x10;
inline constexpr uint32_t kHeaderUser = 0x20;

// System section flags.
inline constexpr uint32_t kSectionsDefault = 0x01;
inline constexpr uint32_t kSectionRegisters = 0x10000;
inline constexpr uint32_t kSectionStackTrace = 0x80000;
inline constexpr uint32_t kSectionCodeBytes = 0x100000;
inline constexpr uint32_t kSectionStackBytes = 0x200000;
inline constexpr uint32_t kSectionModules = 0x400000;

// The report handler.
void WriteErrorReport(ErrorRecord* record);

// The report's parts.
void WriteHeader(uint32_t flags, ILogWriter* writer, const char* headerText, ErrorRecord* record);
bool WriteCrlfText(int descriptor, const char* text);
bool WriteBlock(InspectorReport* report, const char* key, const char* value);
bool WriteReportLine(InspectorReport* report, const char* text);
void WriteInspectorBlocks(InspectorReport* report, ErrorRecord* record);
void WriteDebugModulesBlock(InspectorReport* report);
void WriteSystemSections(uint32_t flags, ILogWriter* writer, const ThreadRecord* threadRecord);

// The loaded images whose path holds "opengl", "ostravel", "System/Library/Extensions" or "agl"
// (ignoring case), in the loader's order.
using ModuleCallback = void (*)(void* context, const ModuleRecord& module);
void EnumerateFilteredModules(ModuleCallback callback, void* context);
bool PassesModuleFilter(const char* path);
// "DBG-MODULE<...>" (1024 bytes).
void FormatModuleRecordLine(const ModuleRecord& module, char* buffer, size_t size);
bool WriteModuleRecordLine(const ModuleRecord& module, ILogWriter* writer);
// "{%08x-%04x-%04x-<8 x %02x>}".
void FormatUuidText(const ModuleRecord& module, char* buffer, size_t size);
void WriteLoadedModules(ILogWriter* writer);
void WriteCaptureFrames(ILogWriter* writer, const ThreadCapture& capture, uint32_t flags);
// (length + 15) / 16 lines of "%p: " with 16 bytes in hex and as characters; with markStart from
// the 16-byte boundary below the address with a marker line first. Unreadable memory ends the
// dump with "<can't read from this address>".
void HexDump(ILogWriter* writer, uint64_t address, uint32_t length, bool markStart);
// The register cell ("      rax = 00001234"), appended within `size`.
void AppendRegisterCell(char* line, size_t size, const RegisterEntry& entry);
void AppendPadded(char* line, size_t size, const char* text, int count);

}  // namespace Corvalen::Debug
