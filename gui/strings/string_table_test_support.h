// Tables for the string table's tests: compiled from a few lines of source by the build's own
// compiler (tools/strtable), with the system's answers given by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "gui/strings/localized_string_table.h"
#include "tools/strtable/string_source.h"
#include "tools/strtable/string_table_writer.h"

namespace Bootstrapper::testing {

// The table of `source`; empty (and a test failure) when it does not compile.
inline std::vector<uint8_t> CompileTable(const std::string& source) {
    const StrTable::Parsed<StrTable::StringSource> parsed =
        StrTable::ParseStringSource(source, "fixture");
    EXPECT_TRUE(parsed.value) << parsed.error;
    if (!parsed.value)
        return {};
    std::string error;
    std::vector<uint8_t> bytes = StrTable::BuildStringTable(*parsed.value, &error);
    EXPECT_FALSE(bytes.empty()) << error;
    return bytes;
}

// A system whose language preferences match the localisation name `systemName` (when the table
// lists it) and whose installed fonts are `fonts`.
inline LocalizedStringTable::SystemHooks FixedSystem(const std::string& systemName,
                                                     std::set<std::string> fonts = {}) {
    LocalizedStringTable::SystemHooks hooks;
    hooks.preferredLocalization = [systemName](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            if (name == systemName)
                return name;
        }
        return std::string();
    };
    hooks.isFontFamilyAvailable = [fonts](const std::string& family) {
        return fonts.count(family) != 0;
    };
    return hooks;
}

// One language section with the size units and the texts every fixture needs, plus `extra`.
inline std::string LanguageSection(const std::string& code, const std::string& settings,
                                   const std::string& hello, const std::string& extra = "") {
    return "[" + code + "]\n" + settings +
           "Bytes = %s B\nKilobytes = %s KB\nMegabytes = %s MB\nGigabytes = %s GB\n"
           "Terabytes = %s TB\nHello = " +
           hello + "\nProgress = " + hello + ": %d%%\nSpace = %s / %s\n" + extra;
}

// enUS, deDE (decimal comma) and koKR, with the alias deAT for deDE.
inline std::string ThreeLanguages(const std::string& enExtra = "", const std::string& deExtra = "",
                                  const std::string& koExtra = "") {
    return LanguageSection("enUS",
                           "@name = English\n@region = US\n@localizations = en, English\n"
                           "@fonts = No Such Font, Font A\n",
                           "Hello", enExtra) +
           LanguageSection("deDE",
                           "@name = Deutsch\n@region = DE\n@decimal = comma\n@localizations = de\n",
                           "Hallo", deExtra) +
           LanguageSection("koKR",
                           "@name = 한국어\n@region = KR\n@localizations = ko\n@fonts = Font K\n",
                           "안녕하세요", koExtra) +
           "[aliases]\ndeAT = deDE\n";
}

}  // namespace Bootstrapper::testing
