#include "bootstrapper/settings/settings.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/bundle_resources.h"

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

// Builds the document from the parser's events, in time linear in the text, with the JSON
// library's own meaning: a member name given twice keeps its first place and takes the later
// value. The members of an open object are gathered in a list of their own and moved into the
// object once it closes: the ordered object's insert looks every name up linearly, and its list
// of const-named pairs copies every value whenever it grows. Names of objects from kIndexFrom
// members on are found through a hash table. Nesting deeper than kMaxSettingsDepth stops the
// parse, so ParseSettings, which recurses once per level of game maps (two levels of nesting),
// never goes deeper than half of it.
class DocumentBuilder {
public:
    explicit DocumentBuilder(Json& root) : root_(root) {}

    bool null() { return Put(Json(nullptr)); }
    bool boolean(bool flag) { return Put(Json(flag)); }
    bool number_integer(Json::number_integer_t number) { return Put(Json(number)); }
    bool number_unsigned(Json::number_unsigned_t number) { return Put(Json(number)); }
    bool number_float(Json::number_float_t number, const Json::string_t&) {
        return Put(Json(number));
    }
    bool string(Json::string_t& text) { return Put(Json(std::move(text))); }
    bool binary(Json::binary_t& bytes) { return Put(Json::binary(std::move(bytes))); }
    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& name) {
        Level& level = *levels_[open_ - 1];
        if (level.members.size() >= UINT32_MAX - 1)
            return false;  // beyond what the name table counts (some 20 GB of text)
        level.slot = level.Member(std::move(name));
        return true;
    }

    // Any syntax error fails the parse; nothing is thrown.
    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error&) {
        return false;
    }

private:
    static constexpr size_t kIndexFrom = 16;

    // The open object or array at one depth; kept for reuse by later containers at that depth.
    struct Level {
        // The value of the member `name`: an earlier one of that name, or a new last member.
        // From kIndexFrom members on, names are found through an open-addressing table: a slot
        // holds a name's 32-bit hash above its position in `members` plus one (0 = free).
        Json* Member(std::string&& name) {
            if (members.size() < kIndexFrom) {
                for (auto& member : members)
                    if (member.first == name)
                        return &member.second;
            } else {
                if (slots.empty()) {
                    slots.assign(4 * kIndexFrom, 0);
                    for (size_t i = 0; i < members.size(); ++i)
                        Insert(Hash(members[i].first), i);
                } else if (2 * (members.size() + 1) > slots.size()) {
                    Grow();
                }
                const uint64_t hash = Hash(name);
                const size_t mask = slots.size() - 1;
                size_t at = static_cast<size_t>(hash) & mask;
                for (; slots[at] != 0; at = (at + 1) & mask) {
                    auto& member = members[static_cast<uint32_t>(slots[at]) - 1];
                    if ((slots[at] >> 32) == hash && member.first == name)
                        return &member.second;
                }
                slots[at] = hash << 32 | (members.size() + 1);
            }
            members.emplace_back(std::move(name), Json());
            return &members.back().second;
        }

        // Empties the level for the next container at its depth. A table that was used is
        // freed, so that no later small object pays for clearing the largest one's.
        void Reset() {
            members.clear();
            slot = nullptr;
            if (!slots.empty())
                std::vector<uint64_t>().swap(slots);
        }

        Json* container = nullptr;  // in its parent, or the root; not owned
        Json* slot = nullptr;       // the member whose value comes next
        // The members of an open object, and their name table: a power of two in size, at
        // most half of it taken.
        std::vector<std::pair<std::string, Json>> members;
        std::vector<uint64_t> slots;

    private:
        static uint64_t Hash(const std::string& name) {
            return static_cast<uint32_t>(std::hash<std::string>()(name));
        }

        void Insert(uint64_t hash, size_t position) {
            const size_t mask = slots.size() - 1;
            size_t at = static_cast<size_t>(hash) & mask;
            while (slots[at] != 0)
                at = (at + 1) & mask;
            slots[at] = hash << 32 | (position + 1);
        }

        void Grow() {
            std::vector<uint64_t> old(2 * slots.size(), 0);
            old.swap(slots);
            for (const uint64_t slot : old)
                if (slot != 0)
                    Insert(slot >> 32, static_cast<uint32_t>(slot) - 1);
        }
    };

    bool Put(Json&& value) {
        Place(std::move(value));
        return true;
    }

    bool Open(Json::value_t kind) {
        if (open_ == static_cast<size_t>(kMaxSettingsDepth))
            return false;
        Json* container = Place(Json(kind));
        if (levels_.size() == open_)
            levels_.push_back(std::make_unique<Level>());
        levels_[open_]->container = container;
        ++open_;
        return true;
    }

    bool Close() {
        Level& level = *levels_[--open_];
        if (level.container->is_object()) {
            auto& object = level.container->get_ref<Json::object_t&>();
            object.reserve(level.members.size());
            for (auto& [name, value] : level.members)
                object.emplace_back(std::move(name), std::move(value));
        }
        level.Reset();
        return true;
    }

    // Puts a value where the document expects the next one; returns where it now is.
    Json* Place(Json&& value) {
        if (open_ == 0) {
            root_ = std::move(value);
            return &root_;
        }
        Level& level = *levels_[open_ - 1];
        if (level.container->is_array()) {
            auto& array = level.container->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *level.slot = std::move(value);
        return level.slot;
    }

    Json& root_;                                  // not owned
    std::vector<std::unique_ptr<Level>> levels_;  // [0, open_) are the open containers
    size_t open_ = 0;
};

// The document the text holds; false for a syntax error or nesting beyond kMaxSettingsDepth.
bool ReadDocument(const std::string& text, Json& document) {
    DocumentBuilder builder(document);
    return Json::sax_parse(text, &builder);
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
