/*
 * Answers each question from the record that Settings::Instance returns, and keeps the one reader
 * object behind a mutex. The mutex guards only the pointer. The getters take no lock here and go
 * to Settings::Instance anew on each call.
 */
#include "bootstrapper/settings/settings_reader.h"

#include <mutex>

#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {
namespace {

std::mutex g_readerMutex;
SettingsReader* g_reader = nullptr;  // owned; guarded by g_readerMutex

}  // namespace

SettingsReader* SettingsReader::Instance() {
    std::lock_guard<std::mutex> hold(g_readerMutex);
    if (g_reader == nullptr)
        g_reader = new SettingsReader();
    return g_reader;
}

void SettingsReader::ReleaseInstance() {
    std::lock_guard<std::mutex> hold(g_readerMutex);
    // Deleting null is harmless; clearing the pointer afterwards lets Instance make a new reader
    // instead of returning a deleted one.
    delete g_reader;
    g_reader = nullptr;
}

std::string SettingsReader::GetProductUid() const {
    return Settings::Instance().ProductUid;
}

std::string SettingsReader::GetSetupProductCode() const {
    return Settings::Instance().SetupProductCode;
}

std::string SettingsReader::GetSetupAppName() const {
    return Settings::Instance().BaseSetupName + ".app";
}

bool SettingsReader::HasLocaleSpecificUid() const {
    return Settings::Instance().HasLocaleSpecificUid;
}

bool SettingsReader::IsCalyxorTool() const {
    return Settings::Instance().IsCalyxorTool;
}

bool SettingsReader::IsInterstitialEnabled() const {
    return Settings::Instance().hasInterstitial;
}

bool SettingsReader::GetResourceName(const std::string& key, std::string& out) const {
    const auto& map = Settings::Instance().resource_map;
    if (map.empty())
        return false;
    const auto found = map.find(key);
    if (found == map.end())
        return false;
    out = found->second;
    return true;
}

bool SettingsReader::GetResourceName(std::string& key) const {
    // The lookup fills a separate string and `key` is assigned only on a hit: "logo" may become
    // "logo_osv", while an unknown key stays as it is.
    std::string name;
    if (!GetResourceName(key, name))
        return false;
    key = name;
    return true;
}

}  // namespace Bootstrapper
