// Opening an address in the user's web browser: the desktop's opener, /usr/bin/xdg-open, started
// with the address as its one argument (never through a shell) and left to run on its own.
//
// Seams, so that tests never open a browser: an opener installed by SetBrowserOpenerForTesting
// receives the address instead; otherwise, when the environment variable kBrowserLogVariable
// names a file, the address is appended to it as one line (children inherit it, so a test can
// watch a whole program); SetOpenerProgramForTesting names another opener program (one that is
// missing stands for a desktop without xdg-open).
//
// Threads: any thread; the seams are swapped under a lock. Nothing here throws.
#pragma once

#include <functional>
#include <string>

namespace Corvalen::URL {

inline constexpr const char* kBrowserLogVariable = "OSTV_BROWSER_LOG";

// True when the address was handed on (the opener started, recorded or logged). False for an
// empty address, or when the opener could not be started (none installed, not executable, the
// log not writable); `failure`, when given, then says why in a sentence fit for a log line.
// Whether a browser shows the address is not known: an opener that starts and then finds no
// browser is not seen here.
bool OpenInBrowser(const std::string& url, std::string* failure = nullptr);

// Replaces the opener (an empty function restores xdg-open and the log variable). The opener
// answers whether it took the address.
void SetBrowserOpenerForTesting(std::function<bool(const std::string&)> opener);

// Replaces the opener program's path (empty: /usr/bin/xdg-open again).
void SetOpenerProgramForTesting(std::string path);

}  // namespace Corvalen::URL
