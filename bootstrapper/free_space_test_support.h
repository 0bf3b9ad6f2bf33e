// A file layer for the engine's tests that answers every free-space question of the process-wide
// file stack with the test's value, or fails it (the space cannot be measured), for the life of
// the object.
//
// Threads: the answer is read by whichever thread asks; make and drop the layer on the test's
// thread while the engine is not measuring (one layer at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/file/file_request.h"
#include "core/file/layer_stack.h"

namespace Bootstrapper::testing {

class ScopedFreeSpace {
public:
    // nullopt: every free-space question fails.
    explicit ScopedFreeSpace(std::optional<int64_t> bytes) {
        Known().store(bytes.has_value());
        Bytes().store(bytes.value_or(0));
        Corvalen::File::PushLayer(Corvalen::File::GetGlobalStack(), &Table());
    }
    ~ScopedFreeSpace() { Corvalen::File::PopLayer(Corvalen::File::GetGlobalStack(), &Table()); }
    ScopedFreeSpace(const ScopedFreeSpace&) = delete;
    ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;

private:
    static std::atomic<bool>& Known() {
        static std::atomic<bool> known{false};
        return known;
    }
    static std::atomic<int64_t>& Bytes() {
        static std::atomic<int64_t> bytes{0};
        return bytes;
    }
    static bool Answer(Corvalen::File::LayerRef* /*link*/, Corvalen::File::FileRequest* request) {
        if (!Known().load())
            return false;
        request->offset = Bytes().load();
        return true;
    }
    static const Corvalen::File::FileSystemOps& Table() {
        static const Corvalen::File::FileSystemOps table = [] {
            Corvalen::File::FileSystemOps ops{};
            ops.slots[Corvalen::File::SlotOfOp(Corvalen::File::FILE_OP_GET_FREE_SPACE)] = &Answer;
            return ops;
        }();
        return table;
    }
};

}  // namespace Bootstrapper::testing
