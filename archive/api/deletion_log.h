// The archive deletion log: when a log file is set (ZFileSetArchiveLogFile), every archive
// destroy appends "Deleting archive '<name>'", up to 16 return addresses of the destroying
// call stack (innermost first, the innermost one skipped) and a line of 26 dashes.
//
// The stack is walked through the frame-pointer chain (the build keeps frame pointers): each
// frame holds the caller's saved frame pointer and then the return address. Every word is read
// through the kernel (process_vm_readv on our own process, or a write into a pipe where that
// call is refused), so a broken chain ends the walk instead of faulting.
//
// Threads: any thread; nothing here is shared but the log file, which is opened in append mode
// for each record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Kovex {

// Walks the calling thread's frame chain: skips `skip` return addresses, then stores up to
// *count of them (innermost first). True with *count set to the number stored; false, with
// *count unchanged, when reading a frame failed. The walk also ends (true) at a frame pointer
// below 0x1000 or not a multiple of 4, or a return address below 0x1000.
bool CaptureStackFrames(uintptr_t* addresses, uint32_t* count, uint32_t skip);

// "symbol+0xoffset" for an address inside a known symbol, "module+0xoffset" for one inside a
// loaded object without a symbol, else "0x<address>"; cut to the capacity.
void DescribeCodeAddress(uintptr_t address, char* buffer, size_t capacity);

// Appends the deletion record of `archiveName` to `logPath`; nothing when the file cannot be
// opened.
void WriteDeletionRecord(const char* logPath, const char* archiveName);

}  // namespace Corvalen::Kovex
