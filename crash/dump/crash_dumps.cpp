/*
 * Formats frames, modules and registers into fixed stack buffers and hands the text to the
 * caller's callback. A thread dump collects up to 50 frames, resolves each address, prints a line
 * per frame and may note the images the frames lie in. Those image indexes go to EnumerateModules,
 * which sorts them by header address and yields one ModuleInfo per usable image; the full module
 * dump takes the same route with a null list. Nothing is kept between calls, so the output rests
 * on the image and thread data that the platform and stack-frame functions supply.
 */
#include "crash/dump/crash_dumps.h"

#include <cstring>

#include "core/format/printf.h"
#include "core/string/string_util.h"
#include "platform/process_facts/process_facts.h"

using Corvalen::String::SNPrintf;

namespace {

constexpr size_t kLineSize = 512;
constexpr size_t kRegisterLineSize = 768;
constexpr uint32_t kMaxModulesOfStack = 128;

void AppendText(char* buffer, size_t size, const char* text) {
    Corvalen::String::Append(buffer, text, static_cast<uint32_t>(size));
}

// Pads up to count blanks and stops one byte short of size for the terminator. A count of zero or
// less adds nothing, so callers pass width minus length unchecked: a 40-character identifier gives
// 36 - 40 = -4 and no padding.
void AppendSpaces(char* buffer, size_t size, int count) {
    size_t length = std::strlen(buffer);
    for (; count > 0 && length + 1 < size; --count)
        buffer[length++] = ' ';
    buffer[length] = '\0';
}

void ThreadHeader(CrashThread thread, LineCallback callback, void* context) {
    char line[kLineSize];
    SNPrintf(line, sizeof line, "Thread 0x%08X", static_cast<unsigned>(thread));
    char name[128];
    if (thread != 0 && GetThreadName(thread, name, sizeof name)) {
        AppendText(line, sizeof line, " \"");
        AppendText(line, sizeof line, name);
        AppendText(line, sizeof line, "\"");
    }
    AppendText(line, sizeof line, "\n");
    callback(context, line);
}

// Copy lengths come from ModuleInfo's arrays, so the record's arrays must be at least as large;
// enlarging one in ModuleInfo alone would read past the record's field.
void ModuleFromRecord(const ImageRecord& record, ModuleInfo* module) {
    module->header = record.header;
    module->textSize = record.textSize;
    std::memcpy(module->version, record.version, sizeof module->version);
    std::memcpy(module->bundleIdentifier, record.bundleIdentifier, sizeof module->bundleIdentifier);
    std::memcpy(module->path, record.path, sizeof module->path);
    std::memcpy(module->uuid, record.uuid, sizeof module->uuid);
}

// Packs a line callback and its context into the single pointer EnumerateModules carries. It may
// live on the caller's stack because the enumeration calls back before it returns.
struct LineContext {
    LineCallback callback;
    void* context;
};

void PrintModule(void* data, const ModuleInfo& module) {
    auto* target = static_cast<LineContext*>(data);
    // The longest line fits: 41 characters of range and opening quote, 64 for identifier and
    // quote, 34 for the version in brackets, 41 for the build id and 256 for path and quote make
    // 436.
    char line[kLineSize];
    FormatModuleLine(line, sizeof line, module);
    target->callback(target->context, line);
    target->callback(target->context, "\n");
}

}  // namespace

bool GetThreadName(CrashThread thread, char* buffer, size_t size) {
    return Platform::ThreadState::GetThreadName(thread, buffer, size);
}

bool GetProcessName(pid_t pid, char* buffer, size_t size) {
    return Platform::ProcessFacts::GetProcessName(pid, buffer, size);
}

void FormatFrameLine(char* buffer, size_t size, uint64_t address, uint32_t index,
                     const AddressInfo& info) {
    if (buffer == nullptr || size == 0)
        return;
    SNPrintf(buffer, static_cast<uint32_t>(size), "%3u 0x%016llX", index,
             static_cast<unsigned long long>(address));
    const int identifierLength = static_cast<int>(std::strlen(info.bundleIdentifier));
    if (identifierLength > 0) {
        AppendText(buffer, size, " \"");
        AppendText(buffer, size, info.bundleIdentifier);
        AppendText(buffer, size, "\"");
    }
    AppendSpaces(buffer, size, 36 - identifierLength);
    if (info.symbol[0] != '\0') {
        AppendText(buffer, size, " ");
        AppendText(buffer, size, info.symbol);
        if (info.offset != 0) {
            char offset[32];
            SNPrintf(offset, sizeof offset, " + %llu",
                     static_cast<unsigned long long>(info.offset));
            AppendText(buffer, size, offset);
        }
    }
}

void FormatModuleLine(char* buffer, size_t size, const ModuleInfo& module) {
    if (buffer == nullptr || size == 0)
        return;
    // The range shown is inclusive: header 0x1000 with textSize 0x200 ends at 0x11FF. A size of 0
    // repeats the header instead of ending one byte below it.
    const uint64_t last = module.header + (module.textSize > 0 ? module.textSize - 1 : 0);
    SNPrintf(buffer, static_cast<uint32_t>(size), "0x%016llX - 0x%016llX \"",
             static_cast<unsigned long long>(module.header), static_cast<unsigned long long>(last));
    AppendText(buffer, size, module.bundleIdentifier);
    AppendText(buffer, size, "\"");
    AppendSpaces(buffer, size, 36 - static_cast<int>(std::strlen(module.bundleIdentifier)));
    AppendText(buffer, size, " (");
    AppendText(buffer, size, module.version);
    AppendText(buffer, size, ")");
    AppendSpaces(buffer, size, 11 - static_cast<int>(std::strlen(module.version)));
    const uint8_t* u = module.uuid;
    char uuid[64];
    SNPrintf(uuid, sizeof uuid,
             " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X> \"", u[0],
             u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
             u[14], u[15]);
    AppendText(buffer, size, uuid);
    AppendText(buffer, size, module.path);
    AppendText(buffer, size, "\"");
}

void DumpThreadStack(CrashThread thread, const StackFrame* frames, uint32_t frameCount,
                     LineCallback callback, void* context, bool withModules) {
    if (callback == nullptr)
        return;
    ThreadHeader(thread, callback, context);
    uint32_t modules[kMaxModulesOfStack];
    uint32_t moduleCount = 0;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < frameCount; ++i) {
        const StackFrame& frame = frames[i];
        char line[kLineSize];
        // A gap means indexes were left out of the array: after index 1, index 5 gives 5 - 1 - 1 =
        // 3 skipped frames. Since previous starts at 0, a first frame with index 0 or 1 prints no
        // such line.
        if (frame.index > previous + 1) {
            SNPrintf(line, sizeof line, "...<skipped %d frames>...\n",
                     static_cast<int>(frame.index - previous - 1));
            callback(context, line);
        }
        previous = frame.index;
        AddressInfo info;
        // Beyond the innermost frame the address is a return address, which may lie just past
        // the end of a function that ends in a call that does not return: the call is what the
        // frame is about.
        if (i > 0 && frame.pc > 0) {
            GetAddressInfo(frame.pc - 1, &info);
            // The lookup was one byte early, so one is added back to match the printed pc: a
            // return address 32 bytes into a function is looked up at 31 and shown as "+ 32".
            if (info.symbol[0] != '\0')
                ++info.offset;
        } else {
            GetAddressInfo(frame.pc, &info);
        }
        FormatFrameLine(line, sizeof line, frame.pc, frame.index, info);
        callback(context, line);
        callback(context, "\n");
        uint32_t image = 0;
        if (withModules && FindImageIndex(frame.pc, &image)) {
            bool seen = false;
            // Notes each image once, in order of first appearance, by a linear search. The list
            // takes 128 images and ignores later ones, a limit the 50 frames of DumpThread cannot
            // reach.
            for (uint32_t m = 0; m < moduleCount && !seen; ++m)
                seen = modules[m] == image;
            if (!seen && moduleCount < kMaxModulesOfStack)
                modules[moduleCount++] = image;
        }
    }
    // If no frame lay in a known image, the list is empty but not null, so only the heading is
    // printed and not the modules of the whole process.
    if (withModules) {
        callback(context, "\nModules\n");
        LineContext target{callback, context};
        EnumerateModules(PrintModule, &target, modules, moduleCount);
    }
}

// Has to stay out of line: the extra frame skipped for the calling thread is this function's own.
// Inlined, it would have no frame and the skip would swallow the caller's instead.
__attribute__((noinline)) void DumpThread(CrashThread thread, LineCallback callback, void* context,
                                          uint32_t skip, bool withModules) {
    if (thread == 0)
        return;
    StackFrame frames[50];
    // The caller's own walk would start in CollectFrames' caller, which is this function.
    const bool self = thread == Platform::ThreadState::CurrentThread();
    const uint32_t count = CollectFrames(thread, skip + (self ? 1 : 0), frames, 50);
    DumpThreadStack(thread, frames, count, callback, context, withModules);
}

void DumpAllThreads(LineCallback callback, void* context, CrashThread exceptThread) {
    if (callback == nullptr)
        return;
    CrashThread threads[Platform::ThreadState::kMaxThreads];
    const int count =
        Platform::ThreadState::ListThreads(threads, Platform::ThreadState::kMaxThreads);
    for (int i = 0; i < count; ++i) {
        if (threads[i] == 0 || threads[i] == exceptThread)
            continue;
        StackFrame frames[50];
        const uint32_t found = CollectFrames(threads[i], 0, frames, 50);
        DumpThreadStack(threads[i], frames, found, callback, context, false);
        if (i + 1 < count)
            callback(context, "\n\n");
    }
}

void DumpModules(LineCallback callback, void* context) {
    if (callback == nullptr)
        return;
    LineContext target{callback, context};
    EnumerateModules(PrintModule, &target, nullptr, 0);
}

// Sorts image indexes, not records, and reads records again as needed, so the stack holds few of
// them. At most 512 images are taken, indexes beyond the snapshot are dropped, and an index listed
// twice is reported twice.
void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* imageIndexes,
                      uint32_t indexCount) {
    if (callback == nullptr)
        return;
    const uint32_t total = GetImageCount();
    uint32_t order[512];
    uint32_t count = 0;
    if (imageIndexes == nullptr) {
        for (uint32_t i = 0; i < total && count < 512; ++i)
            order[count++] = i;
    } else {
        for (uint32_t i = 0; i < indexCount && count < 512; ++i) {
            if (imageIndexes[i] < total)
                order[count++] = imageIndexes[i];
        }
    }
    ImageRecord records[2];
    // Insertion sort by header address: the lists are short and this needs no memory.
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t moving = order[i];
        GetImageRecord(moving, &records[0]);
        uint32_t j = i;
        while (j > 0) {
            GetImageRecord(order[j - 1], &records[1]);
            if (records[1].header <= records[0].header)
                break;
            order[j] = order[j - 1];
            --j;
        }
        order[j] = moving;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ImageRecord record;
        if (!GetImageRecord(order[i], &record) || record.path[0] == '\0')
            continue;
        ModuleInfo module;
        ModuleFromRecord(record, &module);
        callback(context, module);
    }
}

void DumpRegisters(CrashThread thread, LineCallback callback, void* context) {
    if (callback == nullptr)
        return;
    Platform::ThreadState::Registers r;
    if (!Platform::ThreadState::GetRegisters(thread, &r))
        return;
    struct Entry {
        const char* name;
        uint64_t value;
    };
    // The rows of five end in an empty entry whose name is null; the loop below skips it.
    const Entry rows[4][6] = {
        {{"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi}, {}},
        {{"rsi", r.rsi},
         {"rbp", r.rbp},
         {"rsp", r.rsp},
         {"r8", r.r8},
         {"r9", r.r9},
         {"r10", r.r10}},
        {{"r11", r.r11}, {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {}},
        {{"rip", r.rip}, {"rflags", r.rflags}, {"cs", r.cs}, {"fs", r.fs}, {"gs", r.gs}, {}},
    };
    char text[kRegisterLineSize * 4];
    text[0] = '\0';
    for (int row = 0; row < 4; ++row) {
        char line[kRegisterLineSize];
        line[0] = '\0';
        for (const Entry& entry : rows[row]) {
            if (entry.name == nullptr)
                continue;
            // An item takes 10 + 3 + 18 = 31 characters, so the widest row of six needs 186 of the
            // line's 768 bytes.
            char item[64];
            SNPrintf(item, sizeof item, "%10s : 0x%016llx", entry.name,
                     static_cast<unsigned long long>(entry.value));
            AppendText(line, sizeof line, item);
        }
        AppendText(line, sizeof line, row == 3 ? "\n\n" : "\n");
        AppendText(text, sizeof text, line);
    }
    callback(context, text);
    // The general registers have already been handed over, so without float state the caller still
    // gets them; with it a second callback follows.
    if (!r.hasFloat)
        return;
    char floats[kRegisterLineSize * 5];
    SNPrintf(floats, sizeof floats, "%10s : 0x%016x%10s : 0x%016x\n\n", "mxcsr", r.mxcsr,
             "mxcsrmask", r.mxcsrMask);
    // Two registers to a line: i = 0 prints xmm0 and xmm1, i = 6 prints xmm6 and xmm7, the last
    // ones shown.
    for (int i = 0; i < 8; i += 2) {
        char line[kRegisterLineSize];
        line[0] = '\0';
        for (int k = i; k < i + 2; ++k) {
            char name[8];
            SNPrintf(name, sizeof name, "xmm%d", k);
            char item[96];
            SNPrintf(item, sizeof item, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x", name, r.xmm[k][0],
                     r.xmm[k][1], r.xmm[k][2], r.xmm[k][3]);
            AppendText(line, sizeof line, item);
        }
        AppendText(line, sizeof line, "\n");
        AppendText(floats, sizeof floats, line);
    }
    callback(context, floats);
}
