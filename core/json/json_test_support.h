// Texts for the tests of JSON readers.
#pragma once

#include <string>

namespace Corvalen::Json::Testing {

// `depth` objects, each the only member "a" of the one around it: {"a":{"a":{}}} for 3.
inline std::string NestedObjects(int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i)
        text += "{\"a\":";
    text += "{}";
    for (int i = 1; i < depth; ++i)
        text += "}";
    return text;
}

}  // namespace Corvalen::Json::Testing
