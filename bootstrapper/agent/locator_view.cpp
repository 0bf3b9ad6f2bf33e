/*
 * Bridges the glue's interface to a shared Locator by forwarding each getter at the moment it is
 * called. Nothing is cached on the way, so a later change in the Locator shows in the next answer.
 * The geo-IP query is the exception: it takes its host from the process-wide settings and never
 * touches the Locator.
 */
#include "bootstrapper/agent/locator_view.h"

#include <utility>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {

// The adapter below does not override this, so it runs for the real Locator too; an implementation
// that overrides it, such as a test's, avoids the service.
qva::GeoIpInfo LocatorView::GetGeoIpInfo() {
    return qva::GetGeoIpInfo(qva::GeoIpUrlForHost(Settings::Instance().GeoIpHost));
}

namespace {

class LocatorAdapter final : public LocatorView {
public:
    // Inside the initializer's parentheses the name means the parameter, which is moved into the
    // member of the same name.
    explicit LocatorAdapter(std::shared_ptr<Locator> locator) : locator(std::move(locator)) {}

    std::string GetBundlePath() const override { return locator->bundlePath; }
    std::string GetBundleFolder() const override { return locator->bundleFolder; }
    std::string GetProcessPath() const override { return locator->processPath; }
    std::string GetProcessFolder() const override { return locator->processFolder; }
    std::string GetOstravelFolder() const override { return locator->ostravelFolder; }
    std::string GetCurrentLanguage() const override { return locator->GetCurrentLanguage(); }
    std::string GetRegion() const override { return locator->region; }
    std::string GetExternalMetadata() const override { return locator->externalMetadata; }
    std::string GetProductUid() override { return locator->GetProductUid(); }
    std::string GetPatchUrl(const std::string& path) override { return locator->GetPatchUrl(path); }
    int32_t GetInstallSource() override { return locator->GetInstallSource(); }
    int32_t GetTomeKind() override { return locator->GetTomeKind(); }
    bool IsDiscMedia() override { return locator->IsDiscMedia(); }
    std::string GetMediaFolder() override { return locator->GetMediaFolder(); }
    std::string GetInstallerTomePath() override { return locator->GetInstallerTomePath(); }
    std::string GetMediaInstallVersion() override { return locator->GetMediaInstallVersion(); }

private:
    // Shared ownership keeps the Locator alive as long as the view; the getters dereference it
    // unchecked, so it must not be null.
    const std::shared_ptr<Locator> locator;
};

}  // namespace

std::shared_ptr<LocatorView> MakeLocatorView(std::shared_ptr<Locator> locator) {
    return std::make_shared<LocatorAdapter>(std::move(locator));
}

}  // namespace Bootstrapper
