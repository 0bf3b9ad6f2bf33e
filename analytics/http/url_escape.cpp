/*
 * Passes the whole text to the core percent-encoder and returns its answer.
 */
#include "analytics/http/url_escape.h"

#include "core/string/url_text.h"

namespace qva::analytics {

std::string UrlEscape(const std::string& text) {
    return Corvalen::String::PercentEncoded(text);
}

}  // namespace qva::analytics
