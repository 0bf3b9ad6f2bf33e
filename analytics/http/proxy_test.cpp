#include "analytics/http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analytics/http/proxy_test_support.h"

namespace qva::analytics {
namespace {

using testing::ProxyEnvironment;

TEST(FindProxyForUrl, ReadsTheEnvironmentByScheme) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* url;
        const char* proxy;  // null: none
    };
    const Case cases[] = {
        {"nothing set", {}, "http://geoip.example/geoip", nullptr},
        {"http_proxy with scheme and port",
         {{"http_proxy", "http://proxy.example:3128"}},
         "http://geoip.example/geoip",
         "proxy.example:3128"},
        {"http_proxy without scheme",
         {{"http_proxy", "proxy.example:3128"}},
         "http://geoip.example/geoip",
         "proxy.example:3128"},
        {"no port gives 8080",
         {{"http_proxy", "http://proxy.example"}},
         "http://geoip.example/",
         "proxy.example:8080"},
        {"trailing slash and spaces",
         {{"http_proxy", " http://proxy.example:81/ "}},
         "http://geoip.example/",
         "proxy.example:81"},
        {"upper-case HTTP_PROXY is not read",
         {{"HTTP_PROXY", "proxy.example:3128"}},
         "http://geoip.example/",
         nullptr},
        {"https variable for https",
         {{"HTTPS_PROXY", "secure.example:443"}},
         "https://geoip.example/",
         "secure.example:443"},
        {"http variable not for https",
         {{"http_proxy", "proxy.example:1"}},
         "https://geoip.example/",
         nullptr},
        {"all_proxy as the last resort",
         {{"ALL_PROXY", "any.example:9"}},
         "http://geoip.example/",
         "any.example:9"},
        {"scheme variable before all_proxy",
         {{"http_proxy", "first.example:1"}, {"all_proxy", "second.example:2"}},
         "http://geoip.example/",
         "first.example:1"},
        {"credentials kept",
         {{"http_proxy", "http://user:p%40ss@proxy.example:3128"}},
         "http://geoip.example/",
         "user:p%40ss@proxy.example:3128"},
        {"IPv6 proxy",
         {{"http_proxy", "http://[fd00::1]:3128"}},
         "http://geoip.example/",
         "[fd00::1]:3128"},
        {"SOCKS proxy means none",
         {{"http_proxy", "socks5://proxy.example:1080"}},
         "http://geoip.example/",
         nullptr},
        {"loopback address never",
         {{"http_proxy", "proxy.example:3128"}},
         "http://127.0.0.1:8080/geoip",
         nullptr},
        {"other loopback address never",
         {{"http_proxy", "proxy.example:3128"}},
         "http://127.5.6.7/",
         nullptr},
        {"localhost never", {{"http_proxy", "proxy.example:3128"}}, "http://LocalHost:1/", nullptr},
        {"names under .localhost never",
         {{"http_proxy", "proxy.example:3128"}},
         "http://eu.patch.localhost:1119/patch",
         nullptr},
        {"IPv6 loopback never", {{"http_proxy", "proxy.example:3128"}}, "http://[::1]:1/", nullptr},
        {"127 prefix of a name is not loopback",
         {{"http_proxy", "proxy.example:3128"}},
         "http://127.example/",
         "proxy.example:3128"},
        {"no_proxy star",
         {{"http_proxy", "proxy.example:3128"}, {"no_proxy", "*"}},
         "http://geoip.example/",
         nullptr},
        {"no_proxy exact host",
         {{"http_proxy", "proxy.example:3128"}, {"no_proxy", "other.example, geoip.example"}},
         "http://GEOIP.example/",
         nullptr},
        {"no_proxy domain with dot",
         {{"http_proxy", "proxy.example:3128"}, {"NO_PROXY", ".example"}},
         "http://geoip.example/",
         nullptr},
        {"no_proxy suffix needs a dot boundary",
         {{"http_proxy", "proxy.example:3128"}, {"no_proxy", "ip.example"}},
         "http://geoip.example/",
         "proxy.example:3128"},
        {"empty URL", {{"http_proxy", "proxy.example:3128"}}, "", nullptr},
        {"not a URL", {{"http_proxy", "proxy.example:3128"}}, "::::", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment environment(c.environment);
        std::vector<std::string> proxies = {"stale"};
        const bool found = FindProxyForUrl(c.url, proxies);
        if (c.proxy == nullptr) {
            EXPECT_FALSE(found);
            EXPECT_TRUE(proxies.empty());
        } else {
            EXPECT_TRUE(found);
            EXPECT_EQ(proxies, std::vector<std::string>{c.proxy});
        }
    }
}

}  // namespace
}  // namespace qva::analytics
