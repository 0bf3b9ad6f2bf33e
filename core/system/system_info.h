// Read-only facts about the machine and the operating system.
//
// Processor counts, the processor record, the feature bits and the system version are read
// once per process, on first use, and kept; vendor, brand, frequency and model are read on
// every call. Values come from platform/sysinfo (see there for where each one comes from).
//
// Text buffers: `length` is the buffer's capacity, terminator included; texts are cut at
// length - 1, always terminated, and the rest of the buffer is filled with NULs. A null buffer
// or a length of 0 is left alone.
//
// Threads: every function may be called from any thread at any time; the first reads are made
// once under a once-flag. Nothing here fails loudly or sets the last error.
#pragma once

#include <cstdint>

namespace Corvalen::System {

// Feature bits of GetCpuFeatures and CpuInfo::features.
inline constexpr int32_t kCpuFeatureMmx = 0x2;
inline constexpr int32_t kCpuFeatureSse = 0x4;
inline constexpr int32_t kCpuFeatureSse2 = 0x10;
inline constexpr int32_t kCpuFeatureAltivec = 0x20;
inline constexpr int32_t kCpuFeatureSse3 = 0x80;
inline constexpr int32_t kCpuFeatureSse4 = 0x100;

struct CpuInfo {
    uint32_t model;  // displayed model (extended model folded in)
    uint32_t extModel;
    uint32_t family;  // displayed family (extended family folded in)
    uint32_t extFamily;
    uint32_t stepping;
    uint32_t signature;  // cpuid leaf 1, EAX
    uint32_t features;   // GetCpuFeatures
    uint32_t physicalCoreCount;
    uint32_t logicalProcessorCount;
    uint32_t packageCount;
};

inline constexpr uint32_t kBuildVersionCapacity = 32;
inline constexpr uint32_t kProductNameCapacity = 128;

struct OsVersion {
    int32_t major;
    int32_t minor;
    int32_t bugFix;
    int32_t reserved0;                         // always 0
    int32_t reserved1;                         // always 0
    char buildVersion[kBuildVersionCapacity];  // "" when unknown
    char productName[kProductNameCapacity];    // "" when unknown
    uint8_t flag;  // 1 when version selector 0 answers 0 (or does not answer), else 0
};

// Processors online; 0 when unknown.
uint32_t GetLogicalProcessorCount();
// Physical cores, or the logical count when the cores cannot be counted.
uint32_t GetPhysicalCoreCount();
// Processor packages; 1 when unknown.
uint32_t GetPackageCount();
// The kCpuFeature* bits the processor has. altivec and sse4 have no named value here, so
// their bits stay clear.
int32_t GetCpuFeatures();
// Fills *info (a null pointer is left alone). Always true.
bool GetCpuInfo(CpuInfo* info);

// "" (a zeroed buffer) when unknown.
void GetCpuVendor(char* buffer, uint32_t length);
void GetCpuBrand(char* buffer, uint32_t length);
void GetHardwareModel(char* buffer, uint32_t length);
// Hertz; 0 when unknown.
uint64_t GetCpuFrequency();
// Always "Apple Computer, Inc.": callers (and the reports they build) expect that text.
void GetSystemVendor(char* buffer, uint32_t length);

// Fills *version (a null pointer is left alone): numbers from os-release's VERSION_ID, the
// build text from the kernel release, the product name from os-release's NAME.
void GetOsVersion(OsVersion* version);

}  // namespace Corvalen::System
