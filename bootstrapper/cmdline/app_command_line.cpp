/*
 * Ties a set of named command-line options to plain string and bool fields, so that code can work
 * with typed values while the base class handles the options. The constructor makes one formatter
 * per field, holding the field's address, and registers it with the base. Each setter then writes
 * its field directly and marks the matching formatter as given. A value and its given mark are
 * therefore separate state, and a setter must update both.
 */
#include "bootstrapper/cmdline/app_command_line.h"

namespace Bootstrapper {

// The formatters are made here rather than in the initialiser list: the value fields they
// point at are declared after them.
AppCommandLine::AppCommandLine() {
    // The field's type has to agree with the formatter member: &gamePath is a std::string* for an
    // ArgumentFormatter<std::string>, while &diskInstall is a bool* for an
    // ArgumentFormatter<bool>.
    gamePathOption = MakeFormatter("gamepath", &gamePath);
    gameOption = MakeFormatter("game", &game);
    installLocaleOption = MakeFormatter("installlocale", &installLocale);
    installRegionOption = MakeFormatter("installregion", &installRegion);
    majorInstallVersionOption = MakeFormatter("majorinstallver", &majorInstallVersion);
    diskInstallOption = MakeFormatter("diskinstall", &diskInstall);
    encryptedOption = MakeFormatter("encrypted", &encrypted);
    installOption = MakeFormatter("install", &install);
    torrentInstallOption = MakeFormatter("torrentinstall", &torrentInstall);
    setLanguageOption = MakeFormatter("setlanguage", &setLanguage);
    setRegionOption = MakeFormatter("setregion", &setRegion);
    tomePathOption = MakeFormatter("tomepath", &tomePath);
    detectedCountryOption = MakeFormatter("detected-country", &detectedCountry);
    detectedRegionOption = MakeFormatter("detected-region", &detectedRegion);
    // Registration has to follow the assignments above, because until then each shared_ptr member
    // is null.
    AddOption(gamePathOption);
    AddOption(gameOption);
    AddOption(installLocaleOption);
    AddOption(installRegionOption);
    AddOption(majorInstallVersionOption);
    AddOption(diskInstallOption);
    AddOption(encryptedOption);
    AddOption(installOption);
    AddOption(torrentInstallOption);
    AddOption(setLanguageOption);
    AddOption(setRegionOption);
    AddOption(detectedRegionOption);
    AddOption(detectedCountryOption);
    AddOption(tomePathOption);
}

// The formatter points at gamePath, so the assignment needs no further step to reach it. An empty
// value is still marked as given, and a second call replaces the first value.
void AppCommandLine::SetGamePath(const std::string& value) {
    gamePath = value;
    MarkGiven(gamePathOption);
}

void AppCommandLine::SetGame(const std::string& value) {
    game = value;
    MarkGiven(gameOption);
}

void AppCommandLine::SetInstallLocale(const std::string& value) {
    installLocale = value;
    MarkGiven(installLocaleOption);
}

void AppCommandLine::SetInstallRegion(const std::string& value) {
    installRegion = value;
    MarkGiven(installRegionOption);
}

void AppCommandLine::SetMajorInstallVersion(const std::string& value) {
    majorInstallVersion = value;
    MarkGiven(majorInstallVersionOption);
}

// Passing false does not undo the mark: after true and then false, diskInstall is false but
// MarkGiven has been called both times.
void AppCommandLine::SetDiskInstall(bool value) {
    diskInstall = value;
    MarkGiven(diskInstallOption);
}

void AppCommandLine::SetEncrypted(bool value) {
    encrypted = value;
    MarkGiven(encryptedOption);
}

void AppCommandLine::SetInstall(bool value) {
    install = value;
    MarkGiven(installOption);
}

void AppCommandLine::SetTorrentInstall(bool value) {
    torrentInstall = value;
    MarkGiven(torrentInstallOption);
}

// The doubled "Set" arises because the option itself is named setlanguage.
void AppCommandLine::SetSetLanguage(const std::string& value) {
    setLanguage = value;
    MarkGiven(setLanguageOption);
}

void AppCommandLine::SetSetRegion(const std::string& value) {
    setRegion = value;
    MarkGiven(setRegionOption);
}

void AppCommandLine::SetTomePath(const std::string& value) {
    tomePath = value;
    MarkGiven(tomePathOption);
}

void AppCommandLine::SetDetectedCountry(const std::string& value) {
    detectedCountry = value;
    MarkGiven(detectedCountryOption);
}

// Independent of installRegion and setRegion, which keep their values.
void AppCommandLine::SetDetectedRegion(const std::string& value) {
    detectedRegion = value;
    MarkGiven(detectedRegionOption);
}

}  // namespace Bootstrapper
