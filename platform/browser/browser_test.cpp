// The browser seams: an installed opener receives the address; the log variable collects
// addresses as lines; an empty address goes nowhere. xdg-open itself is never started here.
#include "platform/browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Corvalen::URL {
namespace {

// The opener runs on its own: the test waits, bounded, for the file its run leaves.
bool AppearsWithin(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ostv::testing::Exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(BrowserTest, InstalledOpenerReceivesTheAddressAndAnEmptyOneGoesNowhere) {
    std::vector<std::string> opened;
    SetBrowserOpenerForTesting([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_TRUE(OpenInBrowser("https://127.0.0.1/App/enUS/setup/app"));
    std::string failure;
    EXPECT_FALSE(OpenInBrowser("", &failure));
    EXPECT_EQ(failure, "the address is empty");
    SetBrowserOpenerForTesting(nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://127.0.0.1/App/enUS/setup/app"}));
}

// The opener program itself: started with the address as its one argument, or, when it cannot
// be started, a failure that says which program and why.
TEST(BrowserTest, OpenerProgramGetsTheAddressOrItsFailureIsReported) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string record = folder / "argument.txt";
    const std::string opener = folder / "opener.sh";
    ASSERT_TRUE(ostv::testing::WriteFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record +
                                                     ".part' && mv '" + record + ".part' '" +
                                                     record + "'\n"));
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    const std::string notExecutable = folder / "plain.txt";
    ASSERT_TRUE(ostv::testing::WriteFile(notExecutable, "not a program"));
    const struct {
        const char* name;
        std::string program;
        bool opened;
        std::string failure;
    } cases[] = {
        {"an opener that runs", opener, true, ""},
        {"no opener installed", folder / "missing", false,
         "the opener " + (folder / "missing") + " cannot be started: No such file or directory"},
        {"an opener that cannot be run", notExecutable, false,
         "the opener " + notExecutable + " cannot be started: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetOpenerProgramForTesting(c.program);
        std::string failure;
        const std::string address = "https://127.0.0.1/App/enUS/setup/app?a=1&b=$(two words)";
        EXPECT_EQ(OpenInBrowser(address, &failure), c.opened);
        EXPECT_EQ(failure, c.failure);
        if (c.opened) {
            ASSERT_TRUE(AppearsWithin(record, std::chrono::seconds(10)));
            EXPECT_EQ(ostv::testing::ReadFile(record), address) << "one argument, no shell";
        }
    }
    SetOpenerProgramForTesting(std::string());
}

TEST(BrowserTest, LogVariableCollectsEachAddressAsALine) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string log = folder / "opened.txt";
    ostv::testing::ScopedEnv variable(kBrowserLogVariable, log.c_str());
    EXPECT_TRUE(OpenInBrowser("https://a.example/1"));
    EXPECT_TRUE(OpenInBrowser("https://a.example/2 with blank"));
    EXPECT_EQ(ostv::testing::ReadFile(log),
              "https://a.example/1\nhttps://a.example/2 with blank\n");
}

}  // namespace
}  // namespace Corvalen::URL
