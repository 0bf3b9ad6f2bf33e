/*
 * Scans the window forward once, keeping the latest match, then writes the unread rest of the
 * window back through the count.
 */
#include "archive/api/kovex_strings.h"

namespace Corvalen::String {

const char* FindLastCharN(const char* text, char character, int32_t* n) {
    if (text == nullptr || n == nullptr || character == '\0')
        return nullptr;
    // A negative count is treated as an empty window, so *n comes back as 0.
    const int32_t window = *n > 0 ? *n : 0;
    const char* last = nullptr;
    int32_t looked = 0;
    for (; looked < window && text[looked] != '\0'; ++looked) {
        if (text[looked] == character)
            last = text + looked;
    }
    *n = window - looked;
    return last;
}

}  // namespace Corvalen::String
