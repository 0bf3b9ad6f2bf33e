// The engine's side of analytics: the host analytics asks for the user's UUID, the settings'
// game-map flag, error-code texts and the preferences file, and the analytics manager built
// with the endpoints of the settings ("BiCollectionHost", "MpCollectionHost"; an empty one
// sends nothing).
//
// Threads: MakeAnalyticsManager on the thread that builds the bootstrap, before the engine's
// thread starts; the host answers on any thread.
#pragma once

#include <memory>

#include "analytics/analytics_manager.h"

namespace Bootstrapper {

// Registers the engine's analytics host (once; it lives for the process) and builds the
// manager.
std::shared_ptr<qva::analytics::AnalyticsManager> MakeAnalyticsManager();

}  // namespace Bootstrapper
