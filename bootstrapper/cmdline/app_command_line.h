// Bootstrapper::AppCommandLine: the desktop application's command line, which the engine fills
// when it has the agent install or launch the application. All fourteen options are settable;
// the setup program's own unrecognised arguments are then parsed into it (ParseArguments), so
// that they override or add to the engine's values, and BuildArguments gives the launch
// arguments: the given options in ascending byte order of their names, then the unrecognised
// arguments. Text values are written after "=" unchanged, without quotes.
//
// Threads: none of its own; one thread builds, fills and reads it.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/cmdline/command_line.h"

namespace Bootstrapper {

class AppCommandLine : public CommandLine {
public:
    // Registers the fourteen options; every value empty or false.
    AppCommandLine();
    ~AppCommandLine() override = default;
    AppCommandLine(const AppCommandLine&) = delete;
    AppCommandLine& operator=(const AppCommandLine&) = delete;

    // Each writes the value and marks the option given (a false bool then writes nothing).
    void SetGamePath(const std::string& value);
    void SetGame(const std::string& value);
    void SetInstallLocale(const std::string& value);
    void SetInstallRegion(const std::string& value);
    void SetMajorInstallVersion(const std::string& value);
    void SetDiskInstall(bool value);
    void SetEncrypted(bool value);
    void SetInstall(bool value);
    void SetTorrentInstall(bool value);
    void SetSetLanguage(const std::string& value);
    void SetSetRegion(const std::string& value);
    void SetTomePath(const std::string& value);
    void SetDetectedCountry(const std::string& value);
    void SetDetectedRegion(const std::string& value);

    const std::string& GetGamePath() const { return gamePath; }
    const std::string& GetGame() const { return game; }
    const std::string& GetInstallLocale() const { return installLocale; }
    const std::string& GetInstallRegion() const { return installRegion; }
    const std::string& GetMajorInstallVersion() const { return majorInstallVersion; }
    bool GetDiskInstall() const { return diskInstall; }
    bool GetEncrypted() const { return encrypted; }
    bool GetInstall() const { return install; }
    bool GetTorrentInstall() const { return torrentInstall; }
    const std::string& GetSetLanguage() const { return setLanguage; }
    const std::string& GetSetRegion() const { return setRegion; }
    const std::string& GetTomePath() const { return tomePath; }
    const std::string& GetDetectedCountry() const { return detectedCountry; }
    const std::string& GetDetectedRegion() const { return detectedRegion; }

private:
    // Member formatters, bound to the value fields below.
    std::shared_ptr<ArgumentFormatter<std::string>> gamePathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> gameOption;
    std::shared_ptr<ArgumentFormatter<std::string>> installLocaleOption;
    std::shared_ptr<ArgumentFormatter<std::string>> installRegionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> majorInstallVersionOption;
    std::shared_ptr<ArgumentFormatter<bool>> diskInstallOption;
    std::shared_ptr<ArgumentFormatter<bool>> encryptedOption;
    std::shared_ptr<ArgumentFormatter<bool>> installOption;
    std::shared_ptr<ArgumentFormatter<bool>> torrentInstallOption;
    std::shared_ptr<ArgumentFormatter<std::string>> setLanguageOption;
    std::shared_ptr<ArgumentFormatter<std::string>> setRegionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> tomePathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedCountryOption;
    std::shared_ptr<ArgumentFormatter<std::string>> detectedRegionOption;

    std::string gamePath;             // gamepath
    std::string game;                 // game
    std::string installLocale;        // installlocale
    std::string installRegion;        // installregion
    std::string majorInstallVersion;  // majorinstallver
    bool diskInstall = false;         // diskinstall
    bool encrypted = false;           // encrypted
    bool install = false;             // install
    bool torrentInstall = false;      // torrentinstall
    std::string setLanguage;          // setlanguage
    std::string setRegion;            // setregion
    std::string tomePath;             // tomepath
    std::string detectedCountry;      // detected-country
    std::string detectedRegion;       // detected-region
};

}  // namespace Bootstrapper
