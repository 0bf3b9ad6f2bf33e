// FindProxyForUrl: the proxy a request for a URL goes through.
//
// The system's proxy settings come from a ProxyProvider as an ordered list of entries, which is
// searched in order:
// - an entry "none" ends the search: no proxy, even when an HTTP proxy follows;
// - an HTTP or HTTPS proxy ends it with that proxy;
// - a SOCKS or FTP proxy ends it without one (only HTTP proxies are used);
// - an auto-configuration script is evaluated and the list it returns searched the same way;
//   a script whose answer names a script again is followed kMaxProxyScriptDepth levels deep at
//   most (a chain of scripts pointing at each other would never end), and every evaluation of
//   one lookup shares one time bound;
// - any other entry is passed over; a list that ends without a decision gives no proxy.
// Loopback hosts (127.0.0.0/8, ::1, "localhost" and names under ".localhost") are never
// proxied, whatever the settings say: the provider is not even asked.
//
// The system provider on Linux reads the environment the way command-line HTTP clients do:
// - the variable by the URL's scheme: "http_proxy" for http (lower case only: a server-side
//   program may receive a client-chosen "HTTP_PROXY"), "https_proxy" or "HTTPS_PROXY" for https;
//   then "all_proxy" or "ALL_PROXY" for either;
// - "no_proxy" or "NO_PROXY": "*", or a comma-separated list of host names; a name matches the
//   host itself and its sub-domains (a leading "." is ignored), without regard to case; a match
//   is an entry "none";
// - a value "pac+<script URL>" names an auto-configuration script, which libproxy evaluates (it
//   reads the same variable); any other value is a proxy URL whose scheme gives the entry's
//   type (none: HTTP).
//
// The result is "host:port" ("[addr]:port" for IPv6), with the proxy's "user:password@" in
// front when the setting carries one; a proxy without a port gets 8080. Never log it: it may
// hold a password.
//
// Threads: any thread, as long as no thread changes the environment meanwhile. The provider is
// called on the thread that asks; install a test provider while no lookup runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qva::analytics {

// How many scripts deep one lookup follows auto-configuration scripts.
inline constexpr int kMaxProxyScriptDepth = 4;
// The longest one lookup waits for auto-configuration scripts.
inline constexpr std::chrono::milliseconds kProxyScriptTimeout{120000};
// The port of a proxy entry that gives none.
inline constexpr int kDefaultProxyPort = 8080;

// One entry of a proxy list.
struct ProxyEntry {
    enum class Type { kNone, kHttp, kHttps, kSocks, kFtp, kAutoConfigurationUrl, kOther };
    Type type = Type::kNone;
    std::string host;         // kHttp, kHttps: a host name, an IPv4 address or "[IPv6]"
    int port = -1;            // -1: none given
    std::string credentials;  // "user" or "user:password", percent-encoded; may be empty
    std::string scriptUrl;    // kAutoConfigurationUrl
};
using ProxyList = std::vector<ProxyEntry>;

// Where the proxy settings come from.
class ProxyProvider {
public:
    virtual ~ProxyProvider() = default;
    // The ordered list for `url` (a valid URL of a host that is not loopback); false when there
    // are no proxy settings at all.
    virtual bool CopyProxiesForUrl(const std::string& url, ProxyList& out) = 0;
    // Evaluates the script at `scriptUrl` for `url`, giving up after `timeout`; false when the
    // script cannot be had, fails or takes longer.
    virtual bool ExecuteProxyScript(const std::string& scriptUrl, const std::string& url,
                                    std::chrono::milliseconds timeout, ProxyList& out) = 0;
};

// The provider of the system's settings (environment and libproxy, see above).
ProxyProvider& SystemProxyProvider();

// Test seam: the provider lookups ask from now on (not owned; null: the system's).
void SetProxyProviderForTesting(ProxyProvider* provider);

// Clears `proxies`; true with one entry when the URL is to go through a proxy. False for an
// empty or unparsable URL, a URL without a host, or when no proxy applies. Scripts are waited
// for `scriptTimeout` at most in all.
bool FindProxyForUrl(const std::string& url, std::vector<std::string>& proxies,
                     std::chrono::milliseconds scriptTimeout = kProxyScriptTimeout);

// One proxy as libproxy writes it ("direct://", "http://host:port", "socks5://host:port",
// "pac+http://host/script.pac", ...) or as a proxy variable holds it (without a scheme: HTTP).
// False for a text that names no host, or for an empty one.
bool ParseProxyText(const std::string& text, ProxyEntry& entry);

}  // namespace qva::analytics
