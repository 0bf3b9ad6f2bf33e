#include "bootstrapper/settings/settings.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/bundle_resources.h"
#include "core/json/object_reader.h"

namespace Bootstrapper {
namespace {

// Ordered, so that the first entry of a game map is the first in the document.
using Json = nlohmann::ordered_json;

std::atomic<Settings::GameOptionReader> g_gameOptionReader{nullptr};

// Reads the main bundle.
class BundleSettingsSource : public SettingsSource {
public:
    bool ReadSettingsResource(std::string& text) override {
        return ::Bootstrapper::ReadSettingsResource(text);
    }
    bool HasJsonResource(const std::string& name) override {
        return ::Bootstrapper::HasJsonResource(name);
    }
    std::string GetGameOption() override {
        const Settings::GameOptionReader reader = g_gameOptionReader.load();
        return reader != nullptr ? reader() : std::string();
    }
};

BundleSettingsSource g_bundleSource;
std::atomic<SettingsSource*> g_testSource{nullptr};  // not owned

// The record: made on first use and never freed, so that threads still reading it while the
// program ends never see it destroyed.
Settings& Record() {
    static Settings* const record = new Settings();
    return *record;
}

// Every parse holds g_parseMutex; g_initialised is set (with release order) only after a
// successful parse has finished writing the record.
std::mutex g_parseMutex;
std::atomic<bool> g_initialised{false};

// The document the text holds; false for a syntax error, a text that holds no object or nesting
// beyond kMaxSettingsDepth. A member name given twice keeps its first place and takes the later
// value, as the JSON library's own parse does. The depth bound keeps ParseSettings, which
// recurses once per level of game maps (two levels of nesting), within half of it.
bool ReadDocument(const std::string& text, Json& document) {
    Corvalen::Json::ReadOptions options;
    options.maxDepth = kMaxSettingsDepth;
    options.duplicates = Corvalen::Json::DuplicateNames::kTakeLast;
    return Corvalen::Json::ReadObject(text, document, options);
}

ostv::log::LogSource& Log() {
    return ostv::log::MainSource();
}

// A repeated parse must not write a field that other threads may be reading; it would store
// the same value anyway.
template <typename T>
void Store(T& field, const T& value) {
    if (!(field == value))
        field = value;
}

bool GetOptionalSetting(const Json& object, const char* key, std::string& out) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return false;
    Store(out, member->get_ref<const std::string&>());
    return true;
}

void GetRequiredSetting(const Json& object, const char* key, std::string& out, bool& success) {
    if (GetOptionalSetting(object, key, out))
        return;
    OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Missing Setting: " << key;
    success = false;
}

// Stored only when present and a JSON boolean; any other kind is ignored.
void GetOptionalFlag(const Json& object, const char* key, bool& out) {
    const auto member = object.find(key);
    if (member != object.end() && member->is_boolean())
        Store(out, member->get<bool>());
}

// An object of strings, each stored under its name. A value that is not an object, or a member
// that is not a string, throws the JSON library's type error (which fails the parse).
template <typename Map>
void GetStringMap(const Json& object, const char* key, Map& map) {
    const auto member = object.find(key);
    if (member == object.end())
        return;
    const auto& members = member->template get_ref<const Json::object_t&>();
    if constexpr (requires { map.reserve(size_t{}); })
        map.reserve(map.size() + members.size());
    for (const auto& [name, value] : members) {
        const std::string& text = value.template get_ref<const std::string&>();
        const auto existing = map.find(name);
        if (existing == map.end())
            map.emplace(name, text);
        else
            Store(existing->second, text);
    }
}

// Fills `settings` from one settings object; true when the four required texts were found.
// Throws the JSON library's errors for members of the wrong kind.
bool ParseSettings(const Json& object, Settings& settings, SettingsSource& source) {
    // An entry that is not an object is a failed cast, as the top level is.
    const Json::object_t& members = object.get_ref<const Json::object_t&>();
    const auto gameMap = members.find(Settings::kGameMapKey);
    if (gameMap != members.end()) {
        Store(settings.usesGameMap, true);
        const Json::object_t& games = gameMap->second.get_ref<const Json::object_t&>();
        std::string uid = source.GetGameOption();
        if (!uid.empty()) {
            // "<uid>_<language>" chooses the entry of <uid>.
            const size_t underscore = uid.rfind('_');
            if (underscore != std::string::npos)
                uid.erase(underscore);
        } else {
            OSTV_LOG(Log(), ostv::log::LEVEL_ERROR) << "No required UID specified for settings";
            if (games.empty())
                return false;
            uid = games.begin()->first;
        }
        const auto entry = games.find(uid);
        if (entry == games.end())
            return false;
        return ParseSettings(entry->second, settings, source);
    }

    GetOptionalFlag(object, "HasLocaleSpecificUid", settings.HasLocaleSpecificUid);
    GetOptionalFlag(object, "IsCalyxorTool", settings.IsCalyxorTool);
    GetOptionalFlag(object, "IsLauncher", settings.IsLauncher);

    GetOptionalSetting(object, "DefaultLocale", settings.DefaultLocale);
    GetOptionalSetting(object, "DefaultRegion", settings.DefaultRegion);
    GetOptionalSetting(object, "DetermineLocaleType", settings.DetermineLocaleType);

    bool success = true;
    GetRequiredSetting(object, "BaseSetupName", settings.BaseSetupName, success);
    GetRequiredSetting(object, "ProductUid", settings.ProductUid, success);
    GetRequiredSetting(object, "SetupProductCode", settings.SetupProductCode, success);
    GetRequiredSetting(object, "ClientProductCode", settings.ClientProductCode, success);

    GetStringMap(object, "resource_map", settings.resource_map);
    GetStringMap(object, "launch_options", settings.launch_options);

    GetOptionalSetting(object, "PatchHostSuffix", settings.PatchHostSuffix);
    GetOptionalSetting(object, "GeoIpHost", settings.GeoIpHost);
    GetOptionalSetting(object, "RedirectHost", settings.RedirectHost);
    GetOptionalSetting(object, "BiCollectionHost", settings.BiCollectionHost);
    GetOptionalSetting(object, "MpCollectionHost", settings.MpCollectionHost);
    GetOptionalSetting(object, "ArchiveSignatureModulus", settings.ArchiveSignatureModulus);
    GetOptionalSetting(object, "ArchiveSignatureExponent", settings.ArchiveSignatureExponent);

    Store(settings.hasInterstitial, source.HasJsonResource(Settings::kInterstitialLayout));
    return success;
}

SettingsSource& CurrentSource() {
    SettingsSource* source = g_testSource.load();
    return source != nullptr ? *source : g_bundleSource;
}

}  // namespace

const Settings& Settings::Instance() {
    Settings& settings = Record();
    if (g_initialised.load(std::memory_order_acquire))
        return settings;
    std::lock_guard<std::mutex> hold(g_parseMutex);
    if (g_initialised.load(std::memory_order_relaxed))
        return settings;

    OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Initializing settings";
    SettingsSource& source = CurrentSource();
    bool parsed = false;
    try {
        std::string text;  // stays empty when there is no resource
        source.ReadSettingsResource(text);
        Json document;
        parsed = ReadDocument(text, document) && ParseSettings(document, settings, source);
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    if (parsed) {
        g_initialised.store(true, std::memory_order_release);
        OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Successfully initialized settings";
    } else {
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR) << "Failed to parse settings";
    }
    return settings;
}

bool Settings::IsUsable() {
    Instance();
    return g_initialised.load(std::memory_order_acquire);
}

void Settings::SetGameOptionReader(GameOptionReader reader) {
    g_gameOptionReader.store(reader);
}

void Settings::SetSourceForTesting(SettingsSource* source) {
    g_testSource.store(source);
}

void Settings::ResetForTesting() {
    std::lock_guard<std::mutex> hold(g_parseMutex);
    Record() = Settings();
    g_initialised.store(false);
}

}  // namespace Bootstrapper
