// qva::GetGeoIpInfo: where the user is, as the geo-IP service says: one GET of the service's
// "/geoip" whose reply (status 204, no body) carries the headers "X-Geoip-Region" and
// "X-Geoip-Country". The answer is cached for the rest of the run once it holds a region.
//
//     const qva::GeoIpInfo where = qva::GetGeoIpInfo(
//         qva::GeoIpUrlForHost(Bootstrapper::Settings::Instance().GeoIpHost));
//
// Results:
// - 204 with an acceptable region (two or three ASCII letters, see geoip_headers.h): (region,
//   country), cached; later calls return it without a request.
// - 204 without one (no region header, or a refused value such as "eu.evil.com"): (empty,
//   country); nothing is cached and the next call asks again.
// - Anything else (no URL, a transfer failure or time-out, a zero byte in a header, any other
//   status, 200 included): ("US", empty); the cache is emptied.
//
// Threads: any thread. One process-wide lock is held for the whole call, request included, so
// concurrent callers wait for each other; the time-outs bound that wait. The request runs on the
// calling thread.
#pragma once

#include <string>
#include <string_view>

namespace qva {

struct GeoIpInfo {
    std::string region;   // upper case
    std::string country;  // upper case

    bool operator==(const GeoIpInfo&) const = default;
};

inline constexpr char kGeoIpFallbackRegion[] = "US";
inline constexpr char kGeoIpPath[] = "/geoip";
// The lookup must not hold the start-up for long when the service is slow or away.
inline constexpr long kGeoIpConnectTimeoutMs = 3000;
inline constexpr long kGeoIpTimeoutMs = 5000;

struct GeoIpLookup {
    std::string url;  // the service's address with its path; empty: no service, no request
    long connectTimeoutMs = kGeoIpConnectTimeoutMs;  // above 0
    long timeoutMs = kGeoIpTimeoutMs;  // the whole transfer, redirects included; above 0
};

// The service's address for the settings' "GeoIpHost" (a host, or host:port): "http://" host
// "/geoip". An empty host (not configured) gives an empty address.
std::string GeoIpUrlForHost(std::string_view host);

GeoIpInfo GetGeoIpInfo(const std::string& url);
GeoIpInfo GetGeoIpInfo(const GeoIpLookup& lookup);

// Test seam: forgets the cached answer. Takes the lookup's lock.
void ResetGeoIpCacheForTesting();

}  // namespace qva
