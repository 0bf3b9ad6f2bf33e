// zqv: lists, extracts and verifies ZQV archives through the archive engine, the way the setup
// program reads its own archive.
//
//   zqv list    <archive> [pattern]           one line per file: size, stored size, flags, name
//   zqv extract <archive> <folder> [pattern]  every file (and folder) below <folder>
//   zqv verify  <archive>                     reads every file; compares its MD5 and CRC-32
//                                             with those "(attributes)" keeps, when it keeps them
//   zqv --help                                the usage, on standard output
//
// Relative paths are taken from the working directory (never from the engine's base path, the
// program's own folder): each is made absolute once, and extraction creates, checks and writes
// below that one absolute folder. An archive path that names a folder is refused (the engine
// would open it as a folder of loose files).
//
// Names come from the archive and may be hostile: extraction turns each into a path with
// Corvalen::File::ResolveInside, so a name that is absolute or climbs out of the folder is
// refused (and reported), never joined raw. Files are copied in pieces of kCopyPiece bytes, so
// memory does not grow with a file's size. Names are walked in block order, which also works
// when "(listfile)" leaves files unnamed (they are reported and cannot be reached).
//
// Exit codes: 0 everything done (and --help); 1 something failed (a refused name, an unreadable
// or damaged file, an incomplete list file); 2 usage (no command, an unknown one, the wrong
// number of arguments) or an archive that does not open. Usage errors name what was wrong and
// print the usage on standard error.
//
// Threads: one command at a time per process (the archive engine's state is process-wide).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Zqv {

inline constexpr uint32_t kCopyPiece = 1u << 20;

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

int List(const std::string& archivePath, const std::string& pattern, std::ostream& out,
         std::ostream& err);
int Extract(const std::string& archivePath, const std::string& folder, const std::string& pattern,
            std::ostream& out, std::ostream& err);
int Verify(const std::string& archivePath, std::ostream& out, std::ostream& err);

}  // namespace Zqv
