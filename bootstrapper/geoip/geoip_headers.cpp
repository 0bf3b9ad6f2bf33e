/*
 * Turns raw header bytes into a region and a country, adding to the same target call after call.
 * The callback checks the block and cuts it into lines, and each line then updates the target if
 * its name is known. Nothing of a line is carried to the next call, which fits libcurl's habit of
 * handing over complete header lines.
 */
#include "bootstrapper/geoip/geoip_headers.h"

#include <cstring>
#include <limits>

#include "core/string/ascii.h"

namespace qva {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Trailing, then leading white space removed; ASCII letters upper-cased, other bytes kept.
std::string HeaderValue(std::string_view raw) {
    while (!raw.empty() && IsSpace(raw.back()))
        raw.remove_suffix(1);
    while (!raw.empty() && IsSpace(raw.front()))
        raw.remove_prefix(1);
    return Corvalen::String::Ascii::ToUpper(raw);
}

// The first acceptable region and the last country win, except that a country "CN" overrides the
// region in either order: "EU" then "cn" ends as ("CN", "CN").
void ReadLine(std::string_view line, GeoIpHeaderTarget& target) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = line.substr(0, colon);
    if (name == kGeoIpCountryHeader) {
        target.country = HeaderValue(line.substr(colon + 1));
        if (target.country == "CN")
            target.region = "CN";
    } else if (target.region.empty() && name == kGeoIpRegionHeader) {
        std::string region = HeaderValue(line.substr(colon + 1));
        if (!GeoIpIsAcceptableRegion(region)) {
            ++target.refusedRegions;
            return;
        }
        target.region = region == "SEA" ? "SG" : std::move(region);
    }
}

}  // namespace

bool GeoIpIsAcceptableRegion(std::string_view region) {
    if (region.size() < 2 || region.size() > 3)
        return false;
    for (const char c : region) {
        if (!IsAsciiLetter(c))
            return false;
    }
    return true;
}

size_t GeoIpHeaderCallback(char* data, size_t size, size_t count, void* user) {
    // Divides instead of multiplying so the check itself cannot overflow; a zero count must be
    // excluded first.
    if (count != 0 && size > std::numeric_limits<size_t>::max() / count)
        return 0;
    const size_t total = size * count;
    if (total == 0)
        return 0;
    if (data == nullptr || user == nullptr)
        return 0;
    // The whole block is searched before any line is read, so a late zero byte also keeps the
    // block's earlier headers out.
    if (std::memchr(data, '\0', total) != nullptr)
        return 0;
    auto& target = *static_cast<GeoIpHeaderTarget*>(user);

    std::string_view rest(data, total);
    while (!rest.empty()) {
        const size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        // Without a feed the "\r" stays and is trimmed with the value.
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty())
            ReadLine(line, target);
    }
    return total;
}

}  // namespace qva
