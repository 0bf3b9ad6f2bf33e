/*
 * Forwards each string function to the registered table, or gives a fixed built-in answer when
 * none is registered. The only shared state is one atomic pointer, which SetStringTable replaces
 * and the other functions read.
 */
#include "bootstrapper/window/localized_strings.h"

#include <atomic>

#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {
namespace {

// Atomic so that any thread can read the pointer; this does not keep the table alive during a
// call.
std::atomic<StringTable*> g_table{nullptr};  // not owned

}  // namespace

void SetStringTable(StringTable* table) {
    g_table.store(table);
}

std::string GetCurrentLanguage() {
    // Loaded once into a local, so the null check and the call use the same pointer even if the
    // registration changes in between.
    StringTable* table = g_table.load();
    return table != nullptr ? table->GetCurrentLanguage() : std::string(kDefaultLanguageCode);
}

void SetCurrentLanguage(const std::string& locale) {
    if (StringTable* table = g_table.load())
        table->SetCurrentLanguage(locale);
}

std::string GetLanguageCode(const std::string& locale) {
    StringTable* table = g_table.load();
    return table != nullptr ? table->GetLanguageCode(locale) : std::string(kDefaultLanguageCode);
}

std::string GetLanguageRegion(const std::string& locale) {
    StringTable* table = g_table.load();
    return table != nullptr ? table->GetLanguageRegion(locale) : std::string();
}

std::string GetLocalizedString(const std::string& id) {
    StringTable* table = g_table.load();
    return table != nullptr ? table->GetLocalizedString(id) : "{" + id + "}";
}

bool FormatPlaceholders(std::string& text, const std::map<std::string, std::string>& values) {
    if (StringTable* table = g_table.load())
        return table->FormatPlaceholders(text, values);
    // The result of filling is not passed on; this path reports true even when nothing was
    // replaced.
    FillPlaceholders(text, values);
    return true;
}

}  // namespace Bootstrapper
