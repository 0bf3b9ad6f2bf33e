// libFuzzer target: a string table from arbitrary bytes, then every lookup the program makes of
// it. Loading must refuse what it cannot read; whatever it accepts must answer every lookup
// without reading outside the bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/strings/localized_string_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    Bootstrapper::LocalizedStringTable::SystemHooks hooks;
    hooks.preferredLocalization = [](const std::vector<std::string>& names) {
        return names.empty() ? std::string() : names.back();
    };
    hooks.isFontFamilyAvailable = [](const std::string& family) { return family.size() % 2 == 0; };
    Bootstrapper::LocalizedStringTable table(bytes.data(), bytes.size(), hooks);

    std::vector<std::string> codes = table.GetAvailableLanguages();
    codes.push_back("enus");
    codes.push_back("xxXX");
    for (const std::string& code : codes) {
        try {
            table.SetCurrentLanguage(code);
            table.GetLanguageRegion(code);
        } catch (const std::out_of_range&) {
            // A table whose alias names no language answers so; that is its contract.
        }
        table.GetLanguageFont(code);
        for (const char* id : {"Bytes", "Megabytes", "Installing_App", "Filtered_Languages"})
            table.GetString(id);
        table.FormatSize(1500000, false);
        table.FormatLocalized("Install_Space_Requirements", "1 MB", "2 MB");
        table.FormatLocalized("Installing_App", 42);
    }
    table.GetLanguageNames();
    table.GetCurrentLanguage();
    return 0;
}
