// errtable: builds the binary error-message tables from their readable source at build time.
//
//   errtable --languages <file> --header <include path> --namespace <ns> --output <file.cpp>
//            --table <symbol>=<category file> [--table ...] [--codes <file.h>=<category file>]
//
// --codes also writes a header that names the codes of that category by its "[names]" section
// (which it must have).
//
// Exits 0 after writing the outputs (each through a temporary name and a rename, so a failed run
// never leaves half a file for the build to compile); 1 with a message on stderr otherwise.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/errtable/error_table_image.h"
#include "tools/errtable/error_table_source.h"
#include "tools/source_text/source_text.h"

namespace {

using SourceText::ReadFile;

int Usage() {
    std::cerr << "usage: errtable --languages FILE --header PATH --namespace NS --output FILE "
                 "--table SYMBOL=FILE... [--codes HEADER=FILE]\n";
    return 1;
}

// Writes `text` to `path` through a temporary name and a rename; false with a message printed.
bool WriteThroughTemporary(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::cerr << "errtable: cannot write " << temporary << "\n";
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "errtable: cannot rename " << temporary << " to " << path << "\n";
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// "a=b" into (a, b); false when there is no "=" or nothing before it.
bool SplitPair(const std::string& value, std::pair<std::string, std::string>* out) {
    const size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *out = {value.substr(0, eq), value.substr(eq + 1)};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string languages_path, header, name_space, output;
    std::vector<std::pair<std::string, std::string>> tables;  // symbol, category file
    std::pair<std::string, std::string> codes;                // header, category file
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        if (arg == "--languages") {
            languages_path = value;
        } else if (arg == "--header") {
            header = value;
        } else if (arg == "--namespace") {
            name_space = value;
        } else if (arg == "--output") {
            output = value;
        } else if (arg == "--table") {
            std::pair<std::string, std::string> table;
            if (!SplitPair(value, &table))
                return Usage();
            tables.push_back(std::move(table));
        } else if (arg == "--codes") {
            if (!SplitPair(value, &codes))
                return Usage();
        } else {
            return Usage();
        }
    }
    if (languages_path.empty() || header.empty() || name_space.empty() || output.empty() ||
        tables.empty()) {
        return Usage();
    }

    std::string text;
    if (!ReadFile(languages_path, &text)) {
        std::cerr << "errtable: cannot read " << languages_path << "\n";
        return 1;
    }
    ErrTable::Parsed<ErrTable::LanguageList> languages =
        ErrTable::ParseLanguageList(text, languages_path);
    if (!languages.value) {
        std::cerr << "errtable: " << languages.error << "\n";
        return 1;
    }

    std::vector<ErrTable::GeneratedArray> arrays;
    for (const auto& [symbol, path] : tables) {
        if (!ReadFile(path, &text)) {
            std::cerr << "errtable: cannot read " << path << "\n";
            return 1;
        }
        ErrTable::Parsed<ErrTable::CategorySource> source =
            ErrTable::ParseCategorySource(text, path, *languages.value);
        if (!source.value) {
            std::cerr << "errtable: " << source.error << "\n";
            return 1;
        }
        std::string error;
        std::vector<unsigned char> bytes =
            ErrTable::BuildTableImage(*source.value, *languages.value, &error);
        if (bytes.empty()) {
            std::cerr << "errtable: " << path << ": " << error << "\n";
            return 1;
        }
        arrays.push_back({symbol, std::move(bytes)});
    }

    if (!codes.first.empty()) {
        if (!ReadFile(codes.second, &text)) {
            std::cerr << "errtable: cannot read " << codes.second << "\n";
            return 1;
        }
        ErrTable::Parsed<ErrTable::CategorySource> source =
            ErrTable::ParseCategorySource(text, codes.second, *languages.value);
        if (!source.value) {
            std::cerr << "errtable: " << source.error << "\n";
            return 1;
        }
        if (source.value->names.empty()) {
            std::cerr << "errtable: " << codes.second << ": no [names] section to name codes by\n";
            return 1;
        }
        const std::string file_name = std::filesystem::path(codes.second).filename().string();
        if (!WriteThroughTemporary(codes.first,
                                   ErrTable::EmitCodesHeader(*source.value, languages.value->base,
                                                             name_space, file_name))) {
            return 1;
        }
    }
    return WriteThroughTemporary(output, ErrTable::EmitSource(arrays, name_space, header)) ? 0 : 1;
}
