// The fixture of the log's tests: a fresh log for each test with fake clocks, a fixed machine
// name and channel 0's folder in a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/log/log.h"
#include "core/time/time.h"
#include "platform/machine_name/machine_name.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Log::Testing {

// 2016-03-04 09:04:07.2500 UTC.
inline Time::Timestamp StartTime() {
    Time::CalendarTime c{};
    c.year = 2016;
    c.month = 3;
    c.day = 4;
    c.hour = 9;
    c.minute = 4;
    c.second = 7;
    c.nanoseconds = 250000000;
    return Time::FromCalendar(c);
}

inline std::atomic<Time::Timestamp> g_fakeWall{0};
inline std::atomic<uint32_t> g_fakeMs{0};

inline Time::Timestamp FakeWall() {
    return g_fakeWall.load();
}
inline uint32_t FakeMs() {
    return g_fakeMs.load();
}

// Moves both fake clocks on by `ms` milliseconds.
inline void Advance(uint32_t ms) {
    g_fakeWall += static_cast<Time::Timestamp>(ms) * 1000000;
    g_fakeMs += ms;
}

inline constexpr const char kMachine[] = "test-host";
inline const std::string kRule = "#" + std::string(59, '-');

inline std::string Banner(const std::string& started, const std::string& machine = kMachine) {
    return "\n" + kRule + "\n# System started at " + started + "\n# system: " + machine + "\n" +
           kRule + "\n";
}
inline std::string DayHeader(const std::string& date, const std::string& machine = kMachine) {
    return "\n" + kRule + "\n# " + date + "\n# system: " + machine + "\n" + kRule + "\n";
}
inline const std::string kStartBanner = Banner("2016-03-04 09:04:07.2500");

using ostv::testing::Exists;
using ostv::testing::Permissions;
using ostv::testing::ReadFile;

// One whole write the way the archive engine makes it.
inline void Write(int32_t channel, const char* name, const char* text) {
    if (Lock(channel)) {
        if (IsChannelEnabled(channel))
            Print(channel, name, "%s", text);
        Unlock();
    }
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTesting();
        g_fakeWall = StartTime();
        g_fakeMs = 100000;
        SetClocksForTesting(&FakeWall, &FakeMs);
        Platform::MachineName::SetMachineNameForTesting(true, kMachine);
        ASSERT_TRUE(folder_.ok());
        dir_ = folder_.path();
        SetApplicationFolderForTesting(true, (dir_ + "/").c_str());
    }

    void TearDown() override {
        ResetForTesting();
        SetCallback(nullptr);
        SetHousekeepingObserverForTesting(nullptr, nullptr);
        SetClocksForTesting(nullptr, nullptr);
        SetApplicationFolderForTesting(false, nullptr);
        Platform::MachineName::SetMachineNameForTesting(false, nullptr);
    }

    // `name` inside the test's folder.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Removed (after TearDown's resets) when the fixture goes.
    ostv::testing::TempFolder folder_{"core_log_test"};
    std::string dir_;
};

}  // namespace Corvalen::Log::Testing
