// The agent glue's view (LocatorView) of the run's Locator: every answer is the Locator's own.
//
// Threads: as the Locator's: the settled fields are read without a lock, the rest go through
// the Locator's lock.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/agent/locator_view.h"
#include "bootstrapper/locator/locator.h"

namespace Bootstrapper {

class EngineLocatorView final : public LocatorView {
public:
    explicit EngineLocatorView(std::shared_ptr<Locator> locator) : locator(std::move(locator)) {}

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
    std::shared_ptr<Locator> locator;
};

}  // namespace Bootstrapper
