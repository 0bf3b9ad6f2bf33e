#include "analytics/http/proxy_script.h"

#include <proxy.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qva::analytics {
namespace {

// One evaluation, shared by the waiting caller and the worker.
struct ScriptCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;               // under mutex
    std::vector<std::string> texts;  // under mutex
};

std::atomic<bool> g_busy{false};

// Made on first use and never freed: a worker may still use it while the process ends.
pxProxyFactory* Factory() {
    static pxProxyFactory* const factory = px_proxy_factory_new();
    return factory;
}

}  // namespace

bool EvaluateProxyScript(const std::string& scriptUrl, const std::string& url,
                         std::chrono::milliseconds timeout, ProxyList& out) {
    (void)scriptUrl;  // libproxy reads the script's address from its own configuration
    if (timeout.count() <= 0)
        return false;
    bool expected = false;
    if (!g_busy.compare_exchange_strong(expected, true))
        return false;

    auto call = std::make_shared<ScriptCall>();
    try {
        // Detached on purpose: libproxy cannot be interrupted, and the caller must not wait
        // longer than its bound. The worker holds only its own copies.
        std::thread([call, url] {
            std::vector<std::string> texts;
            pxProxyFactory* factory = Factory();
            char** proxies =
                factory != nullptr ? px_proxy_factory_get_proxies(factory, url.c_str()) : nullptr;
            for (char** at = proxies; at != nullptr && *at != nullptr; ++at)
                texts.emplace_back(*at);
            if (proxies != nullptr)
                px_proxy_factory_free_proxies(proxies);
            {
                std::lock_guard<std::mutex> hold(call->mutex);
                call->texts = std::move(texts);
                call->done = true;
            }
            g_busy.store(false);
            call->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        g_busy.store(false);
        return false;
    }

    std::unique_lock<std::mutex> hold(call->mutex);
    if (!call->finished.wait_for(hold, timeout, [&call] { return call->done; }))
        return false;
    for (const std::string& text : call->texts) {
        ProxyEntry entry;
        if (ParseProxyText(text, entry))
            out.push_back(std::move(entry));
    }
    return !out.empty();
}

}  // namespace qva::analytics
