#include "analytics/http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analytics/http/proxy_test_support.h"
#include "tools/analytics_recorder/analytics_recorder.h"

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

namespace qva::analytics {
namespace {

using Type = ProxyEntry::Type;

ProxyEntry Http(const std::string& host, int port = -1) {
    ProxyEntry entry;
    entry.type = Type::kHttp;
    entry.host = host;
    entry.port = port;
    return entry;
}
ProxyEntry OfType(Type type) {
    ProxyEntry entry;
    entry.type = type;
    entry.host = "proxy.example";
    return entry;
}
ProxyEntry Script(const std::string& url) {
    ProxyEntry entry;
    entry.type = Type::kAutoConfigurationUrl;
    entry.scriptUrl = url;
    return entry;
}

// Gives fixed lists: the system's settings, and the answer of each script by its URL.
class ListProvider : public ProxyProvider {
public:
    bool CopyProxiesForUrl(const std::string& url, ProxyList& out) override {
        asked.push_back(url);
        out = settings;
        return hasSettings;
    }
    bool ExecuteProxyScript(const std::string& scriptUrl, const std::string&,
                            std::chrono::milliseconds timeout, ProxyList& out) override {
        scripts.push_back(scriptUrl);
        EXPECT_GT(timeout.count(), 0);
        const auto found = answers.find(scriptUrl);
        if (found == answers.end())
            return false;  // the script failed
        out = found->second;
        return true;
    }

    bool hasSettings = true;
    ProxyList settings;
    std::map<std::string, ProxyList> answers;
    std::vector<std::string> asked;
    std::vector<std::string> scripts;
};

class ProxySearchTest : public ::testing::Test {
protected:
    void SetUp() override { SetProxyProviderForTesting(&provider_); }
    void TearDown() override { SetProxyProviderForTesting(nullptr); }

    std::string Find(const std::string& url = "http://bi.example/submit") {
        std::vector<std::string> proxies = {"stale"};
        if (!FindProxyForUrl(url, proxies)) {
            EXPECT_TRUE(proxies.empty());
            return "none";
        }
        EXPECT_EQ(proxies.size(), 1u);
        return proxies.empty() ? "" : proxies[0];
    }

    ListProvider provider_;
};

TEST_F(ProxySearchTest, TheFirstDecidingEntryWins) {
    ProxyEntry withCredentials = Http("proxy.example", 3128);
    withCredentials.credentials = "user:p%40ss";
    struct Case {
        const char* name;
        bool hasSettings;
        ProxyList list;
        const char* proxy;
    };
    const Case cases[] = {
        {"no settings", false, {Http("proxy.example", 1)}, "none"},
        {"empty list", true, {}, "none"},
        {"HTTP proxy", true, {Http("proxy.example", 3128)}, "proxy.example:3128"},
        {"no port gives 8080", true, {Http("proxy.example")}, "proxy.example:8080"},
        {"HTTPS proxy", true, {OfType(Type::kHttps)}, "proxy.example:8080"},
        {"credentials in front", true, {withCredentials}, "user:p%40ss@proxy.example:3128"},
        {"none before an HTTP proxy", true, {ProxyEntry{}, Http("proxy.example", 1)}, "none"},
        {"SOCKS ends the search", true, {OfType(Type::kSocks), Http("proxy.example", 1)}, "none"},
        {"FTP ends the search", true, {OfType(Type::kFtp), Http("proxy.example", 1)}, "none"},
        {"other entries are passed over",
         true,
         {OfType(Type::kOther), Http("second.example", 2)},
         "second.example:2"},
        {"an HTTP entry without a host", true, {Http("", 1), Http("x.example", 1)}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_.hasSettings = c.hasSettings;
        provider_.settings = c.list;
        EXPECT_EQ(Find(), c.proxy);
    }
}

TEST_F(ProxySearchTest, ScriptsAreFollowedAFewLevelsDeepAtMost) {
    provider_.answers = {
        {"http://wpad/a.pac", {OfType(Type::kOther), Script("http://wpad/b.pac")}},
        {"http://wpad/b.pac", {Http("scripted.example", 81)}},
        {"http://wpad/direct.pac", {ProxyEntry{}, Http("never.example", 1)}},
        // Two scripts naming each other: followed no further than the limit.
        {"http://wpad/ping.pac", {Script("http://wpad/pong.pac")}},
        {"http://wpad/pong.pac", {Script("http://wpad/ping.pac")}},
    };
    struct Case {
        const char* name;
        ProxyList list;
        const char* proxy;
        size_t scripts;
    };
    const Case cases[] = {
        {"a script naming a script", {Script("http://wpad/a.pac")}, "scripted.example:81", 2},
        {"a script answering none", {Script("http://wpad/direct.pac")}, "none", 1},
        {"a failing script", {Script("http://wpad/missing.pac"), Http("x.example", 1)}, "none", 1},
        {"a script without address", {Script(""), Http("x.example", 1)}, "none", 0},
        {"a loop of scripts",
         {Script("http://wpad/ping.pac")},
         "none",
         static_cast<size_t>(kMaxProxyScriptDepth)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_.settings = c.list;
        provider_.scripts.clear();
        EXPECT_EQ(Find(), c.proxy);
        EXPECT_EQ(provider_.scripts.size(), c.scripts);
    }
}

TEST_F(ProxySearchTest, LoopbackAndBadUrlsNeverAskTheSettings) {
    provider_.settings = {Http("proxy.example", 3128)};
    for (const char* url : {"http://127.0.0.1:3724/submit/OSTV_APP", "http://localhost/collect",
                            "http://[::1]:80/", "", "::::"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(Find(url), "none");
    }
    EXPECT_TRUE(provider_.asked.empty());
    EXPECT_EQ(Find("http://collect.example/collect"), "proxy.example:3128");
}

TEST(ParseProxyText, ReadsLibproxyAnswersAndProxyVariables) {
    struct Case {
        const char* text;
        bool parses;
        Type type;
        const char* host;
        int port;
        const char* extra;  // credentials, or the script's address
    };
    const Case cases[] = {
        {"direct://", true, Type::kNone, "", -1, ""},
        {"DIRECT://", true, Type::kNone, "", -1, ""},
        {"http://proxy.example:3128", true, Type::kHttp, "proxy.example", 3128, ""},
        {"proxy.example", true, Type::kHttp, "proxy.example", -1, ""},
        {"https://u:pw@secure.example:443/", true, Type::kHttps, "secure.example", 443, "u:pw"},
        {"socks5://[fd00::1]:1080", true, Type::kSocks, "[fd00::1]", 1080, ""},
        {"socks://s.example", true, Type::kSocks, "s.example", -1, ""},
        {"ftp://f.example:21", true, Type::kFtp, "f.example", 21, ""},
        {"gopher://g.example:70", true, Type::kOther, "g.example", 70, ""},
        {"pac+http://wpad.example/proxy.pac", true, Type::kAutoConfigurationUrl, "", -1,
         "http://wpad.example/proxy.pac"},
        {"pac+", false, Type::kNone, "", -1, ""},
        {"", false, Type::kNone, "", -1, ""},
        {"http://", false, Type::kNone, "", -1, ""},
        {"http://host:99999", false, Type::kNone, "", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyEntry entry;
        EXPECT_EQ(ParseProxyText(c.text, entry), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(entry.type, c.type);
        EXPECT_EQ(entry.host, c.host);
        EXPECT_EQ(entry.port, c.port);
        EXPECT_EQ(c.type == Type::kAutoConfigurationUrl ? entry.scriptUrl : entry.credentials,
                  c.extra);
    }
}

}  // namespace
}  // namespace qva::analytics

namespace qva::analytics {
namespace {

// The system's provider hands a configured script to libproxy, which fetches it; this build of
// libproxy has no script runner, so the answer is "direct", and a script that never comes is
// given up after the bound.
TEST(SystemProxyScripts, AreFetchedByLibproxyAndWaitedForNoLongerThanTheBound) {
    AnalyticsRecorder::Server scripts;
    std::string error;
    ASSERT_TRUE(scripts.Start({}, 0, &error)) << error;
    testing::ProxyEnvironment environment(
        {{"http_proxy", "pac+" + scripts.Url("/proxy.pac")}, {"no_proxy", "other.example"}});
    std::vector<std::string> proxies;
    EXPECT_FALSE(FindProxyForUrl("http://bi.example/submit", proxies, std::chrono::seconds(20)));
    ASSERT_TRUE(scripts.WaitForRequests(1, std::chrono::seconds(20)));
    EXPECT_EQ(scripts.Requests()[0].path, "/proxy.pac");
    EXPECT_EQ(scripts.Requests()[0].method, "GET");

    // The host excluded by no_proxy never reaches the script.
    EXPECT_FALSE(FindProxyForUrl("http://other.example/", proxies, std::chrono::seconds(20)));
    EXPECT_EQ(scripts.RequestCount(), 1u);

    // libproxy keeps a script it fetched: a new address makes it fetch again.
    AnalyticsRecorder::Options stall;
    stall.stallMs = AnalyticsRecorder::kStallUntilStop;
    ASSERT_TRUE(scripts.SetOptions(stall));
    testing::ProxyEnvironment stalling({{"http_proxy", "pac+" + scripts.Url("/stalled.pac")}});
    EXPECT_FALSE(
        FindProxyForUrl("http://bi.example/submit", proxies, std::chrono::milliseconds(200)));
    ASSERT_TRUE(scripts.WaitForRequests(2, std::chrono::seconds(20)));
    EXPECT_EQ(scripts.Requests()[1].path, "/stalled.pac");
    // While that fetch still hangs, a lookup gives up at once instead of starting another.
    EXPECT_FALSE(FindProxyForUrl("http://bi.example/submit", proxies, std::chrono::seconds(20)));
    EXPECT_EQ(scripts.RequestCount(), 2u);
    scripts.Stop();  // ends the hanging fetch
}

}  // namespace
}  // namespace qva::analytics
