// UrlEscape: the percent-encoding of query values.
//
// Every byte except the unreserved characters (letters, digits, "-", ".", "_", "~") becomes "%"
// and two upper-case hexadecimal digits: "/APP/bootstrapper" gives "%2FAPP%2Fbootstrapper", a
// space "%20". An empty text gives an empty text.
//
// Threads: any thread.
#pragma once

#include <string>

namespace qva::analytics {

std::string UrlEscape(const std::string& text);

}  // namespace qva::analytics
