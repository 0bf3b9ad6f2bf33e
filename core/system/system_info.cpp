/*
 * Answers questions about the machine and the system through named lookups in Platform::SysInfo,
 * turning a failed lookup into a fallback value or an empty text. The counts, the feature bits,
 * the processor record and the version each sit in a global filled under its own once-flag, so the
 * first caller does the reads while concurrent callers wait for them. The processor record is
 * built from the cached getters for features and counts. Texts take another path, through
 * CopyNamedText into CopyText, and are not kept.
 */
#include "core/system/system_info.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/sysinfo/sysinfo.h"

namespace Corvalen::System {
namespace {

// Copies `text` into `buffer`, cut at length - 1, terminated and padded with NULs.
void CopyText(char* buffer, uint32_t length, const char* text) {
    if (!buffer || length == 0) {
        return;
    }
    std::memset(buffer, 0, length);
    size_t size = std::strlen(text);
    // The last byte stays out of reach of the copy, so the NUL written by memset ends the text:
    // length 5 leaves room for 4 characters. Length 0 was turned away above, so length - 1 cannot
    // wrap round.
    if (size > length - 1) {
        size = length - 1;
    }
    std::memcpy(buffer, text, size);
}

// Without a usable buffer it returns before making the lookup. A failed lookup still goes through
// CopyText, so the buffer is zeroed and does not keep its old contents.
void CopyNamedText(const char* name, char* buffer, uint32_t length) {
    if (!buffer || length == 0) {
        return;
    }
    std::string text;
    if (!Platform::SysInfo::GetText(name, &text)) {
        text.clear();
    }
    CopyText(buffer, length, text.c_str());
}

uint32_t ReadInteger(const char* name, uint32_t fallback) {
    uint64_t value = 0;
    if (!Platform::SysInfo::GetInteger(name, &value)) {
        return fallback;
    }
    // Clamped, because a plain cast would drop the high bits: 0x100000001 gives 0xFFFFFFFF here,
    // not 1. The fallback is for failed lookups only; a reported 0 is returned as 0.
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Written only inside the call_once of GetCounts. Read it through that function; before the first
// call it holds just these initial values.
struct Counts {
    std::once_flag once;
    uint32_t logical = 0;
    uint32_t physical = 0;
    uint32_t packages = 1;
};
Counts g_counts;

const Counts& GetCounts() {
    std::call_once(g_counts.once, [] {
        g_counts.logical = ReadInteger("hw.ncpu", 0);
        g_counts.physical = ReadInteger("hw.physicalcpu", 0);
        // Covers a failed lookup as well as a reported 0, and needs `logical` to be read first.
        // With 8 logical processors and no core count the result is 8; with neither known it stays
        // 0.
        if (g_counts.physical == 0) {
            g_counts.physical = g_counts.logical;
        }
        g_counts.packages = ReadInteger("hw.packages", 1);
    });
    return g_counts;
}

std::once_flag g_featuresOnce;
// -1 stands for "not read yet". GetCpuFeatures returns only after the once-flag has run, so its
// callers see the collected bits, or 0 when there are none.
int32_t g_features = -1;

std::once_flag g_cpuInfoOnce;
CpuInfo g_cpuInfo{};

std::once_flag g_osVersionOnce;
OsVersion g_osVersion{};

}  // namespace

uint32_t GetLogicalProcessorCount() {
    return GetCounts().logical;
}
uint32_t GetPhysicalCoreCount() {
    return GetCounts().physical;
}
uint32_t GetPackageCount() {
    return GetCounts().packages;
}

int32_t GetCpuFeatures() {
    std::call_once(g_featuresOnce, [] {
        static const struct {
            const char* name;
            int32_t bit;
        } kFeatures[] = {
            {"hw.optional.mmx", kCpuFeatureMmx},   {"hw.optional.sse", kCpuFeatureSse},
            {"hw.optional.sse2", kCpuFeatureSse2}, {"hw.optional.sse3", kCpuFeatureSse3},
            {"hw.optional.sse4", kCpuFeatureSse4}, {"hw.optional.altivec", kCpuFeatureAltivec},
        };
        int32_t bits = 0;
        for (const auto& feature : kFeatures) {
            uint64_t value = 0;
            // A failed lookup and a value of 0 both leave the bit clear. If only mmx and sse2
            // answer non-zero, the result is 0x2 | 0x10 = 0x12.
            if (Platform::SysInfo::GetInteger(feature.name, &value) && value != 0) {
                bits |= feature.bit;
            }
        }
        g_features = bits;
    });
    return g_features;
}

bool GetCpuInfo(CpuInfo* info) {
    std::call_once(g_cpuInfoOnce, [] {
        g_cpuInfo.model = ReadInteger("machdep.cpu.model", 0);
        g_cpuInfo.extModel = ReadInteger("machdep.cpu.extmodel", 0);
        g_cpuInfo.family = ReadInteger("machdep.cpu.family", 0);
        g_cpuInfo.extFamily = ReadInteger("machdep.cpu.extfamily", 0);
        g_cpuInfo.stepping = ReadInteger("machdep.cpu.stepping", 0);
        g_cpuInfo.signature = ReadInteger("machdep.cpu.signature", 0);
        // From here on the getters run their own once-flags inside this one. That works as long as
        // none of them calls GetCpuInfo, which would wait on itself.
        g_cpuInfo.features = static_cast<uint32_t>(GetCpuFeatures());
        g_cpuInfo.physicalCoreCount = GetPhysicalCoreCount();
        g_cpuInfo.logicalProcessorCount = GetLogicalProcessorCount();
        g_cpuInfo.packageCount = GetPackageCount();
    });
    if (info) {
        *info = g_cpuInfo;
    }
    return true;
}

void GetCpuVendor(char* buffer, uint32_t length) {
    CopyNamedText("machdep.cpu.vendor", buffer, length);
}

void GetCpuBrand(char* buffer, uint32_t length) {
    CopyNamedText("machdep.cpu.brand_string", buffer, length);
}

void GetHardwareModel(char* buffer, uint32_t length) {
    CopyNamedText("hw.model", buffer, length);
}

// Bypasses ReadInteger to keep all 64 bits: 5000000000 Hz would be clamped to 4294967295 there.
uint64_t GetCpuFrequency() {
    uint64_t hertz = 0;
    if (!Platform::SysInfo::GetInteger("hw.cpufrequency", &hertz)) {
        return 0;
    }
    return hertz;
}

void GetSystemVendor(char* buffer, uint32_t length) {
    CopyText(buffer, length, "Apple Computer, Inc.");
}

void GetOsVersion(OsVersion* version) {
    if (!version) {
        return;
    }
    std::call_once(g_osVersionOnce, [] {
        // Starts zeroed, so the reserved fields and whatever gets no answer stay 0 or empty.
        // `value` is shared by the three lookups and is stored only after a success, so one number
        // cannot slip into the next field.
        OsVersion record{};
        int32_t value = 0;
        if (Platform::SysInfo::Gestalt(Platform::SysInfo::kSelectorMajor, &value)) {
            record.major = value;
        }
        if (Platform::SysInfo::Gestalt(Platform::SysInfo::kSelectorMinor, &value)) {
            record.minor = value;
        }
        if (Platform::SysInfo::Gestalt(Platform::SysInfo::kSelectorBugFix, &value)) {
            record.bugFix = value;
        }
        int32_t selectorZero = 0;
        if (!Platform::SysInfo::Gestalt(0, &selectorZero)) {
            selectorZero = 0;
        }
        // A failed lookup was reset to 0 above, so it gives 1 just like an answer of 0; any other
        // answer gives 0.
        record.flag = selectorZero == 0 ? 1 : 0;
        std::string text;
        if (Platform::SysInfo::GetSystemVersionValue("ProductBuildVersion", &text)) {
            CopyText(record.buildVersion, kBuildVersionCapacity, text.c_str());
        }
        if (Platform::SysInfo::GetSystemVersionValue("ProductName", &text)) {
            CopyText(record.productName, kProductNameCapacity, text.c_str());
        }
        g_osVersion = record;
    });
    *version = g_osVersion;
}

}  // namespace Corvalen::System
