/*
 * Searches for an open brace plus the key, then lets the characters behind the match decide
 * whether it is a placeholder and how long it is. The search resumes behind the inserted value, so
 * a value holding its own key is not filled again and the loop ends.
 */
#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {

void ReplaceErrorPlaceholder(std::string& text, const std::string& key, const std::string& value) {
    static constexpr std::string_view kBytes = ":bytes}";
    static constexpr std::string_view kBps = ":bps}";
    const std::string pattern = "{" + key;
    std::size_t at = text.find(pattern);
    while (at != std::string::npos) {
        const std::size_t p = at + pattern.size();  // just after the match
        if (p >= text.size())
            return;
        std::size_t span = 0;
        const std::string_view rest = std::string_view(text).substr(p);
        if (rest.front() == '}') {
            span = pattern.size() + 1;
        } else if (rest.starts_with(kBytes)) {
            // The span covers the whole placeholder: for the key size, {size:bytes} gives 5 + 7 =
            // 12 characters.
            span = pattern.size() + kBytes.size();
        } else if (rest.starts_with(kBps)) {
            span = pattern.size() + kBps.size();
        }
        if (span == 0) {  // "{keyX...": a longer key or no placeholder at all
            at = text.find(pattern, p);
            continue;
        }
        text.replace(at, span, value);
        at = text.find(pattern, at + value.size());
    }
}

void FillPlaceholders(std::string& text, const ErrorDetails& values) {
    for (const auto& [key, value] : values)
        ReplaceErrorPlaceholder(text, key, value);
}

}  // namespace Bootstrapper
