// The archive engine's error codes and its last error.
//
// The archive last error is one process-wide value (not per thread), 0 at start. Engine
// functions set it when they fail and never clear it on success. Independently, a failure
// pushes one entry onto the calling thread's error chain (core/error/error.h) in category 4
// with the code and a text that starts with the reporting function's name and " - ". Two
// failures set the calling thread's core last error instead of the archive last error: out of
// handles (2201) and a second close of an archive (6).
//
// The texts the engine pushes are formatted into 1024 bytes (longer ones are cut).
//
// Threads: any thread; the last error is a relaxed atomic, so concurrent failures leave one of
// their codes.
#pragma once

#include <cstdint>

// The codes, by the names their messages use.
inline constexpr int32_t ZFILE_ERROR_FILE_NOT_FOUND = 2;
inline constexpr int32_t ZFILE_ERROR_INVALID_HANDLE = 6;
inline constexpr int32_t ZFILE_ERROR_HANDLE_EOF = 38;
inline constexpr int32_t ZFILE_ERROR_INVALID_PARAMETER = 87;
inline constexpr int32_t ZFILE_ERROR_FILE_IO_ERROR = 104;
inline constexpr int32_t ZFILE_ERROR_NOT_ARCHIVE = 108;
inline constexpr int32_t ZFILE_ERROR_INVALID_PARAMETERS = 110;
inline constexpr int32_t ZFILE_ERROR_PATCH_FAILED = 131;  // pushed only, never the last error
inline constexpr int32_t ZFILE_ERROR_BAD_PATHNAME = 161;
inline constexpr int32_t ZFILE_ERROR_FILE_INVALID = 1006;
inline constexpr int32_t ZFILE_ERROR_NOT_AUTHENTICATED = 1244;
inline constexpr int32_t ZFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
inline constexpr int32_t ZFILE_ERROR_COPY_READ_FAILED = 2002;
inline constexpr int32_t ZFILE_ERROR_COPY_WRITE_FAILED = 2003;
inline constexpr int32_t ZFILE_ERROR_OPEN_FAILED = 2012;
inline constexpr int32_t ZFILE_ERROR_NOT_LOCAL = 2100;
inline constexpr int32_t ZFILE_ERROR_INIT_TABLE = 2200;
inline constexpr int32_t ZFILE_ERROR_OUT_OF_HANDLES = 2201;

// The archive last error.
int32_t ZFileGetLastError();
void ZFileSetLastError(int32_t code);

namespace Corvalen::Kovex {

// One row of the error table: the constant's name and what the code means.
struct ArchiveErrorInfo {
    int32_t code;
    const char* constant;  // "" for the codes without a constant (0 and 131)
    const char* meaning;
};

// The row of a code, or null for a code the engine does not use.
const ArchiveErrorInfo* FindArchiveError(int32_t code);

// Formats the message (Corvalen::String::Printf rules, "%I64" accepted) and pushes it with
// `code` in the archive category. The archive last error is not touched.
void PushArchiveError(int32_t code, const char* format, ...);
// Sets the archive last error to `code`, then as PushArchiveError.
void FailArchive(int32_t code, const char* format, ...);
// Sets the calling thread's core last error to `code`, then as PushArchiveError.
void FailThread(int32_t code, const char* format, ...);

// The messages that more than one function pushes.
inline constexpr const char kMsgInvalidHandle[] = "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE";

}  // namespace Corvalen::Kovex
