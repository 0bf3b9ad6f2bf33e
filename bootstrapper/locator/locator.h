// Bootstrapper::Locator: the setup program's answers of place and choice: where it runs from,
// where the product family's folder, the update agent and the product's setup files live, which
// locale and region the run uses, which patch-service address to ask, whether it runs from
// install media, and from where the setup archive is opened.
//
// The bootstrap creates one Locator on the main thread, before its own thread starts, and shares
// it with the update handler and the agent glue. The constructor settles the public fields below
// from the setup options, the settings and the file system; the other answers are computed on
// first use and kept.
//
// Ownership: the Locator owns every setup archive handle it opens (beside a bundle or inside an
// installer tome); OpenSetupArchive lends it out and the destructor closes it. Callers never close
// what OpenSetupArchive returns.
//
// Threads: the constructor runs before any other thread uses the Locator; the public fields are
// not written afterwards (except externalMetadata, written once by the bootstrap's start-up on its
// own thread before anything reads it) and may be read from any thread. Every member function may
// be called from any thread: the values computed on first use, the current language and the
// setup archive are guarded by one lock of the Locator. The geo-IP request of GetPatchRegion runs
// outside that lock.
//
// Failures: nothing throws but the allocator. A lookup that fails gives "", 0, -1 or false as
// each function says; the only lines logged are the two "Setup archive (" lines of
// OpenSetupArchive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/open/archive_context.h"
#include "bootstrapper/archive_files/archive_files.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {

// The setup names.
inline constexpr char kLauncherLocaleFile[] = "Launcher.db";
inline constexpr char kMediaDescriptionFile[] = "Setup.db";
inline constexpr char kSetupArchiveName[] = "SetupOSX.zqv";
inline constexpr char kProductFamilyFolder[] = "Ostravel";
inline constexpr char kInstallerTome[] = "Installer Tome 1.ZQV";
inline constexpr char kEncryptedInstallerTome[] = "Installer Tome 1.ZQVE";
inline constexpr char kDiscMarker[] = "disc.id";

// The program's identity.
inline constexpr int32_t kLocatorBuildNumber = 2955;
inline constexpr char kLocatorVersionText[] = "1.0.0.2955";

// The preference group of the locale and region the run saves ("Locale", "Region").
inline constexpr char kPreferenceGroup[] = "Devevad Adizodid";

// Environment variable that, when set and not empty, names the folder of the run's log file in
// place of the Locator's (GetLogFolder). Tests and `make run` point it at a folder of theirs.
inline constexpr char kLogFolderVariable[] = "OSTV_LOG_FOLDER";

// Tome kinds (GetTomeKind).
inline constexpr int32_t kNoTome = 0;
inline constexpr int32_t kPlainTome = 1;
inline constexpr int32_t kEncryptedTome = 2;

// Install sources (GetInstallSource).
inline constexpr int32_t kInstallFromMedia = 0;
inline constexpr int32_t kInstallFromNetwork = 1;

// The patch service's port.
inline constexpr int32_t kPatchServicePort = 1119;

// A question the Locator asks the window's string table: the language code, or the region, of a
// locale.
using LanguageLookup = std::function<std::string(const std::string& locale)>;

// What the Locator reads besides the file system. Each may be left empty.
struct LocatorInputs {
    const InstallerOptions* options = nullptr;  // null: the global command line's (copied)
    const Settings* settings = nullptr;         // null: Settings::Instance(); not owned
    // The string table's GetLanguageCode and GetLanguageRegion. The table belongs to the window,
    // above the Locator, so the bootstrap hands its functions in. Empty: a table that knows only
    // "enUS" (every locale's code is "enUS", no region).
    LanguageLookup languageCode;
    LanguageLookup languageRegion;
};

class Locator {
public:
    Locator();
    explicit Locator(LocatorInputs inputs);
    // Closes the setup archives it opened.
    ~Locator();
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // ---- Set by the constructor ----
    std::string bundlePath;     // the main bundle, "\" as "/"
    std::string bundleFolder;   // its folder, with the trailing "/"
    std::string bundleName;     // its last component ("Ostravel Setup.app")
    std::string processPath;    // the processpath option: the program that started this one
    std::string processFolder;  // its folder with the trailing separator; "" without the option
    std::string processName;
    bool hasProcessPath = false;
    // The product family's folder. The folders below, and the paths built in them, are "" when
    // it is "" (the shared data folder could not be found).
    std::string ostravelFolder;
    // False when ostravelFolder fell back to the shared data folder (no ostvdir option and no
    // "Apps/Ostravel" folder of the install media).
    bool ostravelFolderGiven = true;
    std::string agentFolder;
    std::string setupFolder;
    std::string agentAppPath;  // "Agent.app" in agentFolder
    // The locale chosen at start, as the string table spells it; "" when none was found or the
    // table does not support it.
    std::string locale;
    std::string region;  // "" when neither option, setting nor language gives one

    // Set by the bootstrap's start-up from the embedded data resource; handed to the desktop
    // application.
    std::string externalMetadata;

    // ---- Language and region ----

    // A language other than the current one becomes current, and the product uid and patch URL
    // are computed again on their next use; the current one changes nothing.
    void SetLanguage(const std::string& language);
    std::string GetCurrentLanguage() const;
    // The region of the patch service: `region`, else (asked once) the geo-IP service's.
    std::string GetPatchRegion();
    // The product uid as the agent knows it, in lower case: the ProductUid setting, with "_" and
    // the current language when the settings ask for a locale-specific uid.
    std::string GetProductUid();
    // The preference group under which the run's locale and region are saved and read back:
    // kPreferenceGroup, "\" and the lower-case ProductUid setting (kPreferenceGroup alone when that
    // is empty). It leaves the language out even for a locale-specific uid, so that the value a
    // run saved is found by the next run, which does not know the language yet.
    std::string GetPreferenceGroup() const;

    // ---- Folders and names ----

    // setupFolder joined with "super.strapper" for settings taken from a game map, else with the
    // ProductUid setting; the name in lower case.
    std::string GetProductSetupFolder();
    std::string GetSetupAppPath();             // the BaseSetupName setting + ".app" in it
    std::string GetProductSetupArchivePath();  // "SetupOSX.zqv" in the product setup folder
    std::string GetAgentSetupArchivePath();    // "SetupOSX.zqv" in agentFolder
    // The fourth part of the product setup application's version; 0 when it cannot be read.
    int32_t GetInstalledSetupBuild();
    // -1 when nothing stands at agentAppPath; else the highest build of the versioned agent
    // folders that `kindMask` admits (see bootstrapper/version), 0 when there is none. Not kept.
    int32_t GetInstalledAgentBuild(int32_t kindMask);
    int32_t GetBuildNumber() const { return kLocatorBuildNumber; }
    std::string GetVersionText() const { return kLocatorVersionText; }
    std::string GetClientProductCode() const;
    // (ostravelFolder, -1) and ("Corvalen" in the shared data folder, 2): the trees whose
    // permissions the environment check repairs, with their depths.
    std::vector<std::pair<std::string, int32_t>> GetPermissionCheckFolders() const;
    // The patch service's address joined with "/" and `path`. The address is the patchurl option
    // when given (also after a change of language), else "http://" + the lower-case patch region
    // + the PatchHostSuffix setting + ":1119". "" when it cannot be built: no PatchHostSuffix
    // setting, or a region that is no host-name label (letters, digits and "-").
    std::string GetPatchUrl(const std::string& path);
    // The folder of the run's log file: $OSTV_LOG_FOLDER when set and not empty, else "Logs" in
    // the product setup folder ("" when that is unknown). Read on every call.
    std::string GetLogFolder();
    // Whether `path` (absolute) lies inside the product's own folders: the product family's
    // folder, the agent folder or the setup folder (compared on the text, ".." resolved). What
    // the program may replace or repair there it must leave alone anywhere else.
    bool IsInProductFolders(const std::string& path) const;

    // ---- Install media ----

    // kInstallFromMedia when the media folder holds "disc.id" or an installer tome (or the
    // tomepath option names one), else kInstallFromNetwork. Looked at once.
    int32_t GetInstallSource();
    int32_t GetTomeKind();
    bool IsDiscMedia() const;  // after GetInstallSource or GetTomeKind
    std::string GetMediaFolder() const;
    std::string GetInstallerTomePath();
    // The value of the first "expansion" or "majorinstallver" line of "Setup.db" in the media
    // folder (rest of the line); "" (and asked again next time) when there is none.
    std::string GetMediaInstallVersion();

    // ---- Setup archive ----

    // The setup archive: beside or in the resources of the program that started this one, in an
    // installer tome beside it, beside or in the resources of this program's bundle. 0 when found
    // nowhere. The handle is the Locator's: the same one comes back on later calls, and the
    // destructor closes it.
    HZARCHIVE OpenSetupArchive();
    // The path the setup archive was opened from; "" when it came from an installer tome or was
    // not opened.
    std::string GetSetupArchivePath() const;
    // The first place OpenSetupArchive looked where a file of the setup archive's name stood
    // that did not open as an archive; "" when there was none. It tells a damaged setup archive
    // from a missing one.
    std::string GetRefusedSetupArchivePath() const;
    // Whether the setup archive holds the desktop application (names under "Ostravel").
    bool SetupArchiveHasClient();

    // "Launcher.db"'s content when it is a regular file of exactly four bytes; "" otherwise.
    static std::string ReadLocaleFile(const std::string& path);
    // "Installer Tome 1.ZQVE" (kind 2), else "Installer Tome 1.ZQV" (kind 1) in `folder`; false
    // with "" and kind 0 when neither is a regular file.
    static bool FindInstallerTome(const std::string& folder, std::string& path, int32_t& kind);

private:
    bool FindMediaOstravelFolder(std::string& out) const;
    std::string ChooseLocale();
    std::string ChooseRegion() const;
    std::string GetLauncherDbPath() const;
    std::string LaunchFolder() const;                          // processFolder, else bundleFolder
    void CheckInstallMedia();                                  // under lock
    std::string FindInstallerTomePath();                       // under lock
    HZARCHIVE TryOpenSetupArchiveAt(const std::string& path);  // under lock

    InstallerOptions options;
    const Settings* settings;  // not owned
    LanguageLookup languageCode;
    LanguageLookup languageRegion;

    // Guards everything below. Recursive: the getters build on each other.
    mutable std::recursive_mutex mutex;
    std::string currentLanguage;
    std::string patchRegion;
    std::string patchUrlOption;  // the patchurl option, kept across changes of language
    std::string patchUrlBase;
    std::string agentUid;
    std::string productSetupFolder;
    std::string setupAppPath;
    std::string productSetupArchivePath;
    std::string agentSetupArchivePath;
    int32_t installedSetupBuild = -1;
    ScopedArchive setupArchive;  // opened beside or inside a bundle
    std::string setupArchivePath;
    std::string refusedSetupArchivePath;
    ScopedArchive tomeSetupArchive;  // opened from within an installer tome
    bool mediaChecked = false;
    int32_t installSource = kInstallFromNetwork;
    int32_t tomeKind = kNoTome;
    std::string tomePath;
    std::string mediaFolder;
    bool discIdFound = false;
    std::string installerTomePath;
    bool installerTomePathFound = false;
    std::string mediaInstallVersion;
};

// Opens the setup archive inside the installer tome at `tomePath` (the tome and the file inside
// it are closed again before returning; the nested archive keeps what it needs). The archive
// is the caller's to close. On success `openedFrom` = tomePath and the line "Setup archive
// (SetupOSX.zqv) opened from within <tomePath>" is logged.
bool OpenSetupZQVFromInstallerTome(const std::string& tomePath, HZARCHIVE* archive,
                                   std::string* openedFrom);

}  // namespace Bootstrapper
