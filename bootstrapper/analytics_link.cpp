/*
 * Answers what analytics asks of the engine and builds the analytics manager. The host reads the
 * settings flag afresh on each call, while the two endpoint URLs are worked out once, when the
 * manager is built.
 */
#include "bootstrapper/analytics_link.h"

#include <string>

#include "analytics/analytics_host.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/platform/preferences.h"
#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {
namespace {

class EngineAnalyticsHost : public qva::analytics::AnalyticsHost {
public:
    // The Bootstrapper:: prefix, here and in the two formatters below, is needed: the bare name
    // would find this member and recurse.
    std::string GetUserUUID() override { return Bootstrapper::GetUserUUID(); }
    bool UsesGameMap() override { return Settings::Instance().usesGameMap; }
    std::string FormatBootstrapperErrorCode(int32_t code) override {
        return Bootstrapper::FormatBootstrapperErrorCode(code);
    }
    std::string FormatAgentErrorCode(int32_t code) override {
        return Bootstrapper::FormatAgentErrorCode(code);
    }
    std::string GetPreferencesFilePath() override {
        return GetPreferenceFilePath(kPreferenceDomain, false);
    }
};

}  // namespace

std::shared_ptr<qva::analytics::AnalyticsManager> MakeAnalyticsManager() {
    // Built on the first call and never deleted, so the registered pointer stays valid through
    // process exit.
    static EngineAnalyticsHost* const host = new EngineAnalyticsHost();
    qva::analytics::SetAnalyticsHost(host);
    const Settings& settings = Settings::Instance();
    qva::analytics::AnalyticsConfig config;
    config.biSubmitUrl = qva::analytics::MakeBiSubmitUrl(settings.BiCollectionHost);
    config.mpCollectUrl = qva::analytics::MakeMpCollectUrl(settings.MpCollectionHost);
    return std::make_shared<qva::analytics::AnalyticsManager>(config);
}

}  // namespace Bootstrapper
