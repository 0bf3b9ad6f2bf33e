// zqv: makes, changes, lists, extracts and verifies ZQV archives through the archive engine,
// the way the setup program reads its own archive.
//
//   zqv create  <archive> [options]            a new, empty archive (the file must not exist);
//       --sector-size=N (512 x a power of two, default 4096), --version=1|3 (default 1),
//       --chunk-md5=N (per-chunk MD5s of N bytes, makes version 3), --compress-tables
//   zqv add     <archive> <path> [name] [--stored]
//                                              the file at <path> as <name> (default its file
//                                              name), or every file below the folder <path> with
//                                              its relative path (below <name> when given);
//                                              zlib sectors unless --stored; a name already in
//                                              the archive is replaced
//   zqv remove  <archive> <name>...            the files named
//   zqv rename  <archive> <old> <new>          <old> becomes <new> (which must not exist)
//   zqv list    <archive> [pattern]            one line per file: size, stored size, flags, name
//   zqv extract <archive> <folder> [pattern]   every file (and folder) below <folder>
//   zqv verify  <archive>                      reads every file; compares its MD5 and CRC-32
//                                              with those "(attributes)" keeps, when it keeps them
//   zqv --help                                 the usage, on standard output
//
// Names in the archive use "\" as their separator; names given with "/" are taken with "\".
// The changing commands open the archive for writing: a change that fails (or is interrupted)
// leaves the archive as it was, restored by its write journal at the next open for writing.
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

// Options of create.
struct CreateOptions {
    uint32_t sectorSize = 4096;
    uint16_t version = 1;
    int32_t chunkMD5 = 0;
    bool compressTables = false;
};

int Create(const std::string& archivePath, const CreateOptions& options, std::ostream& out,
           std::ostream& err);
int Add(const std::string& archivePath, const std::string& path, const std::string& name,
        bool stored, std::ostream& out, std::ostream& err);
int Remove(const std::string& archivePath, const std::vector<std::string>& names, std::ostream& out,
           std::ostream& err);
int Rename(const std::string& archivePath, const std::string& from, const std::string& to,
           std::ostream& out, std::ostream& err);
int List(const std::string& archivePath, const std::string& pattern, std::ostream& out,
         std::ostream& err);
int Extract(const std::string& archivePath, const std::string& folder, const std::string& pattern,
            std::ostream& out, std::ostream& err);
int Verify(const std::string& archivePath, std::ostream& out, std::ostream& err);

}  // namespace Zqv
