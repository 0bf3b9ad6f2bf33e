/*
 * Answers named queries about the processor, the machine and the system version. Each query counts
 * itself, checks its pointers, matches the name or selector against those it knows, and writes the
 * caller's output only on success. Processor identity and features come from cpuid; topology,
 * model name and distribution data are parsed from text files, all opened through one reader that
 * puts the test root before the path. The only shared state is the atomic query counter and that
 * root, which has its own lock; no parsed value is kept between calls.
 */
#include "platform/sysinfo/sysinfo.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace Platform::SysInfo {
namespace {

// Files read here are small; anything beyond this is cut (a hostile or broken file costs no
// more than this much memory).
constexpr size_t kMaxFileBytes = 16u << 20;

std::atomic<uint64_t> g_queries{0};
std::mutex g_rootLock;
std::string g_root;  // under g_rootLock; "" = "/"

// Returns a copy, so the lock is held only while the path is built and not during file access.
std::string RootedPath(const char* path) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_root + path;
}

// Leaves `contents` alone when the file can't be opened and clears it otherwise. An empty file
// counts as read, so callers must judge the text themselves.
bool ReadFile(const char* path, std::string* contents) {
    FILE* file = std::fopen(RootedPath(path).c_str(), "rb");
    if (!file) {
        return false;
    }
    contents->clear();
    char chunk[4096];
    size_t got;
    while (contents->size() < kMaxFileBytes &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        contents->append(chunk, std::min(got, kMaxFileBytes - contents->size()));
    }
    std::fclose(file);
    return true;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Calls `line(key, value)` for every "key : value" line of /proc/cpuinfo; a blank line between
// processors is passed as ("", "").
template <typename Visit>
bool ForEachCpuInfoLine(Visit line) {
    std::string contents;
    if (!ReadFile("/proc/cpuinfo", &contents)) {
        return false;
    }
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) {
            end = contents.size();
        }
        std::string text = contents.substr(start, end - start);
        start = end + 1;
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            if (Trim(text).empty()) {
                line(std::string(), std::string());
            }
            continue;
        }
        line(Trim(text.substr(0, colon)), Trim(text.substr(colon + 1)));
    }
    // Closes the last block even if the file does not end in a blank line, since CountTopology
    // records a block only when it ends. After a blank line this is a second empty call in a row,
    // which visitors must accept.
    line(std::string(), std::string());
    return true;
}

// Distinct packages and distinct cores of /proc/cpuinfo; each 0 when its ids are missing.
void CountTopology(uint64_t* packages, uint64_t* cores) {
    std::set<std::string> packageIds;
    std::set<std::pair<std::string, std::string>> coreIds;
    std::string physical, core;
    bool seen = false;
    // Ids are gathered until the block's closing empty call and then stored in sets, so two
    // threads of core 1 in package 0 add the pair (0, 1) once. Core ids may repeat between
    // packages, hence the pair.
    ForEachCpuInfoLine([&](const std::string& key, const std::string& value) {
        if (key.empty()) {
            if (seen && !core.empty()) {
                // With core ids but no physical id, the cores are counted as those of one package,
                // while the package count stays 0.
                coreIds.emplace(physical.empty() ? "0" : physical, core);
            }
            if (seen && !physical.empty()) {
                packageIds.insert(physical);
            }
            physical.clear();
            core.clear();
            seen = false;
            return;
        }
        seen = true;
        if (key == "physical id") {
            physical = value;
        }
        if (key == "core id") {
            core = value;
        }
    });
    *packages = packageIds.size();
    *cores = coreIds.size();
}

// Tries cpufreq first, which gives kHz: 3500000 becomes 3500000000. If that file is missing or
// holds no usable number, the first "cpu MHz" line decides: 2400.500 becomes 2400500000.
bool ReadFrequency(uint64_t* hertz) {
    std::string text;
    if (ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &text)) {
        char* end = nullptr;
        unsigned long long khz = std::strtoull(text.c_str(), &end, 10);
        if (end != text.c_str() && khz > 0) {
            *hertz = khz * 1000ull;
            return true;
        }
    }
    double mhz = 0;
    bool found = false;
    ForEachCpuInfoLine([&](const std::string& key, const std::string& value) {
        if (found || key != "cpu MHz") {
            return;
        }
        mhz = std::strtod(value.c_str(), nullptr);
        found = true;
    });
    // The form !(mhz > 0) refuses a NaN as well; the upper bound keeps the conversion to an
    // integer in range.
    if (!found || !(mhz > 0) || mhz > 1e7) {
        return false;
    }
    *hertz = static_cast<uint64_t>(mhz * 1e6 + 0.5);
    return true;
}

// 0 stands for a failed cpuid, and CpuidField relies on that.
uint32_t CpuidSignature() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return 0;
    }
    return eax;
}

// Returns whether the name is known, not whether the feature is there: an absent feature is a
// success with 0. If leaf 1 is not available the registers stay 0, and so do the features read
// from them.
bool CpuidFeature(const char* name, uint64_t* value) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    struct Feature {
        const char* name;
        bool inEcx;
        int bit;
    };
    static const Feature kFeatures[] = {
        {"hw.optional.mmx", false, 23},
        {"hw.optional.sse", false, 25},
        {"hw.optional.sse2", false, 26},
        {"hw.optional.sse3", true, 0},
        {"hw.optional.supplementalsse3", true, 9},
        {"hw.optional.sse4_1", true, 19},
        {"hw.optional.sse4_2", true, 20},
    };
    for (const Feature& feature : kFeatures) {
        if (std::strcmp(name, feature.name) == 0) {
            *value = ((feature.inEcx ? ecx : edx) >> feature.bit) & 1u;
            return true;
        }
    }
    if (std::strcmp(name, "hw.optional.x86_64") == 0) {
        unsigned extEax = 0, extEbx = 0, extEcx = 0, extEdx = 0;
        bool has = __get_cpuid(0x80000001u, &extEax, &extEbx, &extEcx, &extEdx);
        *value = has ? (extEdx >> 29) & 1u : 0;
        return true;
    }
    return false;
}

// Splits the signature into its bit fields. For 0x000906EA the stepping is 10, the base family 6,
// the low model digit 14 and the extended model 9, so the model is 14 + (9 << 4) = 158. For
// 0x00800F11 the base family is 15 and the extended family 8, which gives family 23.
bool CpuidField(const char* name, uint64_t* value) {
    uint32_t eax = CpuidSignature();
    if (eax == 0) {
        return false;
    }
    uint32_t baseFamily = (eax >> 8) & 0xf;
    uint32_t extFamily = (eax >> 20) & 0xff;
    uint32_t extModel = (eax >> 16) & 0xf;
    uint32_t family = baseFamily == 0xf ? baseFamily + extFamily : baseFamily;
    uint32_t model = (eax >> 4) & 0xf;
    // Below family 6 the extended model is left out and the low digit stands alone.
    if (family >= 6) {
        model += extModel << 4;
    }
    const std::pair<const char*, uint32_t> kFields[] = {
        {"machdep.cpu.signature", eax}, {"machdep.cpu.stepping", eax & 0xf},
        {"machdep.cpu.model", model},   {"machdep.cpu.extmodel", extModel},
        {"machdep.cpu.family", family}, {"machdep.cpu.extfamily", extFamily},
    };
    for (const auto& field : kFields) {
        if (std::strcmp(name, field.first) == 0) {
            *value = field.second;
            return true;
        }
    }
    return false;
}

std::string CpuidVendor() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        return "";
    }
    char text[13] = {};
    // The vendor text lies in ebx, edx, ecx, in that order: "Genu", "ineI", "ntel". The 13th byte
    // stays 0 and ends it.
    std::memcpy(text, &ebx, 4);
    std::memcpy(text + 4, &edx, 4);
    std::memcpy(text + 8, &ecx, 4);
    return text;
}

// Joins the 16 register bytes of each of three leaves into 48 characters, with a 49th byte as
// terminator. Empty when the processor does not reach leaf 0x80000004, the last one needed, which
// makes the brand query fail.
std::string CpuidBrand() {
    // gcc declares the highest leaf unsigned, clang int.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) {
        return "";
    }
    char text[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned regs[4] = {};
        __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(text + leaf * 16, regs, 16);
    }
    return Trim(text);
}

// KEY=value lines of os-release; values unquoted as the shell would for the forms the format
// allows ("...", '...' or bare).
std::map<std::string, std::string> ReadOsRelease() {
    std::map<std::string, std::string> values;
    std::string contents;
    // The second file is tried only if the first can't be opened, so an /etc/os-release without
    // the wanted key still hides it.
    if (!ReadFile("/etc/os-release", &contents) && !ReadFile("/usr/lib/os-release", &contents)) {
        return values;
    }
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) {
            end = contents.size();
        }
        std::string line = Trim(contents.substr(start, end - start));
        start = end + 1;
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string raw = line.substr(equals + 1);
        std::string value;
        if (!raw.empty() && raw[0] == '"') {
            // A backslash drops out and the character after it is kept as it is, even a quote,
            // which then does not end the value. Without an end quote the rest of the line is
            // taken.
            for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value += raw[i];
            }
        } else if (!raw.empty() && raw[0] == '\'') {
            size_t close = raw.find('\'', 1);
            // For 'ab' the closing quote is at 3, so the length is 2.
            value = raw.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else {
            value = raw;
        }
        // A key given twice keeps its last value.
        values[key] = value;
    }
    return values;
}

std::string KernelRelease() {
    utsname names{};
    if (uname(&names) != 0) {
        return "";
    }
    return names.release;
}

// Up to three leading dot-separated numbers of `text` ("12" -> 12 0 0, "6.1.0-18" -> 6 1 0).
// False when `text` does not start with a digit.
bool ParseVersion(const std::string& text, int32_t numbers[3]) {
    numbers[0] = numbers[1] = numbers[2] = 0;
    const char* cursor = text.c_str();
    for (int i = 0; i < 3; ++i) {
        if (*cursor < '0' || *cursor > '9') {
            // Digits missing after a dot end the list: "12." gives 12 0 0, while "rolling" fails
            // at once.
            return i > 0;
        }
        int64_t number = 0;
        while (*cursor >= '0' && *cursor <= '9') {
            // Growth stops once the limit is reached, so the 64-bit value can't overflow however
            // many digits follow; it is clamped below.
            if (number < INT32_MAX) {
                number = number * 10 + (*cursor - '0');
            }
            ++cursor;
        }
        numbers[i] = static_cast<int32_t>(number > INT32_MAX ? INT32_MAX : number);
        if (*cursor != '.') {
            return true;
        }
        ++cursor;
    }
    return true;
}

}  // namespace

bool GetInteger(const char* name, uint64_t* value) {
    ++g_queries;
    if (!name || !value) {
        return false;
    }
    uint64_t result = 0;
    if (std::strcmp(name, "hw.ncpu") == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online <= 0) {
            return false;
        }
        result = static_cast<uint64_t>(online);
    } else if (std::strcmp(name, "hw.physicalcpu") == 0) {
        uint64_t packages = 0;
        CountTopology(&packages, &result);
        // 0 means that the ids were missing, so the query fails instead of reporting no cores.
        if (result == 0) {
            return false;
        }
    } else if (std::strcmp(name, "hw.packages") == 0) {
        uint64_t cores = 0;
        CountTopology(&result, &cores);
        if (result == 0) {
            return false;
        }
    } else if (std::strcmp(name, "hw.cpufrequency") == 0) {
        if (!ReadFrequency(&result)) {
            return false;
        }
    } else if (!CpuidFeature(name, &result) && !CpuidField(name, &result)) {
        return false;
    }
    *value = result;
    return true;
}

bool GetText(const char* name, std::string* value) {
    ++g_queries;
    if (!name || !value) {
        return false;
    }
    std::string result;
    if (std::strcmp(name, "machdep.cpu.vendor") == 0) {
        result = CpuidVendor();
    } else if (std::strcmp(name, "machdep.cpu.brand_string") == 0) {
        result = CpuidBrand();
    } else if (std::strcmp(name, "hw.model") == 0) {
        std::string text;
        if (ReadFile("/sys/class/dmi/id/product_name", &text)) {
            result = Trim(text);
        }
    }
    // Unknown names, unreadable files and blank values all arrive here as an empty text and fail
    // alike.
    if (result.empty()) {
        return false;
    }
    *value = std::move(result);
    return true;
}

bool Gestalt(uint32_t selector, int32_t* response) {
    ++g_queries;
    if (!response) {
        return false;
    }
    int index;
    switch (selector) {
        case kSelectorMajor:
            index = 0;
            break;
        case kSelectorMinor:
            index = 1;
            break;
        case kSelectorBugFix:
            index = 2;
            break;
        default:
            return false;
    }
    int32_t numbers[3];
    auto values = ReadOsRelease();
    auto found = values.find("VERSION_ID");
    // The end check must come first, since `found` may be dereferenced only past it. The kernel
    // release is parsed only when VERSION_ID is missing or does not start with a digit, and it
    // replaces all three numbers, so the two sources are never mixed.
    if ((found == values.end() || !ParseVersion(found->second, numbers)) &&
        !ParseVersion(KernelRelease(), numbers)) {
        return false;
    }
    *response = numbers[index];
    return true;
}

bool GetSystemVersionValue(const char* key, std::string* value) {
    ++g_queries;
    if (!key || !value) {
        return false;
    }
    std::string result;
    if (std::strcmp(key, "ProductName") == 0) {
        auto values = ReadOsRelease();
        auto found = values.find("NAME");
        if (found != values.end()) {
            result = found->second;
        }
    } else if (std::strcmp(key, "ProductBuildVersion") == 0) {
        result = KernelRelease();
    }
    if (result.empty()) {
        return false;
    }
    *value = std::move(result);
    return true;
}

void SetRootForTesting(const char* root) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_root = root ? root : "";
    // The paths appended later begin with '/', so trailing slashes go; "/" itself becomes "", the
    // real root.
    while (!g_root.empty() && g_root.back() == '/') {
        g_root.pop_back();
    }
}

uint64_t GetQueryCountForTesting() {
    return g_queries.load();
}

}  // namespace Platform::SysInfo
