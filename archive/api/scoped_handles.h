// Scoped owners of an open archive (HZARCHIVE), an open file (HZFILE) and an archive enumerator:
// each closes what it
// holds when it goes out of scope, so an early return or a failed test assertion leaves nothing
// open.
//
//     Corvalen::Kovex::ScopedArchive archive;
//     if (!ZFileOpenArchive(path, 0, kOpenLoadTables, archive.out()))
//         return false;
//     Corvalen::Kovex::ScopedFile file;
//     ZFileOpenFile(archive.get(), "name", 0, file.out());
//
// The closer decides how a handle is closed: the engine's own ZFileCloseArchive and
// ZFileCloseFile for ScopedArchive and ScopedFile; a caller that routes its archive calls through
// an interface of its own instantiates ScopedHandle with a closer that goes through it.
//
// Ownership: one owner at a time; moving hands the handle on, release() gives it up unclosed.
// Threads: an owner is used by one thread at a time (the engine's rules for the handle apply).
#pragma once

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"

namespace Corvalen::Kovex {

// `Closer` is called as closer(handle) -> bool, only for a held handle (not Handle{}).
template <typename Handle, typename Closer>
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(Handle handle) : handle_(handle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other)
            Reset(other.release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }
    // Closes what is held and gives the room to an open call, which stores its handle there.
    Handle* out() {
        Reset();
        return &handle_;
    }
    // Gives the handle up without closing it.
    Handle release() {
        const Handle handle = handle_;
        handle_ = Handle{};
        return handle;
    }
    // Closes what is held (if anything) and holds `handle` instead.
    void Reset(Handle handle = Handle{}) {
        if (handle_ != Handle{})
            Closer()(handle_);
        handle_ = handle;
    }
    // Closes now: the closer's answer, false when nothing was held.
    bool Close() {
        const Handle handle = release();
        return handle != Handle{} && Closer()(handle);
    }

private:
    Handle handle_{};
};

struct EngineArchiveCloser {
    bool operator()(HZARCHIVE archive) const { return ZFileCloseArchive(archive); }
};
struct EngineFileCloser {
    bool operator()(HZFILE file) const { return ZFileCloseFile(file); }
};

struct EngineEnumeratorCloser {
    bool operator()(Enumerator* enumerator) const {
        return ZFileCloseArchiveEnumerator(enumerator);
    }
};

using ScopedArchive = ScopedHandle<HZARCHIVE, EngineArchiveCloser>;
using ScopedFile = ScopedHandle<HZFILE, EngineFileCloser>;
using ScopedEnumerator = ScopedHandle<Enumerator*, EngineEnumeratorCloser>;

}  // namespace Corvalen::Kovex
