#include "analytics/http/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/string/ascii.h"

namespace qva::analytics {
namespace {

constexpr const char* kDefaultProxyPort = "8080";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A part of a parsed URL, or empty when it has none.
std::string GetPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr)
        return {};
    CurlText text(raw);
    return std::string(text.get());
}

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool IsIpv4Loopback(std::string_view host) {
    if (host.substr(0, 4) != "127.")
        return false;
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

bool IsLoopbackHost(const std::string& lowerHost) {
    constexpr std::string_view kLocalSuffix = ".localhost";
    if (lowerHost == "localhost" || lowerHost == "[::1]" || lowerHost == "::1")
        return true;
    if (lowerHost.size() > kLocalSuffix.size() &&
        lowerHost.compare(lowerHost.size() - kLocalSuffix.size(), kLocalSuffix.size(),
                          kLocalSuffix) == 0) {
        return true;
    }
    return IsIpv4Loopback(lowerHost);
}

bool ExcludedByNoProxy(const std::string& lowerHost) {
    const char* list = NonEmptyEnv("no_proxy");
    if (list == nullptr)
        list = NonEmptyEnv("NO_PROXY");
    if (list == nullptr)
        return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view entry = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry.empty())
            continue;
        const std::string name = Corvalen::String::Ascii::ToLower(entry);
        if (lowerHost == name)
            return true;
        if (lowerHost.size() > name.size() &&
            lowerHost.compare(lowerHost.size() - name.size(), name.size(), name) == 0 &&
            lowerHost[lowerHost.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

const char* ProxyVariableFor(const std::string& scheme) {
    const char* value = nullptr;
    if (scheme == "http") {
        value = NonEmptyEnv("http_proxy");
    } else if (scheme == "https") {
        value = NonEmptyEnv("https_proxy");
        if (value == nullptr)
            value = NonEmptyEnv("HTTPS_PROXY");
    } else {
        return nullptr;
    }
    if (value == nullptr)
        value = NonEmptyEnv("all_proxy");
    if (value == nullptr)
        value = NonEmptyEnv("ALL_PROXY");
    return value;
}

// "host:port" of an HTTP proxy setting; empty when it names no usable HTTP proxy.
std::string ProxyText(std::string_view setting) {
    setting = Trim(setting);
    if (setting.empty())
        return {};
    const bool hasScheme = setting.find("://") != std::string_view::npos;
    UrlHandle url(curl_url());
    if (!url)
        return {};
    const std::string text(setting);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                     hasScheme ? 0u : static_cast<unsigned>(CURLU_DEFAULT_SCHEME)) != CURLUE_OK) {
        return {};
    }
    const std::string scheme =
        Corvalen::String::Ascii::ToLower(GetPart(url.get(), CURLUPART_SCHEME));
    if (hasScheme && scheme != "http" && scheme != "https")
        return {};
    const std::string host = GetPart(url.get(), CURLUPART_HOST);
    if (host.empty())
        return {};
    std::string port = GetPart(url.get(), CURLUPART_PORT);  // only when the setting gives one
    if (port.empty())
        port = kDefaultProxyPort;

    // User and password stay percent-encoded (curl_url_get decodes only when asked), the form
    // libcurl reads back from the proxy text.
    std::string result;
    const std::string user = GetPart(url.get(), CURLUPART_USER);
    if (!user.empty()) {
        result += user;
        const std::string password = GetPart(url.get(), CURLUPART_PASSWORD);
        if (!password.empty())
            result += ":" + password;
        result += "@";
    }
    result += host + ":" + port;
    return result;
}

}  // namespace

bool FindProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty())
        return false;
    UrlHandle parsed(curl_url());
    if (!parsed)
        return false;
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string host =
        Corvalen::String::Ascii::ToLower(GetPart(parsed.get(), CURLUPART_HOST));
    if (host.empty() || IsLoopbackHost(host) || ExcludedByNoProxy(host))
        return false;

    const char* setting =
        ProxyVariableFor(Corvalen::String::Ascii::ToLower(GetPart(parsed.get(), CURLUPART_SCHEME)));
    if (setting == nullptr)
        return false;
    std::string proxy = ProxyText(setting);
    if (proxy.empty())
        return false;
    proxies.push_back(std::move(proxy));
    return true;
}

}  // namespace qva::analytics
