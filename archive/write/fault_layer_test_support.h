// A file layer for the tests of interrupted changes: it counts every change made to the files
// whose path starts with a prefix (the archive and its journal beside it): each WriteAt,
// SetSize and Flush. At the change numbered `at` (from 1) it acts:
// - kKill: writes the first half of that write (nothing of a size change or flush) and kills
//   the process with SIGKILL, as a machine stopping mid-way would;
// - kFail: fails that change and every later one with the disk-full error, as a full volume
//   would, leaving the file as it was.
// kCount only counts (and can record what it saw).
//
// Threads: one layer at a time, made and dropped on the test's thread while no file is in use;
// the counter is atomic so a change on any thread counts.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_request.h"
#include "core/file/layer_stack.h"

namespace Corvalen::Kovex::testing {

class ScopedFaultLayer {
public:
    enum class Action { kCount, kKill, kFail };

    // One change as the layer saw it.
    struct Change {
        uint64_t op;
        std::string path;
        int64_t offset;
        int32_t count;
    };

    ScopedFaultLayer(std::string prefix, Action action, int64_t at) {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.prefix = std::move(prefix);
        s.action = action;
        s.at = at;
        s.seen.store(0);
        s.changes.clear();
        File::PushLayer(File::GetGlobalStack(), &Table());
    }
    ~ScopedFaultLayer() { File::PopLayer(File::GetGlobalStack(), &Table()); }
    ScopedFaultLayer(const ScopedFaultLayer&) = delete;
    ScopedFaultLayer& operator=(const ScopedFaultLayer&) = delete;

    int64_t count() const { return Shared().seen.load(); }
    std::vector<Change> changes() const {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.mutex);
        return s.changes;
    }

private:
    struct State {
        std::mutex mutex;
        std::string prefix;
        Action action = Action::kCount;
        int64_t at = 0;
        std::atomic<int64_t> seen{0};
        std::vector<Change> changes;
    };
    static State& Shared() {
        static State state;
        return state;
    }

    static bool Serve(File::LayerRef* link, File::FileRequest* request) {
        State& s = Shared();
        const char* path = request->stream != nullptr ? request->stream->path : nullptr;
        if (path == nullptr || std::string(path).rfind(s.prefix, 0) != 0)
            return File::DispatchBelow(link, request);
        const int64_t number = s.seen.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.changes.push_back({request->op, path, request->offset, request->count});
        }
        if (s.action == Action::kFail && number >= s.at) {
            Error::SetLastError(Error::ERROR_NO_SPACE);
            return false;
        }
        if (s.action == Action::kKill && number == s.at) {
            if (request->op == File::FILE_OP_WRITE_AT && request->count > 1) {
                request->count /= 2;
                File::DispatchBelow(link, request);
            }
            ::kill(::getpid(), SIGKILL);
            for (;;)
                ::pause();
        }
        return File::DispatchBelow(link, request);
    }

    static const File::FileSystemOps& Table() {
        static const File::FileSystemOps table = [] {
            File::FileSystemOps ops{};
            for (uint64_t op :
                 {File::FILE_OP_WRITE_AT, File::FILE_OP_SET_SIZE, File::FILE_OP_FLUSH})
                ops.slots[File::SlotOfOp(op)] = &Serve;
            return ops;
        }();
        return table;
    }
};

}  // namespace Corvalen::Kovex::testing
