// Opening an address in the user's web browser: the desktop's opener, /usr/bin/xdg-open, started
// with the address as its one argument (never through a shell) and left to run on its own.
//
// Seams, so that tests never open a browser: an opener installed by SetBrowserOpenerForTesting
// receives the address instead; otherwise, when the environment variable kBrowserLogVariable
// names a file, the address is appended to it as one line (children inherit it, so a test can
// watch a whole program).
//
// Threads: any thread; the opener is swapped under a lock. Nothing here throws.
#pragma once

#include <functional>
#include <string>

namespace Corvalen::URL {

inline constexpr const char* kBrowserLogVariable = "OSTV_BROWSER_LOG";

// True when the address was handed on (the opener started, recorded or logged); false for an
// empty address or when the opener could not be started. Whether a browser shows it is not
// known.
bool OpenInBrowser(const std::string& url);

// Replaces the opener (an empty function restores xdg-open and the log variable).
void SetBrowserOpenerForTesting(std::function<void(const std::string&)> opener);

}  // namespace Corvalen::URL
