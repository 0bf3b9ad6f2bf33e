/*
 * Binds 27 option names to the fields of one options record, so that parsing, the setters and
 * building all work on the same values. A setter stores its value and then marks the option given,
 * and that mark is what gets it written out. Copying makes new bindings first and carries the
 * state over afterwards. The program's single instance lives in a function-local static, which the
 * free functions at the end read and parse.
 */
#include "bootstrapper/cmdline/installer_command_line.h"

namespace Bootstrapper {

InstallerCommandLine::InstallerCommandLine() {
    // The member formatters are made here rather than in the initialiser list: `options`, the
    // record they point into, is declared after them.
    cmdver = MakeFormatter("cmdver", &options.commandVersion);
    elevated = MakeFormatter("elevated", &options.elevated);
    // Bound to the same field as "lang" below, so a value set through either name is what both of
    // them write.
    locale = MakeFormatter("locale", &options.language);
    region = MakeFormatter("region", &options.region);
    mediadir = MakeFormatter("mediadir", &options.mediaDir);
    metadata = MakeFormatter("metadata", &options.metadata);
    mfilurl = MakeFormatter("mfilurl", &options.mfilUrl);
    mode = MakeFormatter("mode", &options.mode);
    processpath = MakeFormatter("processpath", &options.processPath);
    session = MakeFormatter("session", &options.session);
    tomepath = MakeFormatter("tomepath", &options.tomePath);
    latestversion = MakeFormatter("latestversion", &options.latestVersion);
    // These fifteen options have no setter, so no member keeps their formatters.
    AddStringOption("agentdir", &options.agentDir);
    AddIntOption("agenterror", &options.agentErrorCode);
    AddStringOption("ostvdir", &options.ostravelDir);
    AddStringOption("clientdir", &options.clientDir);
    AddIntOption("crashdelay", &options.crashDelay);
    AddIntOption("error", &options.errorCode);
    AddBoolOption("forceupdate", &options.forceUpdate);
    AddStringOption("game", &options.game);
    AddStringOption("gamepath", &options.gamePath);
    AddStringOption("lang", &options.language);
    AddStringOption("patchurl", &options.patchUrl);
    AddStringOption("setupdir", &options.setupDir);
    AddBoolOption("selectlang", &options.selectLanguage);
    AddIntOption("transport", &options.transport);
    AddIntOption("launch", &options.launch);
    // The member formatters themselves are registered, not second ones for the same names, so
    // parsing and the setters mark the same object as given.
    AddOption(cmdver);
    AddOption(elevated);
    AddOption(latestversion);
    AddOption(locale);
    AddOption(mediadir);
    AddOption(metadata);
    AddOption(mfilurl);
    AddOption(mode);
    AddOption(processpath);
    AddOption(region);
    AddOption(session);
    AddOption(tomepath);
}

// Delegates to the default constructor so that the formatters point into this object. Copying the
// shared pointers instead would leave both command lines reading and writing the fields of
// `other`.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other)
    : InstallerCommandLine() {
    // Assigns values into the existing record; the field addresses do not change, so the bindings
    // made above stay valid.
    options = other.options;
    for (const auto& given : other.givenOptions) {
        // The formatter is looked up by name among this object's own. Storing given.second would
        // make BuildArguments write the values of `other`, even after a setter had changed them
        // here. A name that was added to `other` later and is not known here is skipped.
        auto own = knownOptions.find(given.first);
        if (own != knownOptions.end())
            givenOptions[given.first] = own->second;
    }
    unrecognizedArguments = other.unrecognizedArguments;
}

void InstallerCommandLine::SetCommandVersion(int32_t value) {
    options.commandVersion = value;
    MarkGiven(cmdver);
}

void InstallerCommandLine::SetElevated(bool value) {
    options.elevated = value;
    MarkGiven(elevated);
}

void InstallerCommandLine::SetLocale(const std::string& value) {
    // Also changes what "--lang" writes if that option is already marked given, because the field
    // is shared.
    options.language = value;
    MarkGiven(locale);
}

void InstallerCommandLine::SetRegion(const std::string& value) {
    options.region = value;
    MarkGiven(region);
}

void InstallerCommandLine::SetMediaDir(const std::string& value) {
    options.mediaDir = value;
    MarkGiven(mediadir);
}

void InstallerCommandLine::SetMetadata(const std::string& value) {
    options.metadata = value;
    MarkGiven(metadata);
}

void InstallerCommandLine::SetMfilUrl(const std::string& value) {
    options.mfilUrl = value;
    MarkGiven(mfilurl);
}

void InstallerCommandLine::SetMode(const std::string& value) {
    options.mode = value;
    MarkGiven(mode);
}

void InstallerCommandLine::SetProcessPath(const std::string& value) {
    options.processPath = value;
    MarkGiven(processpath);
}

void InstallerCommandLine::SetSession(const std::string& value) {
    options.session = value;
    MarkGiven(session);
}

void InstallerCommandLine::SetTomePath(const std::string& value) {
    options.tomePath = value;
    MarkGiven(tomepath);
}

void InstallerCommandLine::SetLatestVersion(int32_t value) {
    options.latestVersion = value;
    MarkGiven(latestversion);
}

namespace {

InstallerCommandLine& GlobalCommandLine() {
    // Built on first use, so a static initialiser elsewhere that reads the options finds it
    // ready; destroyed at exit.
    static InstallerCommandLine global;
    return global;
}

// Builds the global before main runs.
[[maybe_unused]] const InstallerCommandLine& g_installerCommandLine = GlobalCommandLine();

}  // namespace

const InstallerCommandLine& GetInstallerCommandLine() {
    return GlobalCommandLine();
}

// Refers to the live record, so a reference taken before ParseInstallerCommandLine shows the
// parsed values afterwards.
const InstallerOptions& GetInstallerOptions() {
    return GlobalCommandLine().GetOptions();
}

void ParseInstallerCommandLine() {
    GlobalCommandLine().Parse();
}

}  // namespace Bootstrapper
