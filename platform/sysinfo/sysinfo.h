// Facts about the machine and the operating system, looked up by the names other systems use
// for them (named kernel values, version selectors, the system-version record), answered on
// Linux from sysconf, cpuid, /proc/cpuinfo, /sys, uname and os-release.
//
// Every query reads the system afresh; callers that want a value once keep it themselves.
// An unknown name is a failed query, as it is on a system that does not know the name.
//
// Integer names:
//   "hw.ncpu"            processors online (sysconf _SC_NPROCESSORS_ONLN)
//   "hw.physicalcpu"     distinct (physical id, core id) pairs of /proc/cpuinfo
//   "hw.packages"        distinct physical ids of /proc/cpuinfo
//   "hw.cpufrequency"    hertz: cpufreq's cpuinfo_max_freq of cpu0, else the first "cpu MHz"
//   "machdep.cpu.signature", "machdep.cpu.stepping", "machdep.cpu.model",
//   "machdep.cpu.extmodel", "machdep.cpu.family", "machdep.cpu.extfamily"
//                        from cpuid leaf 1; model and family are the displayed values (the
//                        extended fields already folded in), as /proc/cpuinfo shows them
//   "hw.optional.mmx", "hw.optional.sse", "hw.optional.sse2", "hw.optional.sse3",
//   "hw.optional.supplementalsse3", "hw.optional.sse4_1", "hw.optional.sse4_2",
//   "hw.optional.x86_64" 1 when the processor has the feature, else 0
//   (there is no "hw.optional.sse4" and no "hw.optional.altivec")
// Text names:
//   "machdep.cpu.vendor"        cpuid's vendor text ("GenuineIntel", "AuthenticAMD")
//   "machdep.cpu.brand_string"  cpuid's brand text, without surrounding blanks
//   "hw.model"                  /sys/class/dmi/id/product_name (fails where there is none)
// Version selectors (Gestalt): 'sys1', 'sys2', 'sys3' give the major, minor and bug-fix
// numbers of os-release's VERSION_ID, or of the kernel release when VERSION_ID holds none;
// other selectors fail.
// System-version keys: "ProductName" is os-release's NAME, "ProductBuildVersion" the kernel
// release (uname).
//
// Threads: any thread; nothing here keeps state but the test seams. Nothing sets the last error.
#pragma once

#include <cstdint>
#include <string>

namespace Platform::SysInfo {

inline constexpr uint32_t kSelectorMajor = 0x73797331;   // 'sys1'
inline constexpr uint32_t kSelectorMinor = 0x73797332;   // 'sys2'
inline constexpr uint32_t kSelectorBugFix = 0x73797333;  // 'sys3'

bool GetInteger(const char* name, uint64_t* value);
bool GetText(const char* name, std::string* value);
bool Gestalt(uint32_t selector, int32_t* response);
bool GetSystemVersionValue(const char* key, std::string* value);

// Test seam: a folder that stands for "/" when reading /proc, /sys and /etc files (null or ""
// restores "/"). sysconf, cpuid and uname are not redirected.
void SetRootForTesting(const char* root);
// Test seam: how many queries (of the four functions above) this process has made.
uint64_t GetQueryCountForTesting();

}  // namespace Platform::SysInfo
