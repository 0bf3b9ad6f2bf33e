#include "crash/dump/stack_frames.h"

#include <signal.h>
#include <stddef.h>
#include <ucontext.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/hash/md5.h"
#include "core/string/string_util.h"
#include "crash/dump/demangle.h"
#include "platform/bundle/bundle.h"
#include "platform/image_list/image_list.h"
#include "platform/thread_name/thread_name.h"

namespace {

using Platform::ThreadState::ReadMemory;

constexpr int kMaxImages = 512;
// A walk ends after this many frames whatever the chain says, so a corrupt chain that keeps
// going upwards cannot hold a crash handler for long.
constexpr uint64_t kMaxWalk = 1u << 20;
// How far a walk looks for return addresses above a frame without frame pointer: up to the next
// frame record when that lies within kMaxScan, else kMaxScanWithoutFrame.
constexpr uint64_t kMaxScan = 64 * 1024;
constexpr uint64_t kMaxScanWithoutFrame = 4 * 1024;

struct Snapshot {
    Platform::Images::Image images[kMaxImages];
    char identifiers[kMaxImages][64];
    char versions[kMaxImages][32];
    int count;
    uint64_t mainStart;  // the span of the program's main(); 0 when unknown
    uint64_t mainEnd;
};

// Two snapshots: readers use the one `g_current` names while a refresh fills the other.
Snapshot g_snapshots[2];
std::atomic<int> g_current{-1};
std::atomic<bool> g_refreshing{false};

// Identifiers and versions of bundle executables, read ahead of time from their Info.plist.
struct PreparedName {
    char path[256];
    char identifier[64];
    char version[32];
};
constexpr int kMaxPrepared = 16;
PreparedName g_prepared[kMaxPrepared];
std::atomic<int> g_preparedCount{0};

void CopyText(char* destination, size_t size, const char* source) {
    Corvalen::String::Copy(destination, source, static_cast<uint32_t>(size));
}

const char* LastComponent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A library's version from its file name ("libstdc++.so.6.0.30" gives 6.0.30, "libc.so.6"
// 6.0.0), as major.minor.patch; 0.0.0 for a name without one.
void VersionFromFileName(const char* name, char* out, size_t size) {
    unsigned parts[3] = {0, 0, 0};
    const char* at = std::strstr(name, ".so.");
    if (at != nullptr) {
        at += 4;
        for (int i = 0; i < 3 && *at >= '0' && *at <= '9'; ++i) {
            unsigned value = 0;
            while (*at >= '0' && *at <= '9')
                value = value * 10 + static_cast<unsigned>(*at++ - '0');
            parts[i] = value;
            if (*at != '.')
                break;
            ++at;
        }
    }
    char text[48];
    size_t length = 0;
    for (int i = 0; i < 3; ++i) {
        char digits[12];
        int count = 0;
        unsigned value = parts[i];
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            text[length++] = digits[--count];
        if (i < 2)
            text[length++] = '.';
    }
    text[length] = '\0';
    CopyText(out, size, text);
}

const Snapshot* Current() {
    const int index = g_current.load(std::memory_order_acquire);
    return index < 0 ? nullptr : &g_snapshots[index];
}

const Platform::Images::Image* ImageOf(uint64_t address, int* index) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr)
        return nullptr;
    const Platform::Images::Image* image =
        Platform::Images::FindImage(snapshot->images, snapshot->count, address);
    if (image != nullptr && index != nullptr)
        *index = static_cast<int>(image - snapshot->images);
    return image;
}

// The signal return trampoline: "mov $15, %rax; syscall" (rt_sigreturn). The return address of a
// signal handler points at its first byte.
bool IsSignalReturn(uint64_t pc) {
    static constexpr uint8_t kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    uint8_t code[sizeof kCode];
    return ReadMemory(pc, code, sizeof code) && std::memcmp(code, kCode, sizeof code) == 0;
}

// The start of a walk; false when the thread's state cannot be had.
__attribute__((noinline)) bool GetFrameStart(CrashThread thread, StackFrame* out) {
    Platform::ThreadState::Registers registers;
    if (Platform::ThreadState::GetRegisters(thread, &registers)) {
        *out = {registers.rip, registers.rbp, registers.rsp, 0};
        return true;
    }
    if (thread != Platform::ThreadState::CurrentThread())
        return false;
    const auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint64_t record[2];
    if (!ReadMemory(frame, record, sizeof record))
        return false;
    *out = {record[1], record[0], frame + 8, 0};
    return true;
}

bool InExecutable(uint64_t pc) {
    const Snapshot* snapshot = Current();
    return snapshot != nullptr && snapshot->count > 0 && pc >= snapshot->images[0].start &&
           pc < snapshot->images[0].end;
}

bool InMain(uint64_t pc) {
    const Snapshot* snapshot = Current();
    return snapshot != nullptr && pc >= snapshot->mainStart && pc < snapshot->mainEnd;
}

bool IsReturnAddress(uint64_t value);

bool NextFrame(const StackFrame& current, StackFrame* next) {
    if (IsSignalReturn(current.pc)) {
        // The frame of a signal delivery: the interrupted context follows the return address.
        const uint64_t registers =
            current.stack + 8 + offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs);
        uint64_t rip = 0, rsp = 0, rbp = 0;
        if (!ReadMemory(registers + REG_RIP * 8, &rip, 8) ||
            !ReadMemory(registers + REG_RSP * 8, &rsp, 8) ||
            !ReadMemory(registers + REG_RBP * 8, &rbp, 8) || rip == 0)
            return false;
        *next = {rip, rbp, rsp, current.index + 1};
        return true;
    }
    uint64_t record[2];
    if (current.frame == 0 || !ReadMemory(current.frame, record, sizeof record))
        return false;
    const uint64_t link = record[0];
    if (link <= current.frame || link % 8 != 0) {
        // Called from code without frame pointers, which used the register for something else:
        // the return address into that code is still good, its caller is not known.
        if (InExecutable(current.pc) && !InExecutable(record[1]) && IsReturnAddress(record[1])) {
            *next = {record[1], 0, current.frame + 8, current.index + 1};
            return true;
        }
        return false;
    }
    *next = {record[1], link, current.frame + 8, current.index + 1};
    return true;
}

// True when `value` is a return address: it lies in the code of a loaded image and follows one
// of the call instructions compilers emit.
bool IsReturnAddress(uint64_t value) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || value < 8)
        return false;
    bool inCode = false;
    for (int i = 0; i < snapshot->count && !inCode; ++i)
        inCode = value > snapshot->images[i].textStart && value <= snapshot->images[i].textEnd;
    uint8_t b[7];
    if (!inCode || !ReadMemory(value - 7, b, sizeof b))
        return false;
    // b[6] is the byte just before the return address.
    return b[2] == 0xE8 ||                                             // call rel32
           (b[1] == 0xFF && b[2] == 0x15) ||                           // call *disp32(%rip)
           (b[5] == 0xFF && (b[6] & 0xF8) == 0xD0) ||                  // call *%reg
           (b[4] == 0x41 && b[5] == 0xFF && (b[6] & 0xF8) == 0xD0) ||  // call *%r8..%r15
           (b[4] == 0xFF && (b[5] & 0xF8) == 0x50);                    // call *disp8(%reg)
}

// Code outside the executable (the system's libraries) is built without frame pointers, so
// the chain skips the frames of its callers up to the next function that keeps one. Their return
// addresses still lie on the stack between the frame and the next frame record; a walk picks
// them up from there. The project's own code, all in the executable, keeps the chain whole.
bool KeepsNoFramePointer(uint64_t pc) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || snapshot->count == 0)
        return false;
    const Platform::Images::Image* image =
        Platform::Images::FindImage(snapshot->images, snapshot->count, pc);
    return image != nullptr && image != &snapshot->images[0];
}

// The innermost frame of a stopped thread may belong to a function that has not made its frame
// record yet (stopped in its first instructions) or makes none (code the compiler knew would
// not return): the frame pointer still names its caller's record, so the walk would skip the
// caller. Its return address is then at the stack pointer (or above the saved frame pointer).
bool CallerBeforeFrame(const StackFrame& frame, uint64_t* caller) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || snapshot->count == 0)
        return false;
    const Platform::Images::Image* image =
        Platform::Images::FindImage(snapshot->images, snapshot->count, frame.pc);
    char name[8];
    uint64_t start = 0;
    if (image == nullptr ||
        !Platform::Images::FindSymbol(*image, frame.pc, name, sizeof name, &start))
        return false;
    static constexpr uint8_t kPrologue[] = {0x55, 0x48, 0x89, 0xe5};  // push %rbp; mov %rsp,%rbp
    uint8_t code[sizeof kPrologue];
    const bool standard =
        ReadMemory(start, code, sizeof code) && std::memcmp(code, kPrologue, sizeof code) == 0;
    uint64_t at = frame.stack;
    if (standard) {
        if (frame.pc >= start + sizeof kPrologue)
            return false;  // the record is made: the chain is whole
        if (frame.pc > start)
            at += 8;  // %rbp is pushed already
    }
    uint64_t value = 0;
    if (!ReadMemory(at, &value, sizeof value) || !IsReturnAddress(value))
        return false;
    *caller = value;
    return true;
}

}  // namespace

__attribute__((noinline)) uint32_t CollectFrames(CrashThread thread, uint32_t skip,
                                                 StackFrame* frames, uint32_t capacity,
                                                 bool recover) {
    if (thread == 0 || capacity == 0 || frames == nullptr)
        return 0;
    StackFrame frame;
    if (!GetFrameStart(thread, &frame))
        return 0;
    Platform::ThreadState::Registers unused;
    if (thread == Platform::ThreadState::CurrentThread() &&
        !Platform::ThreadState::GetRegisters(thread, &unused))
        ++skip;  // the walk began inside this function
    const uint32_t kept = capacity - (capacity * 3) / 4;
    uint32_t filled = 0;
    uint32_t index = 0;
    uint64_t walked = 0;
    bool more = true;
    auto emit = [&](const StackFrame& found) {
        if (skip > 0) {
            --skip;
            return;
        }
        StackFrame entry = found;
        entry.index = index++;
        if (filled < capacity) {
            frames[filled++] = entry;
        } else if (kept < capacity) {
            std::memmove(frames + kept, frames + kept + 1,
                         (capacity - kept - 1) * sizeof(StackFrame));
            frames[capacity - 1] = entry;
        }
    };
    bool first = true;
    bool pastMain = false;  // above main() lies only the C library's start code
    const bool fromRegisters = Platform::ThreadState::GetRegisters(thread, &unused);
    while (more && walked++ < kMaxWalk) {
        if (frame.pc != 0)
            emit(frame);
        uint64_t caller = 0;
        if (recover && first && fromRegisters && CallerBeforeFrame(frame, &caller))
            emit({caller, 0, frame.stack, 0});
        pastMain = pastMain || InMain(frame.pc);
        if (recover && frame.pc != 0 && !pastMain && KeepsNoFramePointer(frame.pc) &&
            !IsSignalReturn(frame.pc)) {
            // Frame 0 starts at the stack pointer itself; later frames above their return address.
            uint64_t at = first ? frame.stack : frame.stack + 8;
            const bool linked = frame.frame > at && frame.frame - at <= kMaxScan;
            const uint64_t end = linked ? frame.frame : at + kMaxScanWithoutFrame;
            for (; at < end; at += 8) {
                uint64_t value = 0;
                if (!ReadMemory(at, &value, sizeof value))
                    break;
                if (IsReturnAddress(value))
                    emit({value, 0, at, 0});
            }
        }
        first = false;
        StackFrame next;
        more = NextFrame(frame, &next);
        frame = next;
    }
    return filled;
}

__attribute__((noinline)) uint32_t CaptureReturnAddresses(uint64_t* values, uint32_t capacity) {
    if (values == nullptr)
        return 0;
    uint64_t frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint32_t count = 0;
    while (count < capacity) {
        uint64_t record[2];
        if (frame == 0 || !ReadMemory(frame, record, sizeof record))
            break;
        if (record[1] == 0)
            break;
        values[count++] = record[1];
        const uint64_t link = record[0];
        if (link == 0 || link <= frame || link % 8 != 0)
            break;
        frame = link;
    }
    return count;
}

bool IsSignalReturnAddress(uint64_t pc) {
    return IsSignalReturn(pc);
}

bool RefreshImages() {
    bool expected = false;
    if (!g_refreshing.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return false;
    const int current = g_current.load(std::memory_order_acquire);
    Snapshot& next = g_snapshots[current == 0 ? 1 : 0];
    next.count = Platform::Images::ListImages(next.images, kMaxImages);
    const int prepared = g_preparedCount.load(std::memory_order_acquire);
    for (int i = 0; i < next.count; ++i) {
        const char* path = next.images[i].path;
        bool named = false;
        for (int p = 0; p < prepared; ++p) {
            if (std::strcmp(g_prepared[p].path, path) == 0) {
                CopyText(next.identifiers[i], sizeof next.identifiers[i], g_prepared[p].identifier);
                CopyText(next.versions[i], sizeof next.versions[i], g_prepared[p].version);
                named = true;
                break;
            }
        }
        if (!named) {
            const char* name = LastComponent(path);
            CopyText(next.identifiers[i], sizeof next.identifiers[i],
                     name[0] != '\0' ? name : path);
            VersionFromFileName(name, next.versions[i], sizeof next.versions[i]);
        }
    }
    next.mainStart = next.mainEnd = 0;
    uint64_t mainSize = 0;
    if (next.count > 0 &&
        Platform::Images::FindSymbolAddress(next.images[0], "main", &next.mainStart, &mainSize))
        next.mainEnd = next.mainStart + (mainSize > 0 ? mainSize : 1);
    g_current.store(current == 0 ? 1 : 0, std::memory_order_release);
    g_refreshing.store(false, std::memory_order_release);
    return true;
}

void PrepareImageNames() {
    RefreshImages();
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr)
        return;
    int count = g_preparedCount.load(std::memory_order_acquire);
    for (int i = 0; i < snapshot->count && count < kMaxPrepared; ++i) {
        const char* path = snapshot->images[i].path;
        std::string bundle;
        if (!Platform::Bundle::FindBundleForExecutable(path, &bundle))
            continue;
        bool known = false;
        for (int p = 0; p < count; ++p)
            known = known || std::strcmp(g_prepared[p].path, path) == 0;
        if (known)
            continue;
        PreparedName& entry = g_prepared[count];
        CopyText(entry.path, sizeof entry.path, path);
        std::string identifier;
        if (!Platform::Bundle::GetInfoString(bundle, "CFBundleIdentifier", &identifier) ||
            identifier.empty())
            identifier = LastComponent(bundle.c_str());
        CopyText(entry.identifier, sizeof entry.identifier, identifier.c_str());
        std::string version;
        static constexpr const char* kVersionKeys[] = {
            "CorvalenFileVersion",           "CFBundleShortVersion", "CFBundleShortVersionString",
            "Bundle versions string, short", "CFBundleVersion",      "Bundle version"};
        for (const char* key : kVersionKeys) {
            if (Platform::Bundle::GetInfoString(bundle, key, &version) && !version.empty())
                break;
            version.clear();
        }
        if (version.empty())
            version = "0.0.0";
        CopyText(entry.version, sizeof entry.version, version.c_str());
        g_preparedCount.store(++count, std::memory_order_release);
    }
    RefreshImages();
}

bool DemangleSymbol(const char* name, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    if (name == nullptr || name[0] == '\0') {
        buffer[0] = '\0';
        return true;
    }
    if (std::strncmp(name, "_Z", 2) != 0) {
        CopyText(buffer, size, name);
        return true;
    }
    if (Crash::Demangle(name, buffer, size))
        return true;
    CopyText(buffer, size, name);
    return false;
}

bool GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle) {
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    const Platform::Images::Image* image = ImageOf(address, nullptr);
    if (image == nullptr)
        return false;
    char raw[512];
    uint64_t start = 0;
    if (Platform::Images::FindSymbol(*image, address, raw, sizeof raw, &start)) {
        if (demangle)
            DemangleSymbol(raw, buffer, size);
        else
            CopyText(buffer, size, raw);
    }
    return true;
}

void GetAddressInfo(uint64_t address, AddressInfo* info) {
    if (info == nullptr)
        return;
    std::memset(info, 0, sizeof *info);
    int index = 0;
    const Platform::Images::Image* image = ImageOf(address, &index);
    if (image == nullptr)
        return;
    const Snapshot* snapshot = Current();
    info->imageIndex = static_cast<uint32_t>(index);
    CopyText(info->bundleIdentifier, sizeof info->bundleIdentifier, snapshot->identifiers[index]);
    char raw[512];
    uint64_t start = 0;
    if (Platform::Images::FindSymbol(*image, address, raw, sizeof raw, &start)) {
        DemangleSymbol(raw, info->symbol, sizeof info->symbol);
        info->offset = address - start;
    }
}

uint64_t GetImageOffset(uint64_t address) {
    const Platform::Images::Image* image = ImageOf(address, nullptr);
    return image != nullptr ? address - image->header : 0;
}

uint64_t FindImageSymbol(const char* imagePath, const char* symbolName) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || imagePath == nullptr)
        return 0;
    for (int i = 0; i < snapshot->count; ++i) {
        if (std::strcmp(snapshot->images[i].path, imagePath) != 0)
            continue;
        uint64_t address = 0;
        return Platform::Images::FindSymbolAddress(snapshot->images[i], symbolName, &address)
                   ? address
                   : 0;
    }
    return 0;
}

CrashThread FindThreadInSymbol(const char* symbolName) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || symbolName == nullptr)
        return 0;
    uint64_t target = 0;
    for (int i = 0; i < snapshot->count && target == 0; ++i)
        Platform::Images::FindSymbolAddress(snapshot->images[i], symbolName, &target);
    if (target == 0)
        return 0;
    CrashThread threads[Platform::ThreadState::kMaxThreads];
    const int count =
        Platform::ThreadState::ListThreads(threads, Platform::ThreadState::kMaxThreads);
    for (int t = 0; t < count; ++t) {
        StackFrame frames[50];
        const uint32_t found = CollectFrames(threads[t], 0, frames, 50);
        for (uint32_t f = 0; f < found; ++f) {
            const Platform::Images::Image* image = ImageOf(frames[f].pc, nullptr);
            char raw[8];
            uint64_t start = 0;
            if (image != nullptr &&
                Platform::Images::FindSymbol(*image, frames[f].pc, raw, sizeof raw, &start) &&
                start == target)
                return threads[t];
        }
    }
    return 0;
}

void ComputeStackSignature(CrashThread thread, uint8_t signature[16]) {
    std::memset(signature, 0, 16);
    StackFrame frames[50];
    const uint32_t count = CollectFrames(thread, 0, frames, 50);
    Corvalen::Hash::MD5Context context;
    Corvalen::Hash::MD5Init(&context);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = GetImageOffset(frames[i].pc);
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b)
            bytes[b] = static_cast<uint8_t>(offset >> (8 * b));
        Corvalen::Hash::MD5Update(&context, bytes, sizeof bytes);
    }
    Corvalen::Hash::MD5Final(&context, signature);
}

void NameThreadAfterSymbol(uint64_t address) {
    char name[256];
    GetSymbolName(address, name, sizeof name, true);
    Platform::ThreadName::SetCurrentThreadName(name);
}

uint32_t GetImageCount() {
    const Snapshot* snapshot = Current();
    return snapshot != nullptr ? static_cast<uint32_t>(snapshot->count) : 0;
}

bool GetImageRecord(uint32_t index, ImageRecord* record) {
    const Snapshot* snapshot = Current();
    if (snapshot == nullptr || record == nullptr || index >= static_cast<uint32_t>(snapshot->count))
        return false;
    const Platform::Images::Image& image = snapshot->images[index];
    record->header = image.header;
    record->textSize = image.textEnd > image.header ? image.textEnd - image.header : 0;
    CopyText(record->path, sizeof record->path, image.path);
    CopyText(record->bundleIdentifier, sizeof record->bundleIdentifier,
             snapshot->identifiers[index]);
    CopyText(record->version, sizeof record->version, snapshot->versions[index]);
    std::memcpy(record->uuid, image.uuid, sizeof record->uuid);
    return true;
}

bool FindImageIndex(uint64_t address, uint32_t* index) {
    int found = 0;
    if (ImageOf(address, &found) == nullptr)
        return false;
    if (index != nullptr)
        *index = static_cast<uint32_t>(found);
    return true;
}
