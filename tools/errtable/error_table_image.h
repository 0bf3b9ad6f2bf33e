// Turns a category's texts into the binary error table the setup program carries, and the table
// into C++ source that defines it as a byte array.
//
// Table layout (little-endian): category (3 letters + NUL), L and N (signed 32-bit), the N codes,
// L directory entries of a 4-byte tag and a signed 32-bit offset of the language's text block
// from the start of the table, then the text blocks: N signed 32-bit offsets relative to the
// block, then the NUL-terminated texts. Languages that share texts point at the same block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errtable/error_table_source.h"

namespace ErrTable {

// The table's bytes, or an empty vector with `error` set when an offset would not fit in a
// signed 32-bit number.
std::vector<unsigned char> BuildTableImage(const CategorySource& source,
                                           const LanguageList& languages, std::string* error);

// One array of the generated file.
struct GeneratedArray {
    std::string symbol;  // e.g. "kEngineErrorTable"; the size goes into symbol + "Size"
    std::vector<unsigned char> bytes;
};

// A C++ translation unit that defines every array (and its size) in `name_space`, with
// external linkage, after including `header` (which declares them).
std::string EmitSource(const std::vector<GeneratedArray>& arrays, std::string_view name_space,
                       std::string_view header);

// A C++ header that names the category's codes ("[names]" section) as constants in `name_space`:
// "inline constexpr int32_t k<Name>Code = <code>;", in ascending order of code, each after a
// comment holding its `base` language text (none for a code without text). `source_name` is
// named in the header's first line.
std::string EmitCodesHeader(const CategorySource& source, std::string_view base,
                            std::string_view name_space, std::string_view source_name);

}  // namespace ErrTable
