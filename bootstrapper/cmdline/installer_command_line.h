// Bootstrapper::InstallerCommandLine: the setup program's own command line, its 27 options and
// the record of their values, InstallerOptions; and the program's one global instance.
//
// Twelve options can also be set by the program (the Set* operations) and written out again:
// the restart copies the global command line, changes some of them and builds the new
// process's arguments from the copy. Arguments that are not setup options are kept and handed
// on to the desktop application and to a restarted setup program.
//
// Threads: the global is built by a static initialiser and written only by
// ParseInstallerCommandLine, on the main thread, before any other thread starts; afterwards it
// is only read (from any thread, without a lock) or copied. Copies belong to their maker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bootstrapper/cmdline/command_line.h"

namespace Bootstrapper {

// The option values. Texts start empty, numbers and flags at 0, except `transport` (2) and
// `launch` (1).
struct InstallerOptions {
    int32_t commandVersion = 0;   // cmdver: calling convention; not 0 disables selectlang
    std::string language;         // lang and locale (the later argument wins)
    std::string region;           // region
    std::string agentDir;         // agentdir
    std::string ostravelDir;      // ostvdir
    std::string clientDir;        // clientdir
    std::string setupDir;         // setupdir
    std::string tomePath;         // tomepath
    std::string mediaDir;         // mediadir
    std::string processPath;      // processpath
    std::string patchUrl;         // patchurl
    bool elevated = false;        // elevated: this run is the elevated restart of itself
    int32_t errorCode = 0;        // error: raised at start when greater than 0
    int32_t agentErrorCode = 0;   // agenterror: raised at start when greater than 0
    std::string mfilUrl;          // mfilurl
    int32_t latestVersion = 0;    // latestversion
    bool forceUpdate = false;     // forceupdate
    int32_t transport = 2;        // transport: 0 HTTP, 1 pipe, 2 HTTP then pipe, 3 pipe then HTTP
    int32_t crashDelay = 0;       // crashdelay
    std::string session;          // session
    std::string metadata;         // metadata
    std::string mode;             // mode: "launcher" or "setup"
    std::string gamePath;         // gamepath
    std::string game;             // game
    bool selectLanguage = false;  // selectlang
    int32_t launch = 1;           // launch: 0 keeps the engine from launching the application

    bool operator==(const InstallerOptions&) const = default;
};

class InstallerCommandLine : public CommandLine {
public:
    // Registers the 27 options; every value at its default.
    InstallerCommandLine();
    // A fresh command line bound to its own fields, with the values, the given options (by
    // name) and the unrecognised arguments of `other`.
    InstallerCommandLine(const InstallerCommandLine& other);
    InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;
    ~InstallerCommandLine() override = default;

    const InstallerOptions& GetOptions() const { return options; }

    // The settable options: each writes the value and marks the option given, so that
    // BuildArguments writes it (a false `elevated` then writes nothing).
    void SetCommandVersion(int32_t value);
    void SetElevated(bool value);
    void SetLocale(const std::string& value);  // the `language` value
    void SetRegion(const std::string& value);
    void SetMediaDir(const std::string& value);
    void SetMetadata(const std::string& value);
    void SetMfilUrl(const std::string& value);
    void SetMode(const std::string& value);
    void SetProcessPath(const std::string& value);
    void SetSession(const std::string& value);
    void SetTomePath(const std::string& value);
    void SetLatestVersion(int32_t value);

private:
    // Member formatters of the settable options, bound to `options`.
    std::shared_ptr<ArgumentFormatter<int32_t>> cmdver;
    std::shared_ptr<ArgumentFormatter<bool>> elevated;
    std::shared_ptr<ArgumentFormatter<std::string>> locale;
    std::shared_ptr<ArgumentFormatter<std::string>> region;
    std::shared_ptr<ArgumentFormatter<std::string>> mediadir;
    std::shared_ptr<ArgumentFormatter<std::string>> metadata;
    std::shared_ptr<ArgumentFormatter<std::string>> mfilurl;
    std::shared_ptr<ArgumentFormatter<std::string>> mode;
    std::shared_ptr<ArgumentFormatter<std::string>> processpath;
    std::shared_ptr<ArgumentFormatter<std::string>> session;
    std::shared_ptr<ArgumentFormatter<std::string>> tomepath;
    std::shared_ptr<ArgumentFormatter<int32_t>> latestversion;
    InstallerOptions options;
};

// The program's global setup command line, built before main runs.
const InstallerCommandLine& GetInstallerCommandLine();
// Its option values.
const InstallerOptions& GetInstallerOptions();
// CommandLine::Parse of the global: the process's arguments. Called once, on the main thread,
// before any other thread reads the options (a second call would add the same unrecognised
// arguments again).
void ParseInstallerCommandLine();

}  // namespace Bootstrapper
