// The error-code text shown to the user and sent to the analytics: "QXR", the product code, the
// category and the number as eight upper-case hexadecimal digits, e.g. "QXROSVBTS0000000C" for
// engine error 12 and "QXROSVAGT000008FC" for agent error 2300.
//
// Pure functions: no state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Bootstrapper {

inline constexpr char kErrorProductCode[] = "OSV";
inline constexpr char kEngineErrorCategory[] = "BTS";
inline constexpr char kAgentErrorCategory[] = "AGT";
// Buffer size of a code text with three-letter codes: 17 characters and the terminator.
inline constexpr std::size_t kErrorCodeTextSize = 18;

// Writes "QXR%3s%3s%08X" (a negative number as its 32-bit two's complement) with its terminator
// and returns true when the whole text fits in `bufferSize` bytes; otherwise (or for a null
// buffer) writes nothing and returns false. Null codes count as empty. With three-letter codes
// the text needs kErrorCodeTextSize bytes.
bool MakeErrorCodeText(const char* productCode, const char* categoryCode, int32_t number,
                       char* buffer, std::size_t bufferSize);

// The code text of an engine ("BTS") or agent ("AGT") error code; never empty for the built-in
// codes.
std::string FormatBootstrapperErrorCode(int32_t code);
std::string FormatAgentErrorCode(int32_t agentCode);

void WriteBootstrapperErrorCode(std::ostream& stream, int32_t code);
void WriteAgentErrorCode(std::ostream& stream, int32_t agentCode);

}  // namespace Bootstrapper
