/*
 * Passes heap calls on to malloc, calloc, realloc and free, and system questions on to
 * Platform::Memory. The overloads that take an allocator drop it and call the plain ones, so
 * blocks from both kinds can be mixed freely. Copy and fill settle the zero-length case themselves
 * before they reach the C library. No heap state is kept here; the one namespace-scope object
 * holds the module's registry use.
 */
#include "core/memory/memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/module/module_use.h"
#include "core/string/string_util.h"
#include "platform/memory/memory.h"

namespace Corvalen::Memory {
namespace {

constexpr uint32_t kWarningFormatCapacity = 2048;
constexpr uint32_t kWarningTextCapacity = 4096;

// The module's own use: nothing to tear down, so the registry's do-nothing callback.
struct MemoryModuleHandle : Using::ModuleUse {
    MemoryModuleHandle() : ModuleUse(kModuleName, &Using::DefaultShutdown) {}
};
CORVALEN_MODULE_STARTUP(Using::kStartupMemory) MemoryModuleHandle gMemoryModule;

// Compares the addresses as integers and subtracts the lower from the higher, so the unsigned
// difference cannot wrap. Addresses 100 and 104 overlap for length 6 (4 < 6) but only touch for
// length 4.
bool Overlaps(const void* a, const void* b, std::size_t length) {
    const auto first = reinterpret_cast<uintptr_t>(a);
    const auto second = reinterpret_cast<uintptr_t>(b);
    return first < second ? second - first < length : first - second < length;
}

}  // namespace

void* Allocate(uint32_t size, uint32_t flags) {
    if ((flags & kAllocateZeroed) != 0)
        return std::calloc(1, size);
    return std::malloc(size);
}

void* Allocate(Allocator*, uint32_t size, uint32_t flags) {
    return Allocate(size, flags);
}

void* Reallocate(void* block, uint32_t size) {
    return std::realloc(block, size);
}

void* Reallocate(void* block, uint64_t size) {
    // Where size_t is narrower than 64 bits, the cast below would drop the high bits and shrink
    // the block instead of failing.
    if (size > SIZE_MAX)
        return nullptr;
    return std::realloc(block, static_cast<std::size_t>(size));
}

void* Reallocate(Allocator*, void* block, uint64_t size) {
    return Reallocate(block, size);
}

void Free(void* block) {
    if (block != nullptr)
        std::free(block);
}

void Free(Allocator*, void* block) {
    Free(block);
}

void* SafeCopy(void* destination, const void* source, std::size_t length) {
    // Returns before either pointer is used, so null pointers are accepted with a zero length;
    // memcpy and memmove do not allow them even then.
    if (length == 0)
        return destination;
    if (Overlaps(destination, source, length))
        return std::memmove(destination, source, length);
    return std::memcpy(destination, source, length);
}

void* Fill(void* buffer, std::size_t length, uint8_t value) {
    if (length == 0)
        return buffer;
    return std::memset(buffer, value, length);
}

uint64_t GetPhysicalMemorySize() {
    return Platform::Memory::GetPhysicalMemorySize();
}

void Warning(const char* format, ...) {
    if (format == nullptr)
        return;
    char rewritten[kWarningFormatCapacity];
    String::ReplaceAll(format, rewritten, sizeof rewritten, "%I64", "%ll", true, false);
    char text[kWarningTextCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, rewritten, args);
    va_end(args);
    // fputs prints the text as it stands, so a percent sign that came in through an argument is
    // not read as a format again.
    std::fputs(text, stderr);
}

void SetTrackingEnabled(bool) {}
void ResetStatistics() {}
void DumpStatistics() {}
void MarkCheckpoint(const char*) {}
uint64_t GetAllocatedBytes() {
    return 0;
}
uint64_t GetAllocationCount() {
    return 0;
}
bool ValidateHeap() {
    return true;
}

AutoreleasePool::AutoreleasePool() : pool_(Platform::Memory::PushAutoreleasePool()) {}

AutoreleasePool::~AutoreleasePool() {
    Platform::Memory::PopAutoreleasePool(pool_);
}

}  // namespace Corvalen::Memory
