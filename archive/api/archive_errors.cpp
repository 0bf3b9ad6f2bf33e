/*
 * Turns a failure code and a printf-style text into an entry on the calling thread's error chain,
 * and keeps the engine's process-wide last error in one atomic. The three variadic functions share
 * one formatting helper and differ only in which last error they set before pushing: none, the
 * archive's or the thread's. The lookup table is separate from that path: nothing here consults it
 * while pushing, so a code without a row can still be reported.
 */
#include "archive/api/archive_errors.h"

#include <atomic>
#include <cstdarg>

#include "core/error/error.h"
#include "core/format/printf.h"

namespace {

std::atomic<int32_t> g_archiveLastError{0};

// FindArchiveError returns the first match, so a code needs exactly one row. Callers receive
// pointers into this array, which stay valid because it has static storage.
constexpr Corvalen::Kovex::ArchiveErrorInfo kErrorTable[] = {
    {0, "", "failure without a code"},
    {ZFILE_ERROR_FILE_NOT_FOUND, "ZFILE_ERROR_FILE_NOT_FOUND",
     "archive, file or user data not found"},
    {ZFILE_ERROR_INVALID_HANDLE, "ZFILE_ERROR_INVALID_HANDLE", "handle names no open archive"},
    {ZFILE_ERROR_HANDLE_EOF, "ZFILE_ERROR_HANDLE_EOF",
     "a read delivered fewer bytes than asked or started at or past the end"},
    {ZFILE_ERROR_INVALID_PARAMETER, "ZFILE_ERROR_INVALID_PARAMETER", "invalid argument"},
    {ZFILE_ERROR_FILE_IO_ERROR, "ZFILE_ERROR_FILE_IO_ERROR",
     "a file cannot be opened, read or deleted"},
    {ZFILE_ERROR_NOT_ARCHIVE, "ZFILE_ERROR_NOT_ARCHIVE",
     "not an archive, or no archive behind a file"},
    {ZFILE_ERROR_INVALID_PARAMETERS, "ZFILE_ERROR_INVALID_PARAMETERS",
     "invalid archive-creation parameters"},
    {ZFILE_ERROR_PATCH_FAILED, "", "a patched file cannot be produced"},
    {ZFILE_ERROR_BAD_PATHNAME, "ZFILE_ERROR_BAD_PATHNAME", "path too long"},
    {ZFILE_ERROR_FILE_INVALID, "ZFILE_ERROR_FILE_INVALID",
     "a file entry is unusable, a file cannot be created, or stored data failed a check"},
    {ZFILE_ERROR_NOT_AUTHENTICATED, "ZFILE_ERROR_NOT_AUTHENTICATED", "signature check failed"},
    {ZFILE_ERROR_CANNOT_CREATE_COPY_FILE, "ZFILE_ERROR_CANNOT_CREATE_COPY_FILE",
     "copy target cannot be created"},
    {ZFILE_ERROR_COPY_READ_FAILED, "ZFILE_ERROR_COPY_READ_FAILED", "copy source cannot be read"},
    {ZFILE_ERROR_COPY_WRITE_FAILED, "ZFILE_ERROR_COPY_WRITE_FAILED",
     "copy target cannot be written"},
    {ZFILE_ERROR_OPEN_FAILED, "ZFILE_ERROR_OPEN_FAILED",
     "the archive file exists but cannot be opened"},
    {ZFILE_ERROR_NOT_LOCAL, "ZFILE_ERROR_NOT_LOCAL",
     "archive data not present locally, or its download failed"},
    {ZFILE_ERROR_INIT_TABLE, "ZFILE_ERROR_INIT_TABLE", "the tables cannot be read at open"},
    {ZFILE_ERROR_OUT_OF_HANDLES, "ZFILE_ERROR_OUT_OF_HANDLES", "all 256 slots in use"},
};

// Takes a va_list because a variadic function cannot hand its "..." on to another one. The caller
// owns the list: it calls va_start before and va_end after, and must not read arguments from it in
// between.
void PushFormatted(int32_t code, const char* format, va_list args) {
    char message[Corvalen::String::kPrintfCapacity];
    Corvalen::String::VSNPrintf(message, sizeof message, format, args);
    Corvalen::Error::Push(code, message, Corvalen::Error::CATEGORY_ARCHIVE);
}

}  // namespace

int32_t ZFileGetLastError() {
    // Relaxed order is enough because the value stands alone: a reader may not conclude from the
    // code that other writes of the failing thread are visible.
    return g_archiveLastError.load(std::memory_order_relaxed);
}

void ZFileSetLastError(int32_t code) {
    g_archiveLastError.store(code, std::memory_order_relaxed);
}

namespace Corvalen::Kovex {

const ArchiveErrorInfo* FindArchiveError(int32_t code) {
    for (const ArchiveErrorInfo& row : kErrorTable) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

void PushArchiveError(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PushFormatted(code, format, args);
    va_end(args);
}

void FailArchive(int32_t code, const char* format, ...) {
    // Only this variant touches g_archiveLastError; a caller reading ZFileGetLastError afterwards
    // sees `code` unless another failure has replaced it.
    ZFileSetLastError(code);
    va_list args;
    va_start(args, format);
    PushFormatted(code, format, args);
    va_end(args);
}

void FailThread(int32_t code, const char* format, ...) {
    // The archive last error keeps its earlier value here, so ZFileGetLastError does not reveal
    // this failure.
    Error::SetLastError(code);
    va_list args;
    va_start(args, format);
    PushFormatted(code, format, args);
    va_end(args);
}

}  // namespace Corvalen::Kovex
