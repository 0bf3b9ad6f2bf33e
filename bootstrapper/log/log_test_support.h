// Shared helpers of the logger's tests: a private temporary folder, a sink that keeps what it
// gets, and a reset of the process-wide logger state between tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/log/log.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace ostv::log::testing {

// A private temporary folder under the system's temporary folder.
class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("ostv-log", ostv::testing::SystemTempRoot()) {}
};

using ostv::testing::ReadFile;
using ostv::testing::WriteFile;

// Keeps every entry and its formatted line. Lives until the registry deletes it (or the test
// removes it); read it only while no record is being dispatched.
class CaptureSink : public Sink {
public:
    // `deleted`, when given, is set when the sink is destroyed.
    explicit CaptureSink(bool* deleted = nullptr) : deleted_(deleted) {}
    ~CaptureSink() override {
        if (deleted_)
            *deleted_ = true;
    }

    void WriteEntry(const Entry& entry) override {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_.push_back(entry);
        std::ostringstream line;
        FormatLogLine(line, entry);
        lines_.push_back(line.str());
    }
    void Start() override { ++starts_; }
    void Stop() override { ++stops_; }

    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    int Starts() const { return starts_; }
    int Stops() const { return stops_; }

private:
    bool* deleted_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> lines_;
    int starts_ = 0;
    int stops_ = 0;
};

// Empties the registry and restores every seam, so each test starts from a fresh logger.
inline void ResetLogging() {
    MarkLoggingInitialised();
    ShutdownLogging();
    DiscardEarlyEntries();
    FreeThreadLoggingState();
    SetLevelSettingsForTesting(nullptr);
    SetLogFileClockForTesting(nullptr);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLogging(); }
    void TearDown() override { ResetLogging(); }
};

}  // namespace ostv::log::testing
