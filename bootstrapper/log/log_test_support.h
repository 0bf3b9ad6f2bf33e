// Shared helpers of the logger's tests: a private temporary folder, a sink that keeps what it
// gets, and a reset of the process-wide logger state between tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/log/log.h"

namespace ostv::log::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostv-log-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Keeps every entry and its formatted line. Lives until the registry deletes it (or the test
// removes it); read it only while no record is being dispatched.
class CaptureSink : public Sink {
public:
    // `deleted`, when given, is set when the sink is destroyed.
    explicit CaptureSink(bool* deleted = nullptr) : deleted_(deleted) {}
    ~CaptureSink() override {
        if (deleted_) *deleted_ = true;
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
