// The working directory changed for the length of a test and put back afterwards.
//
// Not thread-safe: the working directory is process-wide, so tests that use this must not run
// other threads that resolve relative paths at the same time.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace ostv::testing {

class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path) {
        changed_ = ::getcwd(previous_, sizeof previous_) != nullptr && ::chdir(path.c_str()) == 0;
    }
    ~ScopedWorkingDirectory() {
        if (changed_ && ::chdir(previous_) != 0)
            ADD_FAILURE() << "cannot return to " << previous_;
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    // Whether the directory was changed (and will be put back).
    bool changed() const { return changed_; }

private:
    char previous_[4096] = {};
    bool changed_ = false;
};

}  // namespace ostv::testing
