// File numbers: Corvalen::Inode::GetInodeForPath gives every file name a process-unique positive
// 32-bit number, the same for every way of writing one absolute path (letter case, "\" for "/",
// a relative or an absolute form, one trailing separator). It is the storage id of a streamed
// file and the key of its manifest entry.
//
// Numbers are handed out from 1 upwards and never again, not even after Clear: a file that is
// looked up after Clear gets a new, larger number.
//
// The tables live in the core's "Corvalen::Inode" module (core/file/inode_module.h), which frees
// them at shutdown; they are made here on first use.
//
// Threads: any thread; every call holds the module's recursive mutex.
#pragma once

#include <cstdint>

namespace Corvalen::Inode {

// The number of the file `name`; 0 for a null name or one that cannot be made absolute.
int32_t GetInodeForPath(const char* name);
// Forgets every name (numbers handed out are not given out again).
void Clear();

}  // namespace Corvalen::Inode
