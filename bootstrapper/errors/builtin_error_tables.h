// The two built-in error-message tables, generated at build time by tools/errtable from
// resources/errors (layout: localized_error_table.h). Static, read-only data.
#pragma once

#include <cstddef>

namespace Bootstrapper {

extern const unsigned char kAgentErrorTable[];  // category "AGT"
extern const std::size_t kAgentErrorTableSize;
extern const unsigned char kEngineErrorTable[];  // category "BTS"
extern const std::size_t kEngineErrorTableSize;

}  // namespace Bootstrapper
