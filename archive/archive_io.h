// The archive engine's half of the core's archive IO (core/file/archive_io.h): each operation
// becomes an IORequest (archive/io_request.h) for the handle's record, served by the top layer
// of its IO stack; a record without an IO stack, or a layer without an entry for the op,
// answers false.
//
// Threads: install and remove on the thread that starts or stops the archive engine, while no
// other thread copies to or from archive files.
#pragma once

namespace System_Kovex {

// Sets the core's archive IO to this dispatch: done when the archive engine starts.
void InstallArchiveIO();
// Clears it again: done when the archive engine shuts down.
void RemoveArchiveIO();

}  // namespace System_Kovex
