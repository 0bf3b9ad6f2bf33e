// The records into which the agent's replies are read and from which request bodies are written:
// the product record (ServerData), an operation's progress (InstallProgressInfo), the install
// form the agent asks to be filled (InstallForm), a started game session (GameSession), the
// user's answer to the install form (LocalRequestInfo) and the agent's system description
// (SystemInfo).
//
// Each shared record is a reference-counted object (held in Agent::Scoped) over a plain value
// struct of its fields, so a record can be copied into a new object with `new X(old)` while the
// count itself is never copied. Defaults are the values the reply readers start from.
//
// Threads: records carry no lock. The agent client writes them on the "Policy Handler Thread"
// only; other threads that receive one through a listener read it, and must not change it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/lock/ref_counted.h"

namespace Agent {

// "update_method" of a product: the texts the agent sends map to 1..4; 5 means none is known.
inline constexpr int32_t kUpdateMethodPatchOnDemand = 1;      // "patch on demand"
inline constexpr int32_t kUpdateMethodQrds = 2;               // "qrds"
inline constexpr int32_t kUpdateMethodContainerlessQrds = 3;  // "containerless qrds"
inline constexpr int32_t kUpdateMethodClientUpdate = 4;       // "client update"
inline constexpr int32_t kUpdateMethodUnknown = 5;

// Tome kinds of an install form answer.
inline constexpr int32_t kTomeKindTorrent = 0;
inline constexpr int32_t kTomeKindPath = 1;

// The product record as the agent reports it (game-data reply and the progress replies that
// carry the same members). The member behind each field is given beside it.
struct ServerDataValues {
    bool installed = false;                       // set when the product answers its game data
    bool playable = false;                        // "playable"
    bool downloadComplete = false;                // "download_complete"
    bool patchApplicationComplete = false;        // "patch_application_complete"
    bool backgroundDownloadComplete = false;      // "background_download_complete"
    bool backgroundDownloadAvailable = false;     // "background_download_available"
    bool needsRebase = false;                     // "needs_rebase"
    int32_t updateMethod = kUpdateMethodUnknown;  // "update_method", mapped from its text
    double updateProgress = 0;                    // "update_progress"
    std::string installDir;                       // "install_dir"
    int32_t reserved = 0;                         // read from no reply; kept for equality
    std::string localVersion = "0.0.0.0";         // "local_version"
    int32_t currentVersion = 0;                   // "current_version"
    bool supportsMultibox = false;                // "supports_multibox"
    std::string selectedLocale;                   // "selected_locale"
    std::vector<std::string> displayLocales;      // "display_locales"
    std::vector<std::string> installedLocales;    // "installed_locales"
    int64_t lastPlayed = 0;                       // "last_played"
    bool filled = false;  // the record has been taken over by its product (GameData)

    // Equal when every field but `filled` is equal; doubles compare by value, so a NaN progress
    // never equals.
    friend bool operator==(const ServerDataValues& a, const ServerDataValues& b);
};

class ServerData : public Corvalen::Lock::RefCounted, public ServerDataValues {
public:
    ServerData() = default;
    explicit ServerData(const ServerDataValues& values) : ServerDataValues(values) {}
    // A copy is a new object: the fields are copied, the reference count is not.
    ServerData(const ServerData& other) : Corvalen::Lock::RefCounted(), ServerDataValues(other) {}
    ServerData& operator=(const ServerData& other) {
        ServerDataValues::operator=(other);
        return *this;
    }
};

// An operation's progress as the progress replies give it; all fields start at zero, false or
// empty.
struct InstallProgressInfoValues {
    int32_t state = 0;                                // "state"
    int32_t error = 0;                                // "error"
    std::map<std::string, std::string> errorDetails;  // "error_details"
    double progress = 0;                              // "progress"
    double playableProgress = 0;                      // "playable_progress"
    int32_t timePlayable = 0;                         // "time_playable"
    int32_t timeComplete = 0;                         // "time_complete"
    int32_t downloadRate = 0;                         // "download_rate"
    int64_t downloadRemaining = 0;                    // "download_remaining"
    std::string errorMessage;                         // "error_message"
    std::vector<double> thresholds;                   // "thresholds"
    bool paused = false;                              // "paused"
    bool updateApplied = false;                       // "update_applied"
    bool criticalUpdate = false;                      // "critical_update"
    int64_t size = 0;                                 // "size"
    std::vector<int64_t> downloadTotal;               // "download_total"
    std::vector<int64_t> downloadCurrent;             // "download_current"
    std::vector<int64_t> updateTotal;                 // "update_total"
    std::vector<int64_t> updateCurrent;               // "update_current"
    int32_t previousError = 0;  // the error held before the last UpdateProgressInfo
};

class InstallProgressInfo : public Corvalen::Lock::RefCounted, public InstallProgressInfoValues {
public:
    InstallProgressInfo() = default;
    explicit InstallProgressInfo(const InstallProgressInfoValues& values)
        : InstallProgressInfoValues(values) {}
    // A copy is a new object: the fields are copied, the reference count is not.
    InstallProgressInfo(const InstallProgressInfo& other)
        : Corvalen::Lock::RefCounted(), InstallProgressInfoValues(other) {}
    InstallProgressInfo& operator=(const InstallProgressInfo& other) {
        InstallProgressInfoValues::operator=(other);
        return *this;
    }
};

// The install form of member "form": five groups, each read (or reset) as a whole, and the
// finalized flag. Every field starts empty, false or 0.
struct InstallFormValues {
    struct GameDirGroup {             // "game_dir"
        int32_t error = 0;            // "error"
        int32_t warning = 0;          // "warning"
        std::string defaultDir;       // "default"
        std::string dirname;          // "dirname"
        int64_t requiredSpace = 0;    // "required_space" (required)
        bool replaceInstall = false;  // "replace_install"
        std::string gameDir;          // "game_dir"
    };
    struct AuthenticationKeyGroup {     // "authentication_key"
        std::vector<std::string> urls;  // "url"
        std::string key;                // "authentication_key"
        int32_t error = 0;              // "error"
    };
    struct TomeGroup {            // "tome_path"
        std::string tomePath;     // "tome_path"
        std::string tomeDir;      // "tome_dir"
        std::string tomeTorrent;  // "tome_torrent"
        int32_t error = 0;        // "error"
    };
    struct LanguageGroup {                   // "language"
        std::vector<std::string> defaults;   // "default"
        std::vector<std::string> list;       // "list" (required)
        std::vector<std::string> languages;  // "language"
        int32_t error = 0;                   // "error"
    };
    struct EulaGroup {          // "eula"
        std::string url;        // "url"
        bool accepted = false;  // "eula"
        int32_t error = 0;      // "error"
    };

    GameDirGroup gameDir;
    AuthenticationKeyGroup authenticationKey;
    TomeGroup tome;
    LanguageGroup language;
    EulaGroup eula;
    bool finalized = false;  // "finalized"
};

class InstallForm : public Corvalen::Lock::RefCounted, public InstallFormValues {
public:
    InstallForm() = default;
    explicit InstallForm(const InstallFormValues& values) : InstallFormValues(values) {}
    // A copy is a new object: the fields are copied, the reference count is not.
    InstallForm(const InstallForm& other)
        : Corvalen::Lock::RefCounted(), InstallFormValues(other) {}
    InstallForm& operator=(const InstallForm& other) {
        InstallFormValues::operator=(other);
        return *this;
    }
};

// A game session the agent started, or (in a launch queue) a launch request.
struct GameSessionValues {
    int32_t pid = 0;                     // "pid"
    bool run64bit = false;               // launch requests only; no reply fills it
    std::string launchPath;              // "launch_path"
    std::string binaryType;              // launch requests only; no reply fills it
    std::vector<std::string> arguments;  // "launch_arguments" adds one entry
};

class GameSession : public Corvalen::Lock::RefCounted, public GameSessionValues {
public:
    GameSession() = default;
    explicit GameSession(const GameSessionValues& values) : GameSessionValues(values) {}
    // A copy is a new object: the fields are copied, the reference count is not.
    GameSession(const GameSession& other)
        : Corvalen::Lock::RefCounted(), GameSessionValues(other) {}
    GameSession& operator=(const GameSession& other) {
        GameSessionValues::operator=(other);
        return *this;
    }
};

// The user's answer to an install form; every field starts empty, false or 0.
struct LocalRequestInfoValues {
    std::string gameDir;                  // "game_dir"
    int32_t expansionLevel = 0;           // never sent
    std::string primaryLanguage;          // first entry of "language"
    std::string audioLocale;              // "selected_locale_audio"
    std::string locale;                   // "selected_locale"
    std::string shortcut;                 // "shortcut": "all" or "none"
    std::vector<std::string> languages;   // the other entries of "language"
    std::string authenticationKey;        // "authentication_key"
    bool eulaAccepted = false;            // "eula"
    bool finalized = false;               // "finalized"
    int32_t tomeKind = kTomeKindTorrent;  // chooses "tome_torrent" (0) or "tome_path" (1)
    std::string tomeValue;
};

class LocalRequestInfo : public Corvalen::Lock::RefCounted, public LocalRequestInfoValues {
public:
    LocalRequestInfo() = default;
    explicit LocalRequestInfo(const LocalRequestInfoValues& values)
        : LocalRequestInfoValues(values) {}
    // A copy is a new object: the fields are copied, the reference count is not.
    LocalRequestInfo(const LocalRequestInfo& other)
        : Corvalen::Lock::RefCounted(), LocalRequestInfoValues(other) {}
    LocalRequestInfo& operator=(const LocalRequestInfo& other) {
        LocalRequestInfoValues::operator=(other);
        return *this;
    }
};

// The agent's description of the machine ("os", "memory", "cpu"). Nothing in this system asks
// for it; the reader exists for completeness of the protocol.
struct SystemInfo {
    std::string os;
    std::string memory;
    std::string cpu;
};

}  // namespace Agent
