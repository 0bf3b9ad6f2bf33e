// Settings: the record parsed from the main bundle's settings resource ("Settings" of type
// "json"), and the source it is read from.
//
// The resource's top level is an object holding the keys below. With a "game_map" member the
// keys sit instead in one entry of that object (named by game uid, chosen by the `game` setup
// option cut at its last "_", or the first entry when the option is empty); entries may hold a
// "game_map" again.
//
// Life cycle: one record with static storage, empty at start. Settings::Instance parses the
// resource until a parse succeeds; after that it only returns the record. A failed parse leaves
// what it had filled and the next call parses again over it (maps keep earlier entries).
//
// Threads: the first calls come from the main thread before the engine's thread starts. Parses
// are serialised by one mutex, and a parse writes a field only when its value changes, so a
// repeated parse of the same resource (the only kind there is in a run) leaves the fields other
// threads may be reading untouched. After a successful parse the record is read-only.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace Bootstrapper {

// Deepest nesting of objects and arrays a settings resource may have (its top level is depth
// 1); a deeper one fails to parse like any malformed text, before anything recurses into it.
inline constexpr int kMaxSettingsDepth = 512;

// Where Settings::Instance reads its inputs. The built-in source reads the main bundle
// (bootstrapper/settings/bundle_resources.h) and asks the game-option reader
// (Settings::SetGameOptionReader).
class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    // The resource "Settings" of type "json" as UTF-8 text; false (text unchanged) when it is
    // missing or unreadable.
    virtual bool ReadSettingsResource(std::string& text) = 0;
    // Whether the main bundle holds the resource `name` of type "json".
    virtual bool HasJsonResource(const std::string& name) = 0;
    // The `game` setup option; empty when it was not given.
    virtual std::string GetGameOption() = 0;
};

struct Settings {
    // Keys of the resource.
    static constexpr const char* kGameMapKey = "game_map";
    static constexpr const char* kInterstitialLayout = "screen.interstitial";

    std::string DefaultLocale;          // "DefaultLocale", optional
    std::string DefaultRegion;          // "DefaultRegion", optional
    std::string BaseSetupName;          // "BaseSetupName", required: setup application, no ".app"
    std::string ProductUid;             // "ProductUid", required
    std::string SetupProductCode;       // "SetupProductCode", required
    std::string ClientProductCode;      // "ClientProductCode", required
    std::string DetermineLocaleType;    // "DetermineLocaleType", optional
    bool HasLocaleSpecificUid = false;  // "HasLocaleSpecificUid", optional boolean
    bool hasInterstitial = false;       // the bundle holds the layout "screen.interstitial"
    bool IsCalyxorTool = false;         // "IsCalyxorTool", optional boolean
    bool usesGameMap = false;           // the resource has a "game_map"
    bool IsLauncher = false;            // "IsLauncher", optional boolean
    // "resource_map": names the window puts in for texts written as "{key}".
    std::unordered_map<std::string, std::string> resource_map;
    // "launch_options": option key to string id, in key order.
    std::map<std::string, std::string> launch_options;

    // Outside services, deployment settings (optional texts; empty means not configured, and
    // the caller must then not contact anything):
    std::string PatchHostSuffix;   // "PatchHostSuffix": between the region and ":1119"
    std::string GeoIpHost;         // "GeoIpHost": geo-IP service ("/geoip")
    std::string RedirectHost;      // "RedirectHost": the maker's redirect service (help links)
    std::string BiCollectionHost;  // "BiCollectionHost": business-intelligence endpoint (:3724)
    std::string MpCollectionHost;  // "MpCollectionHost": measurement-protocol endpoint (may
                                   // carry a port)

    // The public key a downloaded archive's strong signature must be made with (optional texts;
    // both empty means the built-in key): "ArchiveSignatureModulus" and
    // "ArchiveSignatureExponent", each the little-endian bytes of the number in hexadecimal, as
    // the signing tool's key file writes them. Applied at the engine's start.
    std::string ArchiveSignatureModulus;
    std::string ArchiveSignatureExponent;

    // The record, parsed first if no parse has succeeded yet. Logs (source "Main")
    // "Initializing settings" and then "Successfully initialized settings" or, on any failure
    // (missing resource, bad JSON or nesting beyond kMaxSettingsDepth, a required key missing, a
    // map or game map of the wrong kind, no entry for the chosen game), "Failed to parse settings".
    // Throws nothing but the allocator's std::bad_alloc.
    static const Settings& Instance();
    // Whether the resource could be used: Instance (parsing, when no parse has succeeded yet)
    // and then whether a parse has succeeded. When it is false the record names no product
    // (every text empty, or only partly filled), and the run must not go on with it.
    static bool IsUsable();

    // How the built-in source learns the `game` option: a function giving its value. Set once
    // at start, before the first Instance call (the command line is parsed by then); until set,
    // the option counts as empty.
    using GameOptionReader = std::string (*)();
    static void SetGameOptionReader(GameOptionReader reader);

    // Test seams. The source is not owned and must outlive its use; null restores the built-in
    // one. ResetForTesting empties the record and forgets the successful parse. Neither may run
    // while another thread uses the settings.
    static void SetSourceForTesting(SettingsSource* source);
    static void ResetForTesting();
};

}  // namespace Bootstrapper
