// The archive engine's half of the core's archive IO (core/file/archive_io.h): an IO handle is a
// cell holding an IOFileRecord (an HZFILERecord), and each operation runs on the record's own IO
// stack as the file API runs it; a cell holding null, or a stack without the operation, answers
// false.
//
// Threads: install and remove on the thread that starts or stops the archive engine, while no
// other thread copies to or from archive files. RegisterKovexModule installs it.
#pragma once

namespace System_Kovex {

// Sets the core's archive IO to this dispatch.
void InstallArchiveIO();
// Clears it again.
void RemoveArchiveIO();

}  // namespace System_Kovex
