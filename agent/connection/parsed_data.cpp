/*
 * Keeps a JSON object and the ordered list of its member names in step: every Set passes through
 * AddName before it writes the member. Members written straight into object do not reach names.
 */
#include "agent/connection/parsed_data.h"

#include <algorithm>

namespace Agent {

void ParsedData::Clear() {
    object = json::NewObject();
    names.clear();
}

void ParsedData::AddName(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
    if (!object.is_object()) {
        object = json::NewObject();
    }
}

void ParsedData::Set(const std::string& name, const std::string& value) {
    AddName(name);
    object[name] = value;
}

void ParsedData::Set(const std::string& name, const char* value) {
    // Without this overload a string literal would convert to bool; null is stored as an empty
    // text.
    Set(name, std::string(value != nullptr ? value : ""));
}

void ParsedData::Set(const std::string& name, bool value) {
    AddName(name);
    object[name] = value;
}

void ParsedData::Set(const std::string& name, uint32_t value) {
    AddName(name);
    object[name] = value;
}

void ParsedData::Set(const std::string& name, double value) {
    AddName(name);
    object[name] = value;
}

}  // namespace Agent
