// Writes a string source as the binary string table "Strings" (the layout is in
// gui/strings/format/string_table_layout.h): header, language records, alias pairs, name
// offsets, the id names, each language's string table, the display names, the localisation
// names and last the font block, so that a table cut anywhere loses its font block's end.
//
// Single-threaded; throws nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/strtable/string_source.h"

namespace StrTable {

// The table's bytes; empty, with the reason in `error`, when the source does not fit the format
// (more than 65535 languages or aliases, names past the first 64 KiB, a language whose strings
// reach past 64 KiB from its table's start, more than 255 localisation names before a
// language's own or 255 of its own, or a table larger than 4 GiB).
std::vector<uint8_t> BuildStringTable(const StringSource& source, std::string* error);

}  // namespace StrTable
