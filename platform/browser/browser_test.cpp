// The browser seams: an installed opener receives the address; the log variable collects
// addresses as lines; an empty address goes nowhere. xdg-open itself is never started here.
#include "platform/browser/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Corvalen::URL {
namespace {

TEST(BrowserTest, InstalledOpenerReceivesTheAddressAndAnEmptyOneGoesNowhere) {
    std::vector<std::string> opened;
    SetBrowserOpenerForTesting([&](const std::string& url) { opened.push_back(url); });
    EXPECT_TRUE(OpenInBrowser("https://127.0.0.1/App/enUS/setup/app"));
    EXPECT_FALSE(OpenInBrowser(""));
    SetBrowserOpenerForTesting(nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://127.0.0.1/App/enUS/setup/app"}));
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
