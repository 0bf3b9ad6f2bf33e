#include "bootstrapper/errors/error_help_url.h"

#include "bootstrapper/errors/error_messages.h"

namespace Bootstrapper {
namespace {

void AppendSegment(std::string& url, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        if (plain) {
            url += c;
        } else {
            url += '%';
            url += kHex[b >> 4];
            url += kHex[b & 0x0F];
        }
    }
}

}  // namespace

std::string GetErrorHelpUrl(std::string_view host, std::string_view first,
                            std::string_view second) {
    if (host.empty())
        return {};
    std::string url = "http://";
    url += host;
    url += "/App/";
    const std::string startLocale = first.empty() ? GetErrorTablesLoadLanguage() : std::string();
    AppendSegment(url, first.empty() ? std::string_view(startLocale) : first);
    url += "/setup/error/";
    AppendSegment(url, second);
    return url;
}

}  // namespace Bootstrapper
