/*
 * Tests the system queries in two ways: against files written into a temporary root, where the
 * expected values are known, and against the running machine for what that root does not redirect,
 * such as cpuid and uname. Small wrappers turn a query's bool and output into an optional, so a
 * failed query compares as nullopt. Table rows that need files each get a new root, which keeps
 * one row's files out of the next. The root is shared by the whole process, so these tests must
 * not run side by side in it.
 */
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/temp_folder.h"

namespace Platform::SysInfo {
namespace {

namespace fs = std::filesystem;

// A fake root ("/proc", "/sys", "/etc" below it) in a fresh temporary folder, made the layer's
// root for the test and dropped again at the end.
class FakeRoot {
public:
    // Runs after both members are set up. They are initialised in the order declared, so `folder_`
    // must stay before `root_`, which is taken from it.
    FakeRoot() { SetRootForTesting(root_.c_str()); }
    // Restores "/" and not an earlier root, so two of these must not be nested.
    ~FakeRoot() { SetRootForTesting(nullptr); }
    void Write(const std::string& path, const std::string& contents) {
        // Joined as strings: with the path operator an absolute `path` would replace the root.
        fs::path full = root_ + path;
        fs::create_directories(full.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a query reads it.
        std::ofstream(full, std::ios::binary) << contents;
    }

private:
    ostv::testing::TempFolder folder_{"ostv-sysinfo"};  // removed after the root is dropped
    std::string root_ = folder_.path();
};

// /proc/cpuinfo blocks for `packages` x `cores` x `threads` processors.
std::string CpuInfoText(int packages, int cores, int threads, bool withIds = true) {
    std::string text;
    int processor = 0;
    for (int p = 0; p < packages; ++p) {
        for (int c = 0; c < cores; ++c) {
            for (int t = 0; t < threads; ++t) {
                text += "processor\t: " + std::to_string(processor++) + "\n";
                text += "vendor_id\t: GenuineIntel\n";
                text += "cpu MHz\t\t: 2400.500\n";
                if (withIds) {
                    text += "physical id\t: " + std::to_string(p) + "\n";
                    // Core ids start again at 0 in each package, so counting them without the
                    // package would give 2 for the 2 x 2 x 2 case, not 4.
                    text += "core id\t\t: " + std::to_string(c) + "\n";
                }
                text += "flags\t\t: fpu sse\n\n";
            }
        }
    }
    return text;
}

std::optional<uint64_t> Integer(const char* name) {
    uint64_t value = 0;
    if (!GetInteger(name, &value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> Text(const char* name) {
    std::string value;
    if (!GetText(name, &value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> VersionValue(const char* key) {
    std::string value;
    if (!GetSystemVersionValue(key, &value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int32_t> Selector(uint32_t selector) {
    int32_t value = 0;
    if (!Gestalt(selector, &value)) {
        return std::nullopt;
    }
    return value;
}

// In the first row eight processors share four (package, core) pairs. The row without physical ids
// lists cores 0, 1 and 1, so it expects 2 cores and a failed package query; its text has no blank
// line at the end, which also covers the closing of the last block.
TEST(SysInfoTest, TopologyComesFromCpuInfo) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        std::optional<uint64_t> cores;
        std::optional<uint64_t> packages;
    };
    const Case cases[] = {
        {"two packages of two cores of two threads", CpuInfoText(2, 2, 2), 4, 2},
        {"one package, six cores", CpuInfoText(1, 6, 1), 6, 1},
        {"no ids (virtual machines)", CpuInfoText(1, 4, 1, false), std::nullopt, std::nullopt},
        {"core ids without a physical id",
         "processor : 0\ncore id : 0\n\nprocessor : 1\ncore id : 1\n\nprocessor : 2\ncore id : 1\n",
         2, std::nullopt},
        {"no file", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        // An empty text means no file at all, not an empty one.
        if (!c.cpuinfo.empty()) {
            root.Write("/proc/cpuinfo", c.cpuinfo);
        }
        EXPECT_EQ(Integer("hw.physicalcpu"), c.cores);
        EXPECT_EQ(Integer("hw.packages"), c.packages);
    }
}

// The first row has both sources and expects cpufreq's value; the second lacks the cpufreq file
// and expects 2400.500 MHz in hertz. In the last row "garbage" has no digits and -5 is not above
// 0, so the query fails instead of reporting 0.
TEST(SysInfoTest, FrequencyPrefersCpufreqThenCpuInfo) {
    struct Case {
        const char* name;
        std::string cpufreq;
        std::string cpuinfo;
        std::optional<uint64_t> hertz;
    };
    const Case cases[] = {
        {"cpufreq maximum in kHz", "3500000\n", CpuInfoText(1, 1, 1), 3500000000ull},
        {"cpu MHz of the first processor", "", CpuInfoText(1, 2, 1), 2400500000ull},
        {"nothing", "", "processor : 0\n", std::nullopt},
        {"nonsense", "garbage", "cpu MHz : -5\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        if (!c.cpufreq.empty()) {
            root.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", c.cpufreq);
        }
        root.Write("/proc/cpuinfo", c.cpuinfo);
        EXPECT_EQ(Integer("hw.cpufrequency"), c.hertz);
    }
}

TEST(SysInfoTest, HardwareModelComesFromDmi) {
    {
        FakeRoot root;
        root.Write("/sys/class/dmi/id/product_name", "  Standard PC (Q35)  \n");
        EXPECT_EQ(Text("hw.model"), "Standard PC (Q35)");
    }
    {
        FakeRoot root;
        EXPECT_EQ(Text("hw.model"), std::nullopt);
        // Trimmed, this is empty, and must fail just as the missing file did above.
        root.Write("/sys/class/dmi/id/product_name", " \n");
        EXPECT_EQ(Text("hw.model"), std::nullopt);
    }
}

// uname is not redirected, so the real kernel release supplies the expected version in the rows
// where VERSION_ID is missing or holds no number.
TEST(SysInfoTest, SystemVersionComesFromOsRelease) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    int kernel[3] = {0, 0, 0};
    // Numbers the release lacks stay 0, as they do in the query.
    std::sscanf(names.release, "%d.%d.%d", &kernel[0], &kernel[1], &kernel[2]);

    struct Case {
        const char* name;
        const char* file;  // where the text goes
        std::string text;
        std::optional<std::string> product;
        int version[3];
    };
    // Versions are compared as integers, so '22.04' is expected as 22, 4, 0.
    const Case cases[] = {
        {"double quotes",
         "/etc/os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\n",
         "Debian GNU/Linux",
         {12, 0, 0}},
        {"three numbers, bare values, comments",
         "/etc/os-release",
         "# a comment\nNAME=Fedora\nVERSION_ID=3.14.15\n",
         "Fedora",
         {3, 14, 15}},
        {"escapes and single quotes",
         "/etc/os-release",
         "NAME=\"A \\\"quoted\\\" \\\\ name\"\nVERSION_ID='22.04'\n",
         "A \"quoted\" \\ name",
         {22, 4, 0}},
        {"only the fallback file",
         "/usr/lib/os-release",
         "NAME=\"Arch Linux\"\nVERSION_ID=7\n",
         "Arch Linux",
         {7, 0, 0}},
        {"no version: the kernel's",
         "/etc/os-release",
         "NAME=Rolling\nVERSION_ID=rolling\n",
         "Rolling",
         {kernel[0], kernel[1], kernel[2]}},
        {"no NAME", "/etc/os-release", "ID=x\n", std::nullopt, {kernel[0], kernel[1], kernel[2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        root.Write(c.file, c.text);
        EXPECT_EQ(VersionValue("ProductName"), c.product);
        EXPECT_EQ(VersionValue("ProductBuildVersion"), std::string(names.release));
        EXPECT_EQ(Selector(kSelectorMajor), c.version[0]);
        EXPECT_EQ(Selector(kSelectorMinor), c.version[1]);
        EXPECT_EQ(Selector(kSelectorBugFix), c.version[2]);
        // These two fail whatever the files hold: 0 is no known selector and "ProductVersion" no
        // known key.
        EXPECT_EQ(Selector(0), std::nullopt);
        EXPECT_EQ(VersionValue("ProductVersion"), std::nullopt);
    }
}

TEST(SysInfoTest, UnknownNamesFailAsOnASystemThatLacksThem) {
    // The empty name is a valid pointer that matches nothing, unlike the null below, which is
    // refused before any comparison.
    const char* names[] = {"hw.optional.sse4", "hw.optional.altivec", "hw.bogus", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Integer(name), std::nullopt);
        EXPECT_EQ(Text(name), std::nullopt);
    }
    EXPECT_FALSE(GetInteger(nullptr, nullptr));
}

// Compares the cpuid answers with the kernel's own decoding of the same processor. No fake root is
// set, because the real files are needed.
TEST(SysInfoTest, ProcessorValuesMatchWhatTheKernelShows) {
    EXPECT_EQ(Integer("hw.ncpu"), static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));

    // The first processor's block of the real /proc/cpuinfo, read here on its own.
    std::ifstream file("/proc/cpuinfo");
    std::string line, vendor, brand, flags;
    std::optional<uint64_t> family, model, stepping;
    auto value = [](const std::string& text) {
        std::string rest = text.substr(text.find(':') + 1);
        size_t first = rest.find_first_not_of(" \t");
        return first == std::string::npos ? std::string() : rest.substr(first);
    };
    // Stops at the first blank line, so only the first processor is read.
    while (std::getline(file, line) && !line.empty()) {
        if (line.rfind("vendor_id", 0) == 0) {
            vendor = value(line);
        }
        if (line.rfind("model name", 0) == 0) {
            brand = value(line);
        }
        if (line.rfind("cpu family", 0) == 0) {
            family = std::stoull(value(line));
        }
        // The tab keeps "model name" lines from matching here.
        if (line.rfind("model\t", 0) == 0) {
            model = std::stoull(value(line));
        }
        if (line.rfind("stepping", 0) == 0) {
            stepping = std::stoull(value(line));
        }
        if (line.rfind("flags", 0) == 0) {
            // Blanks on both sides let a flag be searched as a whole word, so that "sse" is not
            // found inside "sse2" or "ssse3".
            flags = " " + value(line) + " ";
        }
    }
    if (vendor.empty() || !family) {
        GTEST_SKIP() << "this kernel shows no x86 processor details";
    }
    EXPECT_EQ(Text("machdep.cpu.vendor"), vendor);
    EXPECT_EQ(Text("machdep.cpu.brand_string"), brand);
    EXPECT_EQ(Integer("machdep.cpu.family"), family);
    EXPECT_EQ(Integer("machdep.cpu.model"), model);
    EXPECT_EQ(Integer("machdep.cpu.stepping"), stepping);
    std::optional<uint64_t> signature = Integer("machdep.cpu.signature");
    ASSERT_TRUE(signature);
    // /proc/cpuinfo has no lines for the extended fields, so they are checked against the
    // signature's bits.
    EXPECT_EQ(Integer("machdep.cpu.extmodel"), (*signature >> 16) & 0xf);
    EXPECT_EQ(Integer("machdep.cpu.extfamily"), (*signature >> 20) & 0xff);

    struct Feature {
        const char* name;
        const char* flag;
    };
    // The kernel's flag names differ in places: it lists SSE3 as "pni" and 64-bit support as "lm".
    const Feature features[] = {
        {"hw.optional.mmx", "mmx"},
        {"hw.optional.sse", "sse"},
        {"hw.optional.sse2", "sse2"},
        {"hw.optional.sse3", "pni"},
        {"hw.optional.supplementalsse3", "ssse3"},
        {"hw.optional.sse4_1", "sse4_1"},
        {"hw.optional.sse4_2", "sse4_2"},
        {"hw.optional.x86_64", "lm"},
    };
    for (const Feature& feature : features) {
        SCOPED_TRACE(feature.name);
        bool has = flags.find(std::string(" ") + feature.flag + " ") != std::string::npos;
        EXPECT_EQ(Integer(feature.name), has ? 1u : 0u);
    }
}

// The counter belongs to the process and is not reset, so only the difference is checked. The
// unknown name counts too, which makes five.
TEST(SysInfoTest, EveryQueryIsCounted) {
    uint64_t before = GetQueryCountForTesting();
    uint64_t value;
    std::string text;
    int32_t number;
    GetInteger("hw.ncpu", &value);
    GetText("machdep.cpu.vendor", &text);
    Gestalt(kSelectorMajor, &number);
    GetSystemVersionValue("ProductName", &text);
    GetInteger("no such name", &value);
    EXPECT_EQ(GetQueryCountForTesting(), before + 5);
}

}  // namespace
}  // namespace Platform::SysInfo
