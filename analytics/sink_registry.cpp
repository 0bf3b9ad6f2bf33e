/*
 * Both functions work on a map the caller owns: one fills it by name, the other turns its
 * factories into sinks.
 */
#include "analytics/sink_registry.h"

namespace qva::analytics {

bool RegisterSinkFactory(SinkRegistry& registry, const std::string& name,
                         const SinkFactory& factory) {
    return registry.emplace(name, factory).second;
}

void CreateAllSinks(const SinkRegistry& registry, SinkList& list) {
    for (const auto& entry : registry)
        list.push_back(entry.second());
}

}  // namespace qva::analytics
