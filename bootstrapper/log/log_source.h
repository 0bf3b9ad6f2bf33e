// Named log sources and the level-settings hook that gives each its threshold.
//
// A statement of level L on source S is written only when S.GetLevel() <= L; use the
// OSTV_LOG macro of log.h, which skips building the record (and evaluating the streamed
// expressions) otherwise.
//
// The hook in force holds no settings: registering does nothing, finding yields none and
// reading yields 1, so every source's threshold is 1 whatever default it was declared with.
// Tests may install their own hook.
//
// Threads: sources are built by static initialisers and then only read; GetLevel may be called
// from any thread at once. Replacing the hook must not race with sources being constructed.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostv::log {

// Prefix of a source's settings key: "Log.Source." followed by the source's name.
inline constexpr std::string_view kSourceKeyPrefix = "Log.Source.";

// The three operations of the level-settings hook. A handle is opaque to the logger; it stays
// valid for as long as the hook that made it.
class LevelSettings {
public:
    virtual ~LevelSettings() = default;
    virtual void RegisterDefaultLevel(std::string_view key, int level) = 0;
    // A handle of the configured setting of `key`, or null when none is configured.
    virtual void* FindLevelSetting(std::string_view key) = 0;
    virtual int ReadLevel(void* handle) = 0;
    virtual int ReadLevel(std::string_view key) = 0;
};

// Replaces the hook (null restores the built-in one). Test seam: the hook is not owned and must
// outlive every GetLevel call made while it is installed.
void SetLevelSettingsForTesting(LevelSettings* settings);

class LogSource {
public:
    // `name` is not copied: it must live for the whole process (a string literal). The default
    // level is only passed to the hook.
    LogSource(const char* name, int defaultLevel, int32_t tag);
    // Does nothing: a source can still be used by static destructors that log.
    ~LogSource() {}
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

    // The threshold: the level read from the configured handle when the hook gave one at
    // construction, else the level the hook reads for the source's key.
    int GetLevel() const;

    const char* GetName() const { return name_; }
    int32_t GetTag() const { return tag_; }

private:
    const char* name_;  // not owned
    void* handle_;      // from the hook; null when no level is configured
    int32_t tag_;
};

// The logger's own source "Main" (default level 0, tag 0), made on first use and never
// destroyed.
LogSource& MainSource();

}  // namespace ostv::log
