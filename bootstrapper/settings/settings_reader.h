// SettingsReader: single questions about the settings, for the window and the engine.
//
// The reader holds no state: every getter answers from Settings::Instance (and so parses the
// resource first when no parse has succeeded yet). One reader is made on the heap by the first
// Instance call and deleted by ReleaseInstance (the bootstrap's destructor calls it); a later
// Instance makes a new one.
//
// Threads: Instance and ReleaseInstance are serialised by a mutex; the getters may be called
// from any thread (see settings.h). A pointer from Instance is invalid once ReleaseInstance ran.
#pragma once

#include <string>

namespace Bootstrapper {

class SettingsReader {
public:
    // The reader, made on first call; never null.
    static SettingsReader* Instance();
    // Deletes the reader and forgets it; nothing when there is none.
    static void ReleaseInstance();

    SettingsReader(const SettingsReader&) = delete;
    SettingsReader& operator=(const SettingsReader&) = delete;

    std::string GetProductUid() const;
    std::string GetSetupProductCode() const;
    // The "BaseSetupName" setting followed by ".app".
    std::string GetSetupAppName() const;
    bool HasLocaleSpecificUid() const;
    bool IsCalyxorTool() const;
    // Whether the bundle holds the layout "screen.interstitial" (decided when the settings were
    // parsed).
    bool IsInterstitialEnabled() const;

    // The name the settings' "resource_map" gives for `key`: false when the map is empty or has
    // no such key (`out` unchanged); otherwise out = the name, true.
    bool GetResourceName(const std::string& key, std::string& out) const;
    // The same, replacing `key` by its name.
    bool GetResourceName(std::string& key) const;

private:
    SettingsReader() = default;
    ~SettingsReader() = default;
};

}  // namespace Bootstrapper
