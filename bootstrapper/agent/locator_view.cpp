#include "bootstrapper/agent/locator_view.h"

#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {

qva::GeoIpInfo LocatorView::GetGeoIpInfo() {
    return qva::GetGeoIpInfo(qva::GeoIpUrlForHost(Settings::Instance().GeoIpHost));
}

}  // namespace Bootstrapper
