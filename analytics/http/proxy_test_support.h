// Tests' control of the proxy variables of the environment.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "testing/scoped_env.h"

namespace qva::analytics::testing {

inline constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for its life and puts the old ones back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : kProxyVariables)
            environment_.Set(name, std::nullopt);
        for (const auto& [name, value] : values)
            environment_.Set(name, value);
    }

private:
    ostv::testing::ScopedEnvironment environment_;
};

}  // namespace qva::analytics::testing
