// The address of an error's help page on the maker's redirect service. Any thread: it reads
// only the error tables' start language, which stays as loaded while readers run
// (error_messages.h).
#pragma once

#include <string>
#include <string_view>

namespace Bootstrapper {

// "http://<host>/App/<first>/setup/error/<second>"; the window passes the "RedirectHost" setting,
// the locale code and the error-code text. An empty `first` (an error shown before any language
// was chosen, when the run knows none yet) stands for the run's starting locale: the language
// the window showed when the error tables were loaded (GetErrorTablesLoadLanguage). Bytes of
// `first` and `second` outside A-Z a-z 0-9 - . _ ~ are percent-encoded, so neither text can add
// path segments, a query or a fragment (both are letters and digits in real calls). An empty
// host gives "": no address, so nothing is opened.
std::string GetErrorHelpUrl(std::string_view host, std::string_view first, std::string_view second);

}  // namespace Bootstrapper
