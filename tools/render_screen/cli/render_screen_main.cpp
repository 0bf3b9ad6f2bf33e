// render-screen: writes screens of the setup window to PNG files, without a display.
//
//   render-screen --bundle <X.app> --screen <name> [--language <code>] --output <file.png>
//   render-screen --bundle <X.app> --all --output-dir <folder>
//
// With --all every screen is written in every language (RenderScreen::LanguagesToRender) as
// "<folder>/<screen>-<language>.png". Exits 0 when every file was written; 1 with a message on
// stderr otherwise.
#include <stdlib.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "tools/render_screen/render_screen.h"

namespace {

int Usage() {
    std::cerr << "usage: render-screen --bundle <X.app> --screen <name> [--language <code>]"
                 " --output <file.png>\n"
                 "       render-screen --bundle <X.app> --all --output-dir <folder>\n";
    return 1;
}

bool Render(const std::string& screenName, const std::string& language, const std::string& path) {
    RenderScreen::SelectLanguage(language);
    std::string error;
    std::unique_ptr<ui::Screen> screen = RenderScreen::LoadShownScreen(screenName, &error);
    if (!screen || !RenderScreen::RenderToPng(*screen, path, &error)) {
        std::cerr << "render-screen: " << error << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bundle, screen, language = "enUS", output, outputDir;
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--all") {
            all = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (option == "--bundle")
            bundle = value;
        else if (option == "--screen")
            screen = value;
        else if (option == "--language")
            language = value;
        else if (option == "--output")
            output = value;
        else if (option == "--output-dir")
            outputDir = value;
        else
            return Usage();
    }
    if (bundle.empty() || bundle.front() != '/' ||
        (all ? outputDir.empty() : screen.empty() || output.empty()))
        return Usage();
    ::setenv(Platform::Bundle::kMainBundleVariable, bundle.c_str(), 1);

    RenderScreen::InstallResolvers();
    if (!all)
        return Render(screen, language, output) ? 0 : 1;
    bool ok = true;
    for (const std::string& code : RenderScreen::LanguagesToRender()) {
        for (const std::string& name : RenderScreen::ScreenNames())
            ok = Render(name, code, outputDir + "/" + name + "-" + code + ".png") && ok;
    }
    return ok ? 0 : 1;
}
