/*
 * Answers a lookup from one process-wide cache, or else runs a single HTTP request during which
 * the header callback writes straight into that cache. The reply's status is known only
 * afterwards, so it decides whether what was written stays (204) or is wiped. The callback takes
 * no lock of its own: it runs inside the request, while the lookup already holds the mutex.
 */
#include "bootstrapper/geoip/geoip.h"

#include <curl/curl.h>

#include <mutex>

#include "analytics/http/http_request.h"
#include "bootstrapper/geoip/geoip_headers.h"
#include "bootstrapper/log/log.h"

namespace qva {
namespace {

constexpr long kNoContent = 204;
constexpr int32_t kMaxRedirects = 5;
constexpr int32_t kAttempts = 1;

// The cache and its lock; the cache is also the header callback's target during a request.
struct GeoIpState {
    std::mutex mutex;
    GeoIpHeaderTarget cache;  // guarded by mutex
};

GeoIpState& State() {
    static GeoIpState state;
    return state;
}

// Both texts are cleared because the callback may have filled them before the transfer failed or
// the status proved wrong; a region left behind would be served as a cached answer.
GeoIpInfo Fallback(GeoIpHeaderTarget& cache) {
    cache.region.clear();
    cache.country.clear();
    return {kGeoIpFallbackRegion, std::string()};
}

}  // namespace

std::string GeoIpUrlForHost(std::string_view host) {
    if (host.empty())
        return {};
    return "http://" + std::string(host) + kGeoIpPath;
}

GeoIpInfo GetGeoIpInfo(const std::string& url) {
    GeoIpLookup lookup;
    lookup.url = url;
    return GetGeoIpInfo(lookup);
}

GeoIpInfo GetGeoIpInfo(const GeoIpLookup& lookup) {
    GeoIpState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    GeoIpHeaderTarget& cache = state.cache;
    // The region alone marks a cached answer, so a country without a region leads to another
    // request.
    if (!cache.region.empty())
        return {cache.region, cache.country};
    if (lookup.url.empty())
        return Fallback(cache);

    cache.refusedRegions = 0;
    // Zero or less selects the default, since libcurl reads a zero in CURLOPT_TIMEOUT_MS as no
    // limit at all.
    const long connectTimeoutMs =
        lookup.connectTimeoutMs > 0 ? lookup.connectTimeoutMs : kGeoIpConnectTimeoutMs;
    const long timeoutMs = lookup.timeoutMs > 0 ? lookup.timeoutMs : kGeoIpTimeoutMs;
    const auto configure = [&cache, connectTimeoutMs, timeoutMs](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &cache);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &GeoIpHeaderCallback);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    };
    const auto [result, status] =
        analytics::PerformHttpRequest(lookup.url, configure, "GET", analytics::HttpHeaders(),
                                      std::string(), kMaxRedirects, kAttempts, nullptr, 0);

    if (cache.refusedRegions > 0) {
        // The value itself is not logged: it is outside input of any length and content.
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
            << "Geo-IP reply carried a region that is not two or three letters; ignored it.";
    }
    if (result == CURLE_OK && status == kNoContent)
        return {cache.region, cache.country};
    return Fallback(cache);
}

void ResetGeoIpCacheForTesting() {
    GeoIpState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.cache = GeoIpHeaderTarget();
}

}  // namespace qva
