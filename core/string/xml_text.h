// Text for XML documents the program writes: the characters with a meaning in markup replaced by
// their entities, so that the text fits both a double-quoted attribute value and element content.
//
// Threads: reentrant; it touches only its argument.
#pragma once

#include <string>
#include <string_view>

namespace Corvalen::String {

// `text` with & < > " as &amp; &lt; &gt; &quot;; every other byte (UTF-8 included) unchanged.
// Single quotes stay as they are: the writers quote attributes with ".
std::string EscapeXml(std::string_view text);

}  // namespace Corvalen::String
