// Agent::ListenerRegistry<L>: the listeners of an event source and the walk that notifies them.
//
// The registry keeps plain pointers; it owns none of them. Listeners are called in the order in
// which they were added; one added twice is called twice.
//
// Threads: the vector is read by Notify without a lock, so listeners are added (and removed)
// before events can flow, on the thread that sets the source up, and never while another thread
// may be notifying. Notify itself runs on the thread that raises the event.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace Agent {

template <typename L>
class ListenerRegistry {
public:
    ListenerRegistry() = default;
    virtual ~ListenerRegistry() = default;
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

    // Calls `closure` once per listener, first added first. The range is taken once, before the
    // first call. An empty closure with listeners present throws std::bad_function_call; an
    // exception from a listener passes out, and the listeners after it are not called.
    virtual void Notify(std::function<void(L*)> closure) {
        const std::function<void(L*)> call = std::move(closure);
        auto it = listeners_.begin();
        const auto end = listeners_.end();
        for (; it != end; ++it)
            call(*it);
    }

    // Called after a listener was appended; does nothing here.
    virtual void OnListenerAdded(L* /*listener*/) {}

    // Appends `listener` (not owned; it must outlive its registration) and then calls
    // OnListenerAdded with it.
    void AddListener(L* listener) {
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }
    // Erases every occurrence of `listener`.
    void RemoveListener(L* listener) {
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                         listeners_.end());
    }

protected:
    std::vector<L*> listeners_;  // not owned
};

}  // namespace Agent
