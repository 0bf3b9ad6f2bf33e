// File utilities on the file API: reading a whole file, reading a small file by path up to a
// limit, giving a path to the login user, and
// the byte-range copy between file streams and archive IO streams that the archive engine's
// write journal uses (the archive side is reached through core/file/archive_io.h).
//
// Threads: any thread; a stream or IO handle is used by one thread at a time (the caller
// serialises). Everything blocks the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/file/archive_io.h"
#include "core/file/file_types.h"
#include "core/util/inline_byte_buffer.h"

namespace Corvalen::File {

// Reads the whole stream into a new buffer of size + 1 bytes ending in 0, which the caller frees
// with free; *length (when not null) gets the size. False, and nothing allocated (*buffer null
// once a read was tried), for an empty stream, one of 2 GiB or more, or a short or failed read
// (the read's last error stays).
bool ReadWholeFile(StreamRecord* stream, char** buffer, int32_t* length);

// What ReadSmallFile found.
enum class SmallFileResult {
    kRead,        // *out holds the whole file
    kTooLarge,    // the file holds more than the limit; *out holds its first `limit` bytes
    kFolder,      // the path names a folder; *out unchanged
    kUnreadable,  // missing, not to be opened, or a read failed; *out unchanged
    kNotRegular,  // a named pipe, device or socket that was not to be read; *out unchanged
};

// What ReadSmallFile may read.
enum class SmallFileKinds {
    // A regular file only (links followed). A named pipe, a device or a socket in its place is
    // refused at once (kNotRegular), without waiting for a writer or reading a device without
    // end: what the program reads from its bundle or the user's folders is always a file.
    kRegularOnly,
    // Whatever the path names; opening a named pipe waits for its writer.
    kAny,
};

// Reads the file at `path` through the file API (so layers pushed on the stack serve it) until a
// read comes back short, at its end: the size the file reports is never trusted, so a file that
// grows or shrinks meanwhile, a /proc file (which reports 0 bytes) or (with kAny) a pipe is read
// as it is. At most limit + 1 bytes are read; the byte past the limit tells a file that is too
// large. Callers map the results to their own errors. kRead and kTooLarge leave the last error as
// it was; the others keep the file API's. A null path or out gives kUnreadable.
SmallFileResult ReadSmallFile(const char* path, size_t limit, std::string* out,
                              SmallFileKinds kinds = SmallFileKinds::kRegularOnly);

// Whether the thread's last failure of the file API was for want of room: the volume is full
// (ENOSPC) or the user's quota is used up (EDQUOT), whichever way the failing call reported it
// (last error 11, the errno + 100 of a write, or the errno kept beside another code by an open,
// a folder's creation or a move). Clear with ClearFailure before the call that is asked about,
// so that an earlier failure's reason is not taken for its own.
bool IsOutOfSpace();
// Forgets the thread's last error and the errno kept beside it.
void ClearFailure();

// lchown of the path to the login user's uid, group unchanged. False when the login name, its
// user record or the lchown cannot be had; no last error.
bool ChownToLoginUser(const char* path);

// The effective user the utilities act on (root-only steps: preallocation, giving new folders to
// the login user): geteuid(), unless a test set another.
uint32_t GetEffectiveUser();
// Test seam: act as `uid` from now on; a negative value goes back to geteuid().
void SetEffectiveUserForTesting(int64_t uid);

// What CopyStreamRange copies between. On each side one end is used: the source stream when set,
// else the source IO handle; the destination IO handle when set, else the destination stream.
// Streams and handles are borrowed; the buffer is the record's own.
struct StreamCopyRecord {
    System_Kovex::IOHandle sourceIO;
    StreamRecord* sourceStream;
    System_Kovex::IOHandle destinationIO;
    StreamRecord* destinationStream;
    Util::InlineByteBuffer<4096> buffer;
};

// Copies `length` bytes from the source at `sourceOffset` to the destination at
// `destinationOffset`. A stream read must deliver all bytes, an IO read must answer true with
// all bytes; a stream write must write all bytes, an IO write's answer is the result (an IO
// handle whose cell holds no record, or no archive IO set, fails). False on any failure, with
// the errors of the calls made (last error 8 for a negative length or a missing end).
bool CopyStreamRange(StreamCopyRecord* record, int64_t sourceOffset, int64_t destinationOffset,
                     int32_t length);

// An empty handle (null) answers true and does nothing. Otherwise the archive IO's answer for
// the handle's record; false when the cell holds no record or no archive IO is set.
bool SetIOHandleSize(System_Kovex::IOHandle handle, int64_t size);
bool FlushIOHandle(System_Kovex::IOHandle handle);

}  // namespace Corvalen::File
