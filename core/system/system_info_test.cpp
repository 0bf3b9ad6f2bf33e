/*
 * Checks the system facts against the same facts read independently from /proc, /sys, os-release,
 * uname and sysconf, and against made-up files for cases the real machine may not show. Since the
 * code under test keeps its first answers for the life of the process, tests that count reads or
 * fake the files run their body through ExpectInFreshProcess, where nothing has been read yet.
 * There a FakeRoot is filled with Write and switched on with Use before the first getter is
 * called. The remaining tests run in the shared process and accept values that an earlier test may
 * already have caused to be read.
 */
#include "core/system/system_info.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/sysinfo/sysinfo.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::System {
namespace {

namespace fs = std::filesystem;

// Values are read once per process, so tests that need a first read (or a faked system) run
// their body in a fresh process: gtest's "threadsafe" death-test style runs the test again in
// a newly started copy of this program. The body returns "" on success or what went wrong.
void ExpectInFreshProcess(const std::function<std::string()>& body) {
    // In this style the child starts the program anew and runs the test again up to the
    // EXPECT_EXIT, so anything a test does before calling this function happens in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string result = body();
            if (!result.empty()) {
                // The message goes to standard error because gtest shows the child's output there
                // when the exit code is not the expected one. It is flushed by hand since _exit
                // does not flush stdio; _exit also skips static destructors and exit handlers, so
                // they cannot change the outcome.
                std::fprintf(stderr, "%s\n", result.c_str());
            }
            std::fflush(stderr);
            _exit(result.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fake /proc and /etc, made in a temporary folder inside the fresh process and made the
// platform layer's root there; removed again by Remove().
class FakeRoot {
public:
    // `path` starts with a slash and is simply appended to the root, so "/etc/os-release" lands in
    // an etc folder below it, which is created on demand. The stream is a temporary, closed at the
    // end of the statement, so the contents are on file before any getter reads them.
    void Write(const std::string& path, const std::string& contents) {
        fs::path full = root_ + path;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << contents;
    }
    // Call it before the first getter in the process; values already kept would not be read again
    // from the new root.
    void Use() { Platform::SysInfo::SetRootForTesting(root_.c_str()); }

private:
    ostv::testing::TempFolder folder_{"ostv-system"};
    // Initialised from folder_, so it has to be declared after it.
    std::string root_ = folder_.path();
};

using ostv::testing::ReadFile;

// KEY=value of os-release, with the quotes taken off (enough for the real file).
std::map<std::string, std::string> OsRelease() {
    std::map<std::string, std::string> values;
    std::string text = ReadFile("/etc/os-release");
    if (text.empty()) {
        text = ReadFile("/usr/lib/os-release");
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        // The test for '=' comes first, so line[0] is looked at only in a line that is not empty.
        // Blank lines, comments and lines without a value are dropped.
        if (equals == std::string::npos || line[0] == '#') {
            continue;
        }
        std::string value = line.substr(equals + 1);
        // Only the opening quote is looked at; the last character is taken to be its partner.
        // "Debian" in quotes has 8 characters, and substr(1, 6) leaves the 6 of the name.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// Compares the counts with sysconf and with the topology files, then checks that the processor
// record agrees with the single getters.
TEST(SystemInfoTest, CountsMatchTheSystem) {
    EXPECT_EQ(GetLogicalProcessorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));

    // Cores and packages as /sys lists them for the processors online.
    std::set<std::pair<std::string, std::string>> cores;
    // Core ids may repeat from one package to the next, so a core is identified by the pair:
    // packages 0 and 1 with cores 0 to 3 each make 8 entries in `cores`, where the ids alone would
    // make 4.
    std::set<std::string> packages;
    const std::string base = "/sys/devices/system/cpu/";
    // Goes on past gaps in the numbering instead of stopping at the first missing processor, since
    // one that is offline may have no topology files while later ones do.
    for (long cpu = 0; cpu < 4096; ++cpu) {
        std::string topology = base + "cpu" + std::to_string(cpu) + "/topology/";
        std::string package = ReadFile(topology + "physical_package_id");
        std::string core = ReadFile(topology + "core_id");
        if (package.empty() || core.empty()) {
            continue;
        }
        cores.emplace(package, core);
        packages.insert(package);
    }
    // Without topology files there is nothing to count, so the documented fallbacks are expected.
    if (cores.empty()) {
        EXPECT_EQ(GetPhysicalCoreCount(), GetLogicalProcessorCount());
        EXPECT_EQ(GetPackageCount(), 1u);
    } else {
        EXPECT_EQ(GetPhysicalCoreCount(), cores.size());
        EXPECT_EQ(GetPackageCount(), packages.size());
    }
    EXPECT_GE(GetLogicalProcessorCount(), GetPhysicalCoreCount());

    CpuInfo info{};
    ASSERT_TRUE(GetCpuInfo(&info));
    EXPECT_EQ(info.logicalProcessorCount, GetLogicalProcessorCount());
    EXPECT_EQ(info.physicalCoreCount, GetPhysicalCoreCount());
    EXPECT_EQ(info.packageCount, GetPackageCount());
    EXPECT_EQ(info.features, static_cast<uint32_t>(GetCpuFeatures()));
    // The stepping is the low four bits of the signature: 0x906ea would give 0xa, which is 10.
    // When both are unknown, 0 equals 0.
    EXPECT_EQ(info.stepping, info.signature & 0xf);
    EXPECT_TRUE(GetCpuInfo(nullptr));
}

TEST(SystemInfoTest, FeatureBitsMatchTheProcessorFlags) {
    std::string flags;
    std::istringstream lines(ReadFile("/proc/cpuinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("flags", 0) == 0) {
            // The blanks at both ends let every flag, the first and last included, be searched for
            // as a whole word. Only the first processor's line is used.
            flags = " " + line.substr(line.find(':') + 1) + " ";
            break;
        }
    }
    if (flags.empty()) {
        GTEST_SKIP() << "no processor flags here";
    }
    struct Case {
        int32_t bit;
        const char* flag;  // null: no named value, so always clear
    };
    // Linux lists SSE3 under the name "pni", so searching for "sse3" would not find it.
    const Case cases[] = {
        {kCpuFeatureMmx, "mmx"},  {kCpuFeatureSse, "sse"},    {kCpuFeatureSse2, "sse2"},
        {kCpuFeatureSse3, "pni"}, {kCpuFeatureSse4, nullptr}, {kCpuFeatureAltivec, nullptr},
    };
    int32_t features = GetCpuFeatures();
    // -1 is the value held before the first read and must not reach a caller.
    EXPECT_NE(features, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        // The surrounding blanks keep "sse" from matching inside "sse2" or "ssse3".
        bool expected = c.flag && flags.find(std::string(" ") + c.flag + " ") != std::string::npos;
        EXPECT_EQ((features & c.bit) != 0, expected);
    }
}

TEST(SystemInfoTest, OsVersionMatchesOsReleaseAndUname) {
    auto release = OsRelease();
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    OsVersion version;
    // Filled with a pattern so that a field GetOsVersion fails to write shows up as 0x5a bytes
    // instead of passing as 0.
    std::memset(&version, 0x5a, sizeof version);
    GetOsVersion(&version);

    int expected[3] = {0, 0, 0};
    // Parts missing from the text stay 0: "12" gives 12.0.0 and "22.04" gives 22.4.0. Without a
    // usable VERSION_ID not even one number is read, and the kernel release is expected instead.
    if (std::sscanf(release["VERSION_ID"].c_str(), "%d.%d.%d", &expected[0], &expected[1],
                    &expected[2]) < 1) {
        std::sscanf(names.release, "%d.%d.%d", &expected[0], &expected[1], &expected[2]);
    }
    EXPECT_EQ(version.major, expected[0]);
    EXPECT_EQ(version.minor, expected[1]);
    EXPECT_EQ(version.bugFix, expected[2]);
    EXPECT_EQ(version.reserved0, 0);
    EXPECT_EQ(version.reserved1, 0);
    // Both texts are expected one short of their capacities, 31 of 32 and 127 of 128, because the
    // terminator takes the last place.
    EXPECT_EQ(std::string(version.buildVersion), std::string(names.release).substr(0, 31));
    EXPECT_EQ(std::string(version.productName), release["NAME"].substr(0, 127));
    EXPECT_EQ(version.flag, 1);  // selector 0 does not answer
    GetOsVersion(nullptr);
}

// Uses the platform layer's query counter: it has to move during the first round and stand still
// during the second.
TEST(SystemInfoTest, EverythingIsReadOnceAndKept) {
    ExpectInFreshProcess([] {
        uint64_t start = Platform::SysInfo::GetQueryCountForTesting();
        CpuInfo first{};
        OsVersion firstVersion{};
        GetCpuInfo(&first);
        GetOsVersion(&firstVersion);
        uint64_t afterFirst = Platform::SysInfo::GetQueryCountForTesting();
        // Without this check a counter that never moves would let the test pass with nothing
        // proved.
        if (afterFirst == start) {
            return std::string("nothing was read");
        }
        CpuInfo second{};
        OsVersion secondVersion{};
        GetCpuInfo(&second);
        GetOsVersion(&secondVersion);
        // These were not called in the first round. They must be free of queries all the same,
        // because GetCpuInfo has already filled the counts and the feature bits through them.
        GetLogicalProcessorCount();
        GetPhysicalCoreCount();
        GetPackageCount();
        GetCpuFeatures();
        if (Platform::SysInfo::GetQueryCountForTesting() != afterFirst) {
            return std::string("read again");
        }
        if (std::memcmp(&first, &second, sizeof first) != 0 ||
            std::memcmp(&firstVersion, &secondVersion, sizeof firstVersion) != 0) {
            return std::string("values changed");
        }
        return std::string();
    });
}

TEST(FakeSystemTest, MissingTopologyFallsBackToOnePackageAndTheLogicalCount) {
    ExpectInFreshProcess([] {
        FakeRoot root;
        // Two processors with no package or core ids, and no /sys files beside them, so there is
        // no topology to count from.
        root.Write("/proc/cpuinfo", "processor : 0\nflags : fpu\n\nprocessor : 1\nflags : fpu\n");
        root.Use();
        // The expected count comes from sysconf, not from the two processors in the fake file, so
        // the test holds on a machine of any size.
        uint32_t logical = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
        if (GetPackageCount() != 1) {
            return std::string("packages not 1");
        }
        if (GetPhysicalCoreCount() != logical) {
            return std::string("cores not the logical count");
        }
        CpuInfo info{};
        GetCpuInfo(&info);
        if (info.packageCount != 1 || info.physicalCoreCount != logical) {
            return std::string("record differs");
        }
        return std::string();
    });
}

TEST(FakeSystemTest, TextsAreCutToTheirFields) {
    ExpectInFreshProcess([] {
        // 200 characters are well over the 127 that fit in productName. The version on the next
        // line of the file must still be read in full after the long name.
        std::string longName(200, 'N');
        FakeRoot root;
        root.Write("/etc/os-release", "NAME=\"" + longName + "\"\nVERSION_ID=\"3.14.15\"\n");
        root.Use();
        OsVersion version{};
        GetOsVersion(&version);
        if (std::string(version.productName) != longName.substr(0, 127)) {
            return "product name: " + std::string(version.productName);
        }
        if (version.major != 3 || version.minor != 14 || version.bugFix != 15) {
            return std::string("version numbers");
        }
        return std::string();
    });
}

// The root is switched on without any file in it. The name must then be empty, and the major
// number must come from the kernel release, which uname reports regardless of the root.
TEST(FakeSystemTest, NoOsReleaseLeavesTheNameEmpty) {
    ExpectInFreshProcess([] {
        FakeRoot root;
        root.Use();
        OsVersion version;
        std::memset(&version, 0x5a, sizeof version);
        GetOsVersion(&version);
        if (version.productName[0] != '\0') {
            return std::string("name not empty");
        }
        utsname names{};
        uname(&names);
        int major = 0;
        std::sscanf(names.release, "%d", &major);
        if (version.major != major) {
            return std::string("not the kernel's version");
        }
        return std::string();
    });
}

TEST(SystemInfoTest, TextBuffersAreCutTerminatedAndPadded) {
    struct Case {
        const char* name;
        std::function<void(char*, uint32_t)> get;
        std::string full;  // the whole text ("" when the machine has none)
    };
    char vendor[64];
    GetCpuVendor(vendor, sizeof vendor);
    // The system vendor is a fixed text of 20 characters, so the cuts below are known on any
    // machine; the processor's own vendor text is read beforehand into a larger buffer and serves
    // as its own reference.
    const Case cases[] = {
        {"system vendor", GetSystemVendor, "Apple Computer, Inc."},
        {"cpu vendor", GetCpuVendor, vendor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Length 1 leaves room for the terminator only, 5 gives "Appl", 21 fits the 20 characters
        // exactly, and 64 leaves a tail to be padded.
        for (uint32_t length : {1u, 5u, 21u, 64u}) {
            SCOPED_TRACE(length);
            // Larger than the longest length tried, so buffer[length] below is still inside the
            // array and can act as the guard byte.
            char buffer[80];
            std::memset(buffer, 'x', sizeof buffer);
            c.get(buffer, length);
            std::string expected = c.full.substr(0, length - 1);
            EXPECT_EQ(std::string(buffer), expected);
            for (uint32_t i = static_cast<uint32_t>(expected.size()); i < length; ++i) {
                EXPECT_EQ(buffer[i], '\0') << i;
            }
            EXPECT_EQ(buffer[length], 'x');  // nothing past the buffer
        }
        char untouched[4] = {'x', 'x', 'x', 'x'};
        c.get(untouched, 0);
        EXPECT_EQ(untouched[0], 'x');
        // Passes if it returns at all: a null buffer must not be written to, even with a length
        // above 0.
        c.get(nullptr, 10);
    }
}

TEST(SystemInfoTest, FrequencyAndModelAreSaneWhenKnown) {
    uint64_t hertz = GetCpuFrequency();
    // 0 means unknown and is let through. Otherwise the value must lie between 100 MHz and 20 GHz,
    // which would catch a figure given in kHz or MHz by mistake.
    if (hertz != 0) {
        EXPECT_GT(hertz, 100000000u);
        EXPECT_LT(hertz, 20000000000u);
    }
    char model[128];
    std::memset(model, 'x', sizeof model);
    GetHardwareModel(model, sizeof model);
    std::string dmi = ReadFile("/sys/class/dmi/id/product_name");
    // The file ends in a newline, which is not part of the model text. Where the file is missing,
    // both sides are expected to be empty.
    while (!dmi.empty() && (dmi.back() == '\n' || dmi.back() == ' ')) {
        dmi.pop_back();
    }
    EXPECT_EQ(std::string(model), dmi.substr(0, 127));
    char brand[128];
    GetCpuBrand(brand, sizeof brand);
    // The brand has no reference to compare with, so this only checks that the text ends inside
    // the buffer.
    EXPECT_LT(std::strlen(brand), sizeof brand);
}

}  // namespace
}  // namespace Corvalen::System
