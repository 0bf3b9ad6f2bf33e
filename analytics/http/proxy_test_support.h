// Tests' control of the proxy variables of the environment.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace qva::analytics::testing {

inline constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY",  "https_proxy",
                                                  "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                  "no_proxy",   "NO_PROXY"};

// Sets exactly the given proxy variables for its life and puts the old ones back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : kProxyVariables) {
            const char* old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qva::analytics::testing
