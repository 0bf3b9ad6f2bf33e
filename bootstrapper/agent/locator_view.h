// Bootstrapper::LocatorView: what the agent glue reads of the run's Locator: where the program
// runs from, the language and region, the product uid, the patch-service address, the install
// media and the embedded metadata. The names are the Locator's own; the engine hands the glue
// its Locator through this interface, and tests hand it a table of their own.
//
// The glue also asks the geo-IP service through it (GetGeoIpInfo), for the desktop
// application's install arguments; the default asks the service the settings name.
//
// Threads: the glue calls everything on the engine's "Bootstrapper" thread. An implementation
// whose values the window may change meanwhile (the language) guards them itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bootstrapper/geoip/geoip.h"

namespace Bootstrapper {

class LocatorView {
public:
    virtual ~LocatorView() = default;

    // ---- settled values ----
    // The main bundle's path, and its folder with the trailing separator.
    virtual std::string GetBundlePath() const = 0;
    virtual std::string GetBundleFolder() const = 0;
    // The `processpath` option (the program that started this one) and its folder with the
    // trailing separator; empty when none was given.
    virtual std::string GetProcessPath() const = 0;
    virtual std::string GetProcessFolder() const = 0;
    // The product family's folder.
    virtual std::string GetOstravelFolder() const = 0;
    // The language the run uses now; empty until one is set.
    virtual std::string GetCurrentLanguage() const = 0;
    // The region chosen at start; may be empty.
    virtual std::string GetRegion() const = 0;
    // The embedded data of the run, handed to the desktop application; may be empty.
    virtual std::string GetExternalMetadata() const = 0;

    // ---- computed on first use ----
    // The desktop application's product uid as the agent knows it, in lower case.
    virtual std::string GetProductUid() = 0;
    // The patch-service address of `path` ("patch", or a product uid).
    virtual std::string GetPatchUrl(const std::string& path) = 0;
    // 0 when install media was found, 1 when not.
    virtual int32_t GetInstallSource() = 0;
    // 0 no installer tome, 1 a plain one, 2 an encrypted one.
    virtual int32_t GetTomeKind() = 0;
    // The install media is a disc (meaningful after GetInstallSource).
    virtual bool IsDiscMedia() = 0;
    virtual std::string GetMediaFolder() = 0;
    virtual std::string GetInstallerTomePath() = 0;
    // The expansion or major install version the media names; may be empty.
    virtual std::string GetMediaInstallVersion() = 0;

    // The geo-IP service's answer (region, country): qva::GetGeoIpInfo of the service that the
    // settings' "GeoIpHost" names.
    virtual qva::GeoIpInfo GetGeoIpInfo();
};

class Locator;

// The run's Locator through this interface: every value is the Locator's own, read when asked
// (the language and what depends on it follow SetLanguage). Shares `locator`.
std::shared_ptr<LocatorView> MakeLocatorView(std::shared_ptr<Locator> locator);

}  // namespace Bootstrapper
