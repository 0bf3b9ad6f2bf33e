// FindProxyForUrl: the proxy a request for a URL goes through, taken from the environment the
// way command-line HTTP clients read it.
//
// - The variable by the URL's scheme: "http_proxy" for http (lower case only: a server-side
//   program may receive a client-chosen "HTTP_PROXY"), "https_proxy" or "HTTPS_PROXY" for https;
//   then "all_proxy" or "ALL_PROXY" for either.
// - "no_proxy" or "NO_PROXY": "*", or a comma-separated list of host names; a name matches the
//   host itself and its sub-domains (a leading "." is ignored), without regard to case.
// - Loopback hosts (127.0.0.0/8, ::1, "localhost" and names under ".localhost") are never
//   proxied, whatever the environment says.
// - Only HTTP proxies are used: a proxy given as "socks4://...", "socks5://..." or any scheme
//   other than http or https means no proxy, as a SOCKS proxy would to the system's discovery.
//
// The result is "host:port" ("[addr]:port" for IPv6), with the proxy's "user:password@" in
// front when the variable carries one; a proxy without a port gets 8080. Never log it: it may
// hold a password.
//
// Threads: any thread, as long as no thread changes the environment meanwhile.
#pragma once

#include <string>
#include <vector>

namespace qva::analytics {

// Clears `proxies`; true with one entry when the URL is to go through a proxy. False for an
// empty or unparsable URL, a URL without a host, or when no proxy applies.
bool FindProxyForUrl(const std::string& url, std::vector<std::string>& proxies);

}  // namespace qva::analytics
