// Tests' stand-in for the engine's side of the user's answers: records each call as a line
// ("SetCreateShortcut 1", "ConfirmInstall", ...), and answers the free space it is given.
//
// Threads: the test's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/controller_services.h"

namespace Bootstrapper::testing {

class RecordingAnswers : public EngineAnswers {
public:
    void OnLanguageSelected() override { calls.push_back("OnLanguageSelected"); }
    void SetSelectedListItem(const std::string& value) override {
        calls.push_back("SetSelectedListItem " + value);
    }
    void SetShortcutChecked(bool checked) override {
        calls.push_back(std::string("SetShortcutChecked ") + (checked ? "1" : "0"));
    }
    void SetCreateShortcut(bool create) override {
        calls.push_back(std::string("SetCreateShortcut ") + (create ? "1" : "0"));
    }
    void SetInstallLocation(const std::string& path) override {
        calls.push_back("SetInstallLocation " + path);
    }
    void ConfirmInstall() override { calls.push_back("ConfirmInstall"); }
    void ConfirmUpdate() override { calls.push_back("ConfirmUpdate"); }
    void SetLaunchRequested(bool requested) override {
        calls.push_back(std::string("SetLaunchRequested ") + (requested ? "1" : "0"));
    }
    void RequestRepair() override { calls.push_back("RequestRepair"); }
    int64_t GetAvailableDiskSpace(const std::string& path) override {
        calls.push_back("GetAvailableDiskSpace " + path);
        return availableSpace;
    }

    std::vector<std::string> calls;
    int64_t availableSpace = 0;
};

}  // namespace Bootstrapper::testing
