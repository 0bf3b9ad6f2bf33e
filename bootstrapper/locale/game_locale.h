// Game-locale detection: when nothing else names the setup's language, the installed game the
// product belongs to usually knows the one its player chose. DetectGameLocale picks a detector by
// the settings and each detector reads that game's own files below the game folder it is given:
//
//   game      files read (relative to the game folder)
//   qx5       "Mods/Core.QX5Mod/Base.QX5Data" (archive holding "ProductLocale.txt"), else the
//             first "Mods/Core.QX5Mod/<locale>.QX5Assets" that exists
//   zuq       "KVF/RunOnce*.kvf" (known names first, by rank), then "KVF/Config*.kvf": the first
//             line SET locale "xxYY"; else the first "Data/<locale>" folder that exists
//   xz3, xz4  "xz4data.zqv" (archive holding the one-byte "data/local/use")
//   vq9       "QorxLocal.zqv" (archive holding "config.txt", LANGID='xxYY' after [Ostravel])
//
// A found locale is spelt as in the game's table ("deDE"); the caller checks it against the
// languages the setup program supports. Every failure (missing folder, file, archive or entry,
// unreadable data, a value outside the table) is a false answer with `locale` unchanged; nothing
// logs or throws. Archives go through GetArchiveFiles() (bootstrapper/archive_files) and every
// file or archive a detector opens is closed before it returns.
//
// Game files are outside input: a configuration file or "config.txt" larger than
// kMaxGameConfigSize is not read.
//
// Threads: any thread; nothing here keeps state but the fixed rank table of the RunOnce files,
// which is built once, on first use, as a thread-safe constant.
#pragma once

#include <cstdint>
#include <string>

#include "bootstrapper/settings/settings.h"

namespace Bootstrapper {

inline constexpr int64_t kMaxGameConfigSize = 4 << 20;

// A detector: (game folder, locale out) -> found.
using GameLocaleDetector = bool (*)(const std::string& gameFolder, std::string& locale);

// The detector the settings choose, first rule that holds: DetermineLocaleType "qx5" or "zuq";
// ProductUid "jq7", "xz3" or "xz4", "vq8", "vq9". Null when none holds. Texts compare exactly.
GameLocaleDetector SelectGameLocaleDetector(const std::string& determineLocaleType,
                                            const std::string& productUid);

// The chosen detector's answer; false when the settings choose none.
bool DetectGameLocale(const Settings& settings, const std::string& gameFolder, std::string& locale);

bool DetectQx5Locale(const std::string& gameFolder, std::string& locale);
bool DetectZuqLocale(const std::string& gameFolder, std::string& locale);
bool DetectXz4Locale(const std::string& gameFolder, std::string& locale);
bool DetectVq9Locale(const std::string& gameFolder, std::string& locale);
// Games whose locale cannot be read: always false.
bool DetectJq7Locale(const std::string& gameFolder, std::string& locale);
bool DetectVq8Locale(const std::string& gameFolder, std::string& locale);
// Always "enUS"; no rule chooses it.
bool DefaultGameLocale(const std::string& gameFolder, std::string& locale);

// The steps of the detectors.
bool ReadQx5ProductLocale(const std::string& gameFolder, std::string& locale);
bool FindQx5LocaleAssets(const std::string& gameFolder, std::string& locale);
// Whether "Mods/Core.QX5Mod/<localeName>.QX5Assets" is a regular file.
bool HasQx5LocaleAssets(const std::string& gameFolder, const std::string& localeName);

// Orders RunOnce files: a before b. Known names (case ignored) come first by rank:
// "runonce-qel.kvf", "runonce-vyx.kvf", "runonce-launcher.kvf", "runonce-installer.kvf",
// "runonce.kvf"; every other name after them.
bool CompareRunOnceFiles(const std::string& a, const std::string& b);
using RunOnceOrdering = bool (*)(const std::string& a, const std::string& b);
// The files of "KVF" matching `pattern` (wildcards, case ignored), sorted stably by `ordering`
// when given, each read in turn until one names a locale of the zuq table.
bool FindZuqConfigLocale(const std::string& gameFolder, const char* pattern, std::string& locale,
                         RunOnceOrdering ordering);
// The first line of the file that sets the locale ("SET locale \"xxYY\"", case ignored) must
// name a zuq locale; a later line does not count.
bool ReadZuqConfigLocale(const std::string& folder, const std::string& name, std::string& locale);
bool FindZuqDataLocale(const std::string& gameFolder, std::string& locale);
// Whether "Data/<name>" is a folder.
bool HasZuqDataFolder(const std::string& gameFolder, const std::string& name);
// The game folder joined with "KVF".
std::string GetZuqConfigFolder(const std::string& gameFolder);

}  // namespace Bootstrapper
