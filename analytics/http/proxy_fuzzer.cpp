// libFuzzer target: proxy settings from the environment, which the user or whoever started the
// program controls, against request URLs. The input is cut at newlines: the first line is the
// URL, the next lines in turn the values of http_proxy, HTTPS_PROXY, all_proxy and no_proxy (a
// missing line leaves that variable unset; NUL bytes end a value, as the environment does).
// Scripts named by a value are never fetched: their address is the input's, and could be
// anywhere.
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/http/proxy.h"

namespace {

constexpr const char* kVariables[] = {"http_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy"};
constexpr const char* kOthers[] = {"HTTP_PROXY", "https_proxy", "ALL_PROXY", "NO_PROXY"};
constexpr size_t kCount = sizeof kVariables / sizeof kVariables[0];

// glibc's setenv keeps every value it replaces, so a long run would only grow; the variables
// point into these buffers instead (putenv), two a variable taken in turn, so the one the
// environment points at is never the one being rewritten. Never freed: the environment may
// still be read while the process ends.
auto& g_entries = *new std::array<std::array<std::string, 2>, kCount>();
int g_turn = 0;

// The environment's settings, with every script failing.
class NoScripts : public qva::analytics::ProxyProvider {
public:
    bool CopyProxiesForUrl(const std::string& url, qva::analytics::ProxyList& out) override {
        return qva::analytics::SystemProxyProvider().CopyProxiesForUrl(url, out);
    }
    bool ExecuteProxyScript(const std::string&, const std::string&, std::chrono::milliseconds,
                            qva::analytics::ProxyList&) override {
        return false;
    }
};

void Set(size_t variable, const std::string& value) {
    std::string& entry = g_entries[variable][g_turn];
    entry = std::string(kVariables[variable]) + "=" + value;
    putenv(entry.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    for (const char* name : kOthers)
        unsetenv(name);
    g_turn = 1 - g_turn;
    for (size_t i = 0; i < kCount; ++i) {
        if (i + 1 < lines.size()) {
            Set(i, lines[i + 1]);
        } else {
            unsetenv(kVariables[i]);
        }
    }
    static NoScripts* const provider = [] {
        auto* made = new NoScripts();
        qva::analytics::SetProxyProviderForTesting(made);
        return made;
    }();
    (void)provider;
    std::vector<std::string> proxies = {"left over"};
    const bool found = qva::analytics::FindProxyForUrl(lines[0], proxies);
    if (found != (proxies.size() == 1) || (found && proxies[0].empty()))
        std::abort();
    return 0;
}
