#include "bootstrapper/log/log_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace ostv::log {
namespace {

constexpr int kBuiltInLevel = 1;

// Null stands for the built-in hook, which has no state (so it works even while static
// objects are being destroyed).
std::atomic<LevelSettings*> g_settings{nullptr};

// "Log.Source." + name, built on the stack so that a level query allocates nothing. Names
// longer than the buffer are cut; no source of the system comes near that.
class SourceKey {
public:
    explicit SourceKey(const char* name) {
        const size_t prefix = kSourceKeyPrefix.size();
        std::memcpy(text_.data(), kSourceKeyPrefix.data(), prefix);
        const size_t nameLength = name ? std::min(std::strlen(name), text_.size() - prefix) : 0;
        if (nameLength)
            std::memcpy(text_.data() + prefix, name, nameLength);
        length_ = prefix + nameLength;
    }
    std::string_view View() const { return std::string_view(text_.data(), length_); }

private:
    std::array<char, 128> text_{};
    size_t length_ = 0;
};

}  // namespace

void SetLevelSettingsForTesting(LevelSettings* settings) {
    g_settings.store(settings, std::memory_order_release);
}

LogSource::LogSource(const char* name, int defaultLevel, int32_t tag)
    : name_(name), handle_(nullptr), tag_(tag) {
    LevelSettings* settings = g_settings.load(std::memory_order_acquire);
    if (!settings)
        return;
    const SourceKey key(name_);
    settings->RegisterDefaultLevel(key.View(), defaultLevel);
    handle_ = settings->FindLevelSetting(key.View());
}

int LogSource::GetLevel() const {
    LevelSettings* settings = g_settings.load(std::memory_order_acquire);
    if (!settings)
        return kBuiltInLevel;
    if (handle_)
        return settings->ReadLevel(handle_);
    return settings->ReadLevel(SourceKey(name_).View());
}

LogSource& MainSource() {
    static LogSource* const source = new LogSource("Main", 0, 0);
    return *source;
}

}  // namespace ostv::log
