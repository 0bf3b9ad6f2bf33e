// Evaluation of a proxy auto-configuration script by libproxy, for the system proxy provider.
//
// libproxy finds the script in the configuration it reads itself (for this program: the same
// proxy variable of the environment that named the script), downloads and runs it. Neither step
// has a bound of its own, so the call runs on a worker thread and the caller waits at most its
// time-out; a worker that outlives its caller's wait finishes on its own and is the only one: a
// lookup made while it still runs gives up at once instead of starting a second one.
//
// Threads: any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "analytics/http/proxy.h"

namespace qva::analytics {

// The proxies the script at `scriptUrl` gives for `url`, each read with ParseProxyText (texts
// that do not parse are left out); false when libproxy gives nothing, does not answer within
// `timeout`, or is still busy with an earlier lookup.
bool EvaluateProxyScript(const std::string& scriptUrl, const std::string& url,
                         std::chrono::milliseconds timeout, ProxyList& out);

}  // namespace qva::analytics
