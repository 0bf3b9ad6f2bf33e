/*
 * Joins the address from left to right, adding the host as given and percent-encoding the two
 * variable path parts.
 */
#include "bootstrapper/errors/error_help_url.h"

#include "bootstrapper/errors/error_messages.h"
#include "core/string/url_text.h"

namespace Bootstrapper {

std::string GetErrorHelpUrl(std::string_view host, std::string_view first,
                            std::string_view second) {
    if (host.empty())
        return {};
    std::string url = "http://";
    url += host;
    url += "/App/";
    // A named local keeps the fallback text alive while the view below points into it.
    const std::string startLocale = first.empty() ? GetErrorTablesLoadLanguage() : std::string();
    Corvalen::String::AppendPercentEncoded(url,
                                           first.empty() ? std::string_view(startLocale) : first);
    url += "/setup/error/";
    Corvalen::String::AppendPercentEncoded(url, second);
    return url;
}

}  // namespace Bootstrapper
