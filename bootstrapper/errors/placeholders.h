// Filling the placeholders of an error message from the error's details.
//
// A placeholder is a key in braces, "{game_name}", or the key with a unit suffix, "{size:bytes}"
// or "{speed:bps}"; the value replaces the whole placeholder unchanged (the caller formats sizes
// and rates). Keys are applied one after another in the map's order, so a later key also acts on
// values inserted for earlier ones. A placeholder whose key is not in the map stays as it is.
// This matches how the window's string table fills its own texts.
//
// Pure function: safe on any thread.
#pragma once

#include <string>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

void FillPlaceholders(std::string& text, const ErrorDetails& values);

// One key: every "{key}", "{key:bytes}" and "{key:bps}" in text becomes value.
void ReplaceErrorPlaceholder(std::string& text, const std::string& key, const std::string& value);

}  // namespace Bootstrapper
