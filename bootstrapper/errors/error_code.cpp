/*
 * Builds the code text in one function and offers it through a caller's buffer, a string or a
 * stream. The engine and agent variants differ only in the category they pass down, and both go
 * through a local buffer that three-letter codes fill exactly.
 */
#include "bootstrapper/errors/error_code.h"

#include <cstdio>
#include <ostream>

namespace Bootstrapper {
namespace {

std::string FormatCode(const char* category, int32_t number) {
    char buffer[kErrorCodeTextSize];
    if (!MakeErrorCodeText(kErrorProductCode, category, number, buffer, sizeof buffer))
        return {};
    return buffer;
}

}  // namespace

bool MakeErrorCodeText(const char* productCode, const char* categoryCode, int32_t number,
                       char* buffer, std::size_t bufferSize) {
    if (buffer == nullptr)
        return false;
    const char* product = productCode ? productCode : "";
    const char* category = categoryCode ? categoryCode : "";
    // The X conversion takes an unsigned value; the cast turns -1 into FFFFFFFF.
    const unsigned value = static_cast<uint32_t>(number);
    // Measure first: a longer code widens its field, and a cut text would be a wrong code.
    const int length = std::snprintf(nullptr, 0, "QXR%3s%3s%08X", product, category, value);
    // The measured length leaves out the terminator, so equality is already too long: 17
    // characters need 18 bytes.
    if (length < 0 || static_cast<std::size_t>(length) >= bufferSize)
        return false;
    std::snprintf(buffer, bufferSize, "QXR%3s%3s%08X", product, category, value);
    return true;
}

std::string FormatBootstrapperErrorCode(int32_t code) {
    return FormatCode(kEngineErrorCategory, code);
}

std::string FormatAgentErrorCode(int32_t agentCode) {
    return FormatCode(kAgentErrorCategory, agentCode);
}

void WriteBootstrapperErrorCode(std::ostream& stream, int32_t code) {
    stream << FormatBootstrapperErrorCode(code);
}

void WriteAgentErrorCode(std::ostream& stream, int32_t agentCode) {
    stream << FormatAgentErrorCode(agentCode);
}

}  // namespace Bootstrapper
