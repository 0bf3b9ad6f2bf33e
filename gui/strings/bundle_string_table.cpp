#include "gui/strings/bundle_string_table.h"

#include <iostream>

#include "gui/resources/bundle_resources.h"

namespace Bootstrapper {

LocalizedStringTable& BundleStringTable() {
    // Never destroyed: the engine's thread and late log lines may ask it until the very end.
    static LocalizedStringTable* table = [] {
        const std::vector<uint8_t>* bytes = ReadStringsResource();
        return bytes != nullptr ? new LocalizedStringTable(bytes->data(), bytes->size())
                                : new LocalizedStringTable(nullptr, 0);
    }();
    return *table;
}

LocalizedStringTable& LoadBundleStringTable() {
    LocalizedStringTable& table = BundleStringTable();
    SetStringTable(&table);
    if (!table.IsLoaded()) {
        // Standard error: the run's log does not exist yet at this point.
        std::cerr << "The string table Strings.bin could not be loaded (" << table.GetLoadError()
                  << "); texts show their string ids" << std::endl;
    }
    return table;
}

std::string GetPreferredLanguage() {
    return BundleStringTable().GetPreferredLanguage();
}

std::vector<std::string> GetAvailableLanguages() {
    return BundleStringTable().GetAvailableLanguages();
}

std::map<std::string, std::string> GetLanguageNames() {
    return BundleStringTable().GetLanguageNames();
}

std::string GetLanguageFont(const std::string& code) {
    return BundleStringTable().GetLanguageFont(code);
}

std::string FormatSize(int64_t bytes, bool dashForZero) {
    return BundleStringTable().FormatSize(bytes, dashForZero);
}

}  // namespace Bootstrapper
