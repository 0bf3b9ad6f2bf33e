/*
 * Decides which proxy, if there is one, a request for a URL goes through. FindProxyForUrl turns
 * loopback hosts away first, then asks a provider for a list of entries and walks it for the first
 * one that settles the matter. The system provider reads the proxy environment variables and
 * parses their text into an entry; an entry may also name a configuration script, whose answer is
 * a further list searched in the same way. Script depth and a shared deadline bound that
 * recursion. A test may put its own provider in the place of the system one.
 */
#include "analytics/http/proxy.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "analytics/http/proxy_script.h"
#include "core/string/ascii.h"

namespace qva::analytics {
namespace {

constexpr std::string_view kScriptPrefix = "pac+";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Text returned by curl_url_get is libcurl's allocation and has to go back through curl_free.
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

// A variable set to nothing counts as unset, so the callers go on to the next name.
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

// Expects the host in lower case. The bracketed form is how libcurl's URL parser gives an IPv6
// host. Names below .localhost, such as "app.localhost", count too, but the bare suffix does not.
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

// The lower-case variable wins; the upper-case one is read only when the first is unset or empty.
// Entries are separated by commas, and blanks around them are ignored.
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
        // A leading dot makes no difference: ".example.com" matches what "example.com" matches,
        // the bare domain included.
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry.empty())
            continue;
        const std::string name = Corvalen::String::Ascii::ToLower(entry);
        if (lowerHost == name)
            return true;
        // Matches whole labels only. For the entry "example.com", the host "api.example.com" has
        // 15 characters against 11, and the one at index 15 - 11 - 1 = 3 is a dot, so it matches;
        // "badexample.com" has a "d" in that place and does not.
        if (lowerHost.size() > name.size() &&
            lowerHost.compare(lowerHost.size() - name.size(), name.size(), name) == 0 &&
            lowerHost[lowerHost.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Expects a lower-case scheme; one other than http or https has no proxy. The variable of the
// scheme goes before all_proxy. HTTP_PROXY in capitals is left out, as in libcurl itself, because
// a CGI environment fills that name from a client's Proxy header.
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

// An unknown scheme becomes an entry of its own kind instead of an error, and SearchProxyList
// passes over it.
ProxyEntry::Type TypeOfScheme(const std::string& scheme) {
    if (scheme == "http")
        return ProxyEntry::Type::kHttp;
    if (scheme == "https")
        return ProxyEntry::Type::kHttps;
    if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
        scheme == "socks5h") {
        return ProxyEntry::Type::kSocks;
    }
    if (scheme == "ftp")
        return ProxyEntry::Type::kFtp;
    return ProxyEntry::Type::kOther;
}

// The proxy settings of the environment.
class EnvironmentProxyProvider : public ProxyProvider {
public:
    // True with an entry "none" means that the environment asks for a direct connection; false
    // means that it has no usable setting for this URL.
    bool CopyProxiesForUrl(const std::string& url, ProxyList& out) override {
        UrlHandle parsed(curl_url());
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return false;
        const std::string host =
            Corvalen::String::Ascii::ToLower(GetPart(parsed.get(), CURLUPART_HOST));
        if (ExcludedByNoProxy(host)) {
            out.push_back(ProxyEntry{});  // an entry "none"
            return true;
        }
        const char* setting = ProxyVariableFor(
            Corvalen::String::Ascii::ToLower(GetPart(parsed.get(), CURLUPART_SCHEME)));
        if (setting == nullptr)
            return false;
        ProxyEntry entry;
        if (!ParseProxyText(std::string(Trim(setting)), entry))
            return false;
        out.push_back(std::move(entry));
        return true;
    }

    bool ExecuteProxyScript(const std::string& scriptUrl, const std::string& url,
                            std::chrono::milliseconds timeout, ProxyList& out) override {
        return EvaluateProxyScript(scriptUrl, url, timeout, out);
    }
};

// Not owned. Atomic, so that a lookup on another thread sees either the old or the new pointer.
std::atomic<ProxyProvider*> g_testProvider{nullptr};

ProxyProvider& CurrentProvider() {
    ProxyProvider* provider = g_testProvider.load();
    return provider != nullptr ? *provider : SystemProxyProvider();
}

std::string ProxyResult(const ProxyEntry& entry) {
    std::string result;
    if (!entry.credentials.empty())
        result = entry.credentials + "@";
    result += entry.host + ":" + std::to_string(entry.port >= 0 ? entry.port : kDefaultProxyPort);
    return result;
}

using Clock = std::chrono::steady_clock;

// Searches `list` (see proxy.h); `depth` counts the scripts evaluated on the way here.
bool SearchProxyList(ProxyProvider& provider, const std::string& url, const ProxyList& list,
                     int depth, Clock::time_point deadline, std::string& found) {
    // The order of the list matters: the first entry of a kind other than kOther settles the
    // result, and later ones are not tried.
    for (const ProxyEntry& entry : list) {
        switch (entry.type) {
            case ProxyEntry::Type::kNone:
            case ProxyEntry::Type::kSocks:
            case ProxyEntry::Type::kFtp:
                return false;
            case ProxyEntry::Type::kHttp:
            case ProxyEntry::Type::kHttps:
                if (entry.host.empty())
                    return false;
                found = ProxyResult(entry);
                return true;
            case ProxyEntry::Type::kAutoConfigurationUrl: {
                // The provider's own list has depth 0 and each script adds one, so a script that
                // keeps naming further scripts ends at the limit.
                if (entry.scriptUrl.empty() || depth >= kMaxProxyScriptDepth)
                    return false;
                // The deadline is a fixed point in time, so nested scripts share one allowance:
                // with 500 ms in all, a second script after a first of 300 ms gets about 200.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0)
                    return false;
                ProxyList answer;
                if (!provider.ExecuteProxyScript(entry.scriptUrl, url, left, answer))
                    return false;
                // The script's answer is final. When it holds no usable proxy, the rest of this
                // list is not searched.
                return SearchProxyList(provider, url, answer, depth + 1, deadline, found);
            }
            case ProxyEntry::Type::kOther:
                break;
        }
    }
    return false;
}

}  // namespace

// Resets the entry first, so nothing of an earlier value is left. After a false return the entry
// may be partly filled and must not be used.
bool ParseProxyText(const std::string& input, ProxyEntry& entry) {
    entry = ProxyEntry{};
    const std::string_view text = Trim(input);
    if (text.empty())
        return false;
    if (Corvalen::String::Ascii::ToLower(text.substr(0, kScriptPrefix.size())) == kScriptPrefix) {
        entry.type = ProxyEntry::Type::kAutoConfigurationUrl;
        entry.scriptUrl = std::string(text.substr(kScriptPrefix.size()));
        return !entry.scriptUrl.empty();
    }
    if (Corvalen::String::Ascii::ToLower(text) == "direct://")
        return true;  // an entry "none"
    const bool hasScheme = text.find("://") != std::string_view::npos;
    UrlHandle url(curl_url());
    if (!url)
        return false;
    // libcurl needs a NUL-terminated string, which a view into the trimmed text does not provide.
    const std::string owned(text);
    // Any scheme is taken apart here (a proxy of an unknown scheme is an entry of its own).
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (hasScheme ? 0u : CURLU_DEFAULT_SCHEME);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK)
        return false;
    const std::string scheme =
        Corvalen::String::Ascii::ToLower(GetPart(url.get(), CURLUPART_SCHEME));
    // Without a scheme, as in "proxy.test:3128", libcurl fills in https as its default; reading
    // that back would give the wrong kind, so the type is set to HTTP directly.
    entry.type = hasScheme ? TypeOfScheme(scheme) : ProxyEntry::Type::kHttp;
    entry.host = GetPart(url.get(), CURLUPART_HOST);
    if (entry.host.empty())
        return false;
    const std::string port = GetPart(url.get(), CURLUPART_PORT);  // only when the text has one
    if (!port.empty())
        entry.port = std::atoi(port.c_str());
    // User and password stay percent-encoded (curl_url_get decodes only when asked), the form
    // libcurl reads back from the proxy text.
    const std::string user = GetPart(url.get(), CURLUPART_USER);
    if (!user.empty()) {
        entry.credentials = user;
        const std::string password = GetPart(url.get(), CURLUPART_PASSWORD);
        if (!password.empty())
            entry.credentials += ":" + password;
    }
    return true;
}

ProxyProvider& SystemProxyProvider() {
    // Allocated once and not deleted, so the reference stays valid even for a thread still running
    // during static destruction.
    static EnvironmentProxyProvider* const provider = new EnvironmentProxyProvider();
    return *provider;
}

// Null brings the system provider back. The caller keeps ownership, and the provider must stay
// alive while lookups may use it.
void SetProxyProviderForTesting(ProxyProvider* provider) {
    g_testProvider.store(provider);
}

// Gives at most one proxy. False leaves the list empty and means a direct connection, whatever the
// cause: a URL that does not parse, a loopback host, no setting or an unusable one.
bool FindProxyForUrl(const std::string& url, std::vector<std::string>& proxies,
                     std::chrono::milliseconds scriptTimeout) {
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
    // Checked before the provider is asked, so neither the environment, a script nor a test's
    // provider can send loopback traffic to a proxy.
    if (host.empty() || IsLoopbackHost(host))
        return false;

    ProxyProvider& provider = CurrentProvider();
    ProxyList list;
    if (!provider.CopyProxiesForUrl(url, list))
        return false;
    std::string found;
    // The time allowed becomes a deadline here, once, and is then shared by all the scripts of
    // this lookup.
    if (!SearchProxyList(provider, url, list, 0, Clock::now() + scriptTimeout, found))
        return false;
    proxies.push_back(std::move(found));
    return true;
}

}  // namespace qva::analytics
