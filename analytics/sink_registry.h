// SinkRegistry: sink factories by name (names compared exactly, byte for byte).
//
// Threads: filled while the analytics manager is built, before any event; read without a lock
// from every reporting thread afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/sink.h"

namespace qva::analytics {

using SinkFactory = std::function<std::shared_ptr<Sink>()>;
using SinkRegistry = std::unordered_map<std::string, SinkFactory>;
using SinkList = std::vector<std::shared_ptr<Sink>>;

// Adds the entry; false, with the existing factory kept, when `name` is present already.
bool RegisterSinkFactory(SinkRegistry& registry, const std::string& name,
                         const SinkFactory& factory);

// Calls every factory of `registry` in its iteration order and appends each new sink to `list`;
// options are not set. An empty factory throws std::bad_function_call.
void CreateAllSinks(const SinkRegistry& registry, SinkList& list);

}  // namespace qva::analytics
