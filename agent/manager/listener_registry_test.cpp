/*
 * Drives the registry with small named listeners and checks what callers can observe: the order of
 * calls, duplicates, removal, and what happens when the closure is empty or throws. A derived
 * registry logs the hook calls, while a helper runs Notify and collects the names it reaches, so
 * most checks compare plain lists of strings. The listeners are locals declared before any use of
 * their addresses, because the registry only stores pointers.
 */
#include "agent/manager/listener_registry.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Agent {
namespace {

struct Listener {
    std::string name;
};

// Records every OnListenerAdded together with the vector as it stood then.
class Registry : public ListenerRegistry<Listener> {
public:
    void OnListenerAdded(Listener* listener) override {
        // The size shows whether the append came first: for the first listener "a" the entry is
        // "a@1", and it would be "a@0" if the hook ran before the append.
        added.push_back(listener->name + "@" + std::to_string(listeners_.size()));
    }
    std::vector<std::string> added;
};

std::vector<std::string> NotifiedNames(Registry& registry) {
    std::vector<std::string> names;
    // Reads the listeners through Notify and not from the vector, so the order compared is the
    // order of the calls.
    registry.Notify([&names](Listener* listener) { names.push_back(listener->name); });
    return names;
}

TEST(ListenerRegistryTest, AddAppendsThenCallsTheHook) {
    Registry registry;
    Listener a{"a"}, b{"b"};
    registry.AddListener(&a);
    registry.AddListener(&b);
    registry.AddListener(&a);
    // The hook sees the listener already appended.
    EXPECT_EQ(registry.added, (std::vector<std::string>{"a@1", "b@2", "a@3"}));
    EXPECT_EQ(NotifiedNames(registry), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(ListenerRegistryTest, RemoveErasesEveryOccurrence) {
    struct Case {
        const char* name;
        std::vector<int> added;  // indexes into the listeners below
        int removed;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"only one", {0}, 0, {}},
        {"twice apart", {0, 1, 0, 2}, 0, {"b", "c"}},
        {"twice adjacent", {1, 0, 0}, 0, {"b"}},
        {"not registered", {1, 2}, 0, {"b", "c"}},
        {"empty", {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listeners[] = {{"a"}, {"b"}, {"c"}};
        Registry registry;
        for (int index : c.added)
            registry.AddListener(&listeners[index]);
        registry.RemoveListener(&listeners[c.removed]);
        EXPECT_EQ(NotifiedNames(registry), c.left);
    }
}

TEST(ListenerRegistryTest, EmptyClosureFailsOnlyWithListeners) {
    Registry registry;
    // With no listeners the closure is never called, so an empty one goes unnoticed.
    EXPECT_NO_THROW(registry.Notify(std::function<void(Listener*)>()));
    Listener a{"a"};
    registry.AddListener(&a);
    EXPECT_THROW(registry.Notify(std::function<void(Listener*)>()), std::bad_function_call);
}

TEST(ListenerRegistryTest, ListenerExceptionPassesOutAndStopsTheWalk) {
    Registry registry;
    Listener a{"a"}, b{"b"}, c{"c"};
    registry.AddListener(&a);
    registry.AddListener(&b);
    registry.AddListener(&c);
    std::vector<std::string> reached;
    EXPECT_THROW(registry.Notify([&reached](Listener* listener) {
        // The name is recorded before the throw, so "b" belongs to the expected list and only "c"
        // is missing from it.
        reached.push_back(listener->name);
        if (listener->name == "b")
            throw std::runtime_error("listener failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(reached, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace Agent
