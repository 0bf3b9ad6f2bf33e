// Reads that fail write the repair log, "Logs/repair-on-demand.log" below the log's folder (the
// application's): a test program that includes this header once writes it into a temporary
// folder of its own instead, so the log neither grows in the build folder run after run nor
// mixes the lines of programs running side by side.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/log/log.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex::testing {

class RepairLogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<ostv::testing::TempFolder>("ostv-logs");
        Log::SetApplicationFolderForTesting(true, (folder_->path() + "/").c_str());
    }
    void TearDown() override {
        Log::CloseAllFiles(0);
        Log::SetApplicationFolderForTesting(false, nullptr);
        folder_.reset();
    }

private:
    std::unique_ptr<ostv::testing::TempFolder> folder_;
};

inline const bool g_repairLogFolder =
    (::testing::AddGlobalTestEnvironment(new RepairLogFolder), true);

}  // namespace Corvalen::Kovex::testing
