// The geo-IP reply's headers as libcurl hands them in, read into a (region, country) pair.
//
// Exposed apart from the lookup so that the header rules can be driven directly; the lookup
// installs GeoIpHeaderCallback as the transfer's header function with its cache as the target.
//
// Threads: no state of its own; the target belongs to the caller (the lookup holds its lock).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qva {

inline constexpr char kGeoIpRegionHeader[] = "X-Geoip-Region";
inline constexpr char kGeoIpCountryHeader[] = "X-Geoip-Country";

// What the header callback fills; both texts upper case.
struct GeoIpHeaderTarget {
    std::string region;
    std::string country;
    // Region headers whose value was refused (GeoIpIsAcceptableRegion), for the log.
    int refusedRegions = 0;
};

// A region is what the lookup's callers put into a host name: two or three ASCII letters.
bool GeoIpIsAcceptableRegion(std::string_view region);

// libcurl's header-function contract: `user` is a GeoIpHeaderTarget. Returns size * count, or
// 0 (libcurl then aborts the transfer) when the data holds a zero byte.
//
// Lines (split at "\n", a "\r" before it dropped, empty ones skipped) of the form name ":"
// value; the name is compared exactly, the value is trimmed of white space and upper-cased:
// - "X-Geoip-Country": country = value; a country "CN" makes the region "CN" too.
// - "X-Geoip-Region", while the region is empty: region = value ("SEA" becomes "SG") when the
//   value is an acceptable region; any other value counts as no region header at all.
size_t GeoIpHeaderCallback(char* data, size_t size, size_t count, void* user);

}  // namespace qva
