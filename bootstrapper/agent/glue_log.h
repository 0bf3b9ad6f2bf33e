// The agent glue's log source, "BSAgentManager".
#pragma once

#include "bootstrapper/log/log.h"

namespace Bootstrapper {

ostv::log::LogSource& GlueLog();

}  // namespace Bootstrapper
