// strtable: builds the binary string table "Strings" from its readable source at build time.
//
//   strtable --source <file> --callers <file> --output <file>
//
// Checks the source against the callers' list first (every listed id present, every formatted
// text taking in every language exactly what its callers pass) and writes nothing when anything
// is wrong. Exits 0 after writing the output (through a temporary name and a rename, so a failed
// run never leaves half a file behind); 1 with the messages on stderr otherwise.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/source_text/source_text.h"
#include "tools/strtable/string_source.h"
#include "tools/strtable/string_table_writer.h"

namespace {

using SourceText::ReadFile;

int Usage() {
    std::cerr << "usage: strtable --source FILE --callers FILE --output FILE\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sourcePath, callersPath, output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (arg == "--source")
            sourcePath = value;
        else if (arg == "--callers")
            callersPath = value;
        else if (arg == "--output")
            output = value;
        else
            return Usage();
    }
    if (sourcePath.empty() || callersPath.empty() || output.empty())
        return Usage();

    std::string sourceText, callersText;
    if (!ReadFile(sourcePath, &sourceText)) {
        std::cerr << "strtable: cannot read " << sourcePath << "\n";
        return 1;
    }
    if (!ReadFile(callersPath, &callersText)) {
        std::cerr << "strtable: cannot read " << callersPath << "\n";
        return 1;
    }
    StrTable::Parsed<StrTable::StringSource> source =
        StrTable::ParseStringSource(sourceText, sourcePath);
    if (!source.value) {
        std::cerr << "strtable: " << source.error << "\n";
        return 1;
    }
    StrTable::Parsed<std::vector<StrTable::CallerEntry>> callers =
        StrTable::ParseCallerList(callersText, callersPath);
    if (!callers.value) {
        std::cerr << "strtable: " << callers.error << "\n";
        return 1;
    }
    const std::vector<std::string> problems =
        StrTable::CheckCallers(*source.value, sourcePath, *callers.value, callersPath);
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            std::cerr << "strtable: " << problem << "\n";
        return 1;
    }
    std::string error;
    const std::vector<uint8_t> bytes = StrTable::BuildStringTable(*source.value, &error);
    if (bytes.empty()) {
        std::cerr << "strtable: " << sourcePath << ": " << error << "\n";
        return 1;
    }

    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "strtable: cannot write " << temporary << "\n";
            std::remove(temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::cerr << "strtable: cannot rename " << temporary << " to " << output << "\n";
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
