// Extractor: copies the files and folders of a setup archive (or of one folder of it) into a
// destination folder so that a failed or interrupted run never leaves a half-written tree in
// place. Every top-level entry X of the archive is first written as "X.temp" beside its final
// place; only when the whole archive is written are the temporaries renamed into place, an entry
// in the way being moved to "X.trash" first and deleted afterwards. Leftover ".temp" and
// ".trash" entries of an earlier run are deleted before an extraction starts. It can also check
// the extracted files against the MD5 digests the archive keeps.
//
//     Extractor extractor(agentFolder, archive, [&] { return window->IsQuitRequested(); });
//     extractor.ExtractArchive("");            // throws BootstrapperException
//     bool good = extractor.VerifyArchive("");
//
// Names come from the archive and are not trusted: a name that is empty, absolute, has an
// empty component or climbs out of the destination ("..") ends the extraction with engine
// error 54 before anything is written for it.
//
// Errors (BootstrapperException, at most one detail): 12 the destination volume is known to
// hold less than a file's size (free space that cannot be measured is not taken for a full
// volume); 50 a folder cannot be created ("directory"); 51 a temporary file cannot be created
// ("file"); 52 writing it fails ("file"); 53 a file cannot be read from the archive; 54 the
// enumeration fails or gives a name that leaves the destination; 55 moving aside or renaming
// fails six times, 250 ms apart; 73 the archive cannot be enumerated.
//
// A quit (the query given to the constructor answers true) stops extraction between entries and
// before each renaming: ExtractArchive then answers kStopped, so that the caller never takes a
// half-written tree for a finished one, and VerifyArchive answers false as well. What was
// written stays under its ".temp" names for the next extraction to delete.
//
// The extracted tree is shared by the machine's users, so its modes are given explicitly, as
// permission repair gives them, whatever the user's file-mode creation mask: folders 0755, files
// below a bundle's "Contents/MacOS" folder (the bundle's programs; the archive keeps no modes)
// 0755, every other file 0644.
//
// Ownership: the archive handle stays the caller's, except that a sub-path makes the extractor
// close the handle it was given and keep (and close at destruction) the view it opens instead.
// Threads: one extractor belongs to one thread (the "Bootstrapper" thread); the quit query is
// called on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/api/scoped_handles.h"
#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {
class Enumerator;
}

namespace Bootstrapper {

// Renaming into place: attempts and the pause between them.
inline constexpr int kRenameAttempts = 6;
inline constexpr uint32_t kRenameRetryMs = 250;

enum class ExtractResult {
    kInPlace,
    kStopped,
    kNotVerified,
};

class Extractor {
public:
    using QuitQuery = std::function<bool()>;

    // `root`: the destination folder (created as needed). `archive`: not owned (see above).
    // `quitRequested` may be empty (never quits).
    Extractor(std::string root, HZARCHIVE archive, QuitQuery quitRequested);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // Only the names matching `pattern` (Corvalen::File::WildcardMatch, case ignored) are
    // extracted and verified; empty: every name. Call before ExtractArchive.
    void SetNamePattern(std::string pattern) { namePattern = std::move(pattern); }

    // Verification of the written files against the archive's MD5s before they are renamed
    // into place (see ExtractArchive). Off by default.
    void SetVerifyBeforeRename(bool verify) { verifyBeforeRename = verify; }

    // Extracts the whole archive (empty sub-path) or the folder `subPath` of it. kInPlace when
    // every entry is in place; kStopped when a quit stopped it; kNotVerified when verification
    // before the rename failed, in which case the written files are deleted and the entries in
    // place are left as they were. Throws BootstrapperException on failure.
    ExtractResult ExtractArchive(const std::string& subPath);
    // Whether every file and folder of the archive (or of the sub-path) is under the root with
    // the archive's size and MD5. A file for which the archive keeps no digest fails. False on
    // a quit.
    bool VerifyArchive(const std::string& subPath);

    int32_t GetFilesExtracted() const { return filesExtracted; }

    // The root, a separator, the relative path's first component + ".temp", then the rest of
    // the relative path from its first separator on.
    std::string MakeTemporaryPath(const std::string& relativePath) const;
    // Creates the folder that will hold `fullPath` (everything up to its last separator).
    // Throws 50 with "directory" on failure.
    static void CreateParentDirectory(const std::string& fullPath);
    // Moves aside the entries of `root` that a ".temp" entry replaces, renames the ".temp"
    // entries into place and deletes the ".trash" ones. Throws 55 when a move fails.
    static void RenameTemporaryFiles(const std::string& root);
    // Deletes the entries of `root` whose extension is exactly `extension` (".temp"), folders
    // with everything in them. False when one could not be deleted.
    static bool DeleteByExtension(const std::string& root, const char* extension);

private:
    bool QuitRequested() const { return quitRequested && quitRequested(); }
    // The sub-path step: a view on `subPath` replaces the archive. False when there is no
    // archive to enumerate afterwards.
    bool OpenArchiveEnumerator(const std::string& subPath, Corvalen::Kovex::ScopedEnumerator& out);
    // The name joined below the root; throws 54 for a name that would leave it.
    std::string ResolveEntry(const std::string& name) const;
    // False when a quit stopped it.
    bool ExtractFiles(Corvalen::Kovex::Enumerator* enumerator);
    void ExtractFile(const std::string& name);
    void CreateTemporaryDirectory(const std::string& relativePath);
    // `temporary`: the files under their temporary names rather than in place.
    bool VerifyFiles(Corvalen::Kovex::Enumerator* enumerator, bool temporary);
    bool VerifyFile(const std::string& name, bool temporary);
    // Where `name` is (or will be) on disk: below the root, or under its temporary name; ""
    // for a name that would leave the root.
    std::string DiskPathOf(const std::string& name, bool temporary) const;

    std::string root;
    HZARCHIVE archive;
    Corvalen::Kovex::ScopedArchive ownedView;  // the view a sub-path opened
    QuitQuery quitRequested;
    std::string namePattern;
    bool verifyBeforeRename = false;
    int32_t filesExtracted = 0;
};

}  // namespace Bootstrapper
