// render-screen: writes screens of the setup window to PNG files, without a display.
//
//   render-screen --bundle <X.app> --screen <name> [--language <code>] --output <file.png>
//   render-screen --bundle <X.app> --all --output-dir <folder>
//
// With --all every screen is written in every language (RenderScreen::LanguagesToRender) as
// "<folder>/<screen>-<language>.png". The bundle may be named relative to the working folder,
// and the output folder (--output-dir, or the folder of --output) is made when it is missing.
// Exits 0 when every file was written; 1 with a message on stderr otherwise.
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/file/file_api.h"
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

// `path` as an absolute path (relative ones from the working folder); empty when it has none.
std::string Absolute(const std::string& path) {
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    if (!Corvalen::File::GetAbsolutePath(path.c_str(), buffer.data(),
                                         static_cast<int32_t>(buffer.size()), false))
        return std::string();
    const std::string absolute = buffer.data();
    // A result that filled the buffer may have been cut.
    return absolute.size() + 1 < buffer.size() ? absolute : std::string();
}

// Makes `folder` and the folders above it when missing; false (with a message) when it cannot.
bool MakeFolder(const std::string& folder) {
    if (folder.empty() || Corvalen::File::CreateDirectory(folder.c_str(), true))
        return true;
    std::cerr << "render-screen: cannot make the folder " << folder << "\n";
    return false;
}

// The folder part of a file path ("" for a bare file name).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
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
    if (bundle.empty() || (all ? outputDir.empty() : screen.empty() || output.empty()))
        return Usage();
    const std::string absoluteBundle = Absolute(bundle);
    if (absoluteBundle.empty()) {
        std::cerr << "render-screen: the bundle path " << bundle << " cannot be made absolute\n";
        return 1;
    }
    if (!MakeFolder(all ? outputDir : FolderOf(output)))
        return 1;
    ::setenv(Platform::Bundle::kMainBundleVariable, absoluteBundle.c_str(), 1);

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
