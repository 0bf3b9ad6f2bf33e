// A parsed agent reply, or a request body under construction: one JSON object and the names of
// its members in document (or insertion) order.
//
// Threads: a plain value; the caller serialises changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/json/document.h"

namespace Agent {

struct ParsedData {
    json::Object object = json::NewObject();
    std::vector<std::string> names;

    // Empties the object and the name list.
    void Clear();

    // Adds the name to the list unless it is there, then sets the member (replacing an earlier
    // value of that name). An unsigned number is stored as a number.
    void Set(const std::string& name, const std::string& value);
    void Set(const std::string& name, const char* value);
    void Set(const std::string& name, bool value);
    void Set(const std::string& name, uint32_t value);
    void Set(const std::string& name, double value);

private:
    void AddName(const std::string& name);
};

}  // namespace Agent
