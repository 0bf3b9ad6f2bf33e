// Helpers shared by the tests of the file module: a temporary folder per test, small file
// helpers, and a recording layer that can be pushed on the process-wide stack to watch every
// request and inject failures.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/layer_stack.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::File::Testing {

// A fresh folder under `root`, removed with everything in it at destruction.
class TempDir : public ostv::testing::TempFolder {
public:
    explicit TempDir(const std::string& root = "/tmp")
        : ostv::testing::TempFolder("core_file_test", root) {}
};

using ostv::testing::Exists;
using ostv::testing::Permissions;
using ostv::testing::ReadFile;
using ostv::testing::WriteFile;

inline std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return data;
}

inline std::string NewestMessage() {
    Error::ErrorEntry* head = Error::GetErrorChain();
    return head != nullptr && head->message != nullptr ? head->message : "";
}

inline int NewestCategory() {
    Error::ErrorEntry* head = Error::GetErrorChain();
    return head != nullptr ? head->category : -1;
}

// What the recording layer saw and what it should do. One process-wide instance; tests reset it.
struct Recorder {
    std::mutex mutex;
    std::vector<uint64_t> ops;
    std::vector<std::string> paths;  // the request's path ("" when none), per op
    uint64_t failOp = UINT64_MAX;    // the op to refuse
    // When set, only the requests of failOp for which it answers true are refused.
    std::function<bool(const FileRequest*)> failWhen;
    int failCode = 0;
    int failErrno = 0;  // the system's reason kept beside failCode (0: none)
    std::string failMessage;
    // Called (outside the lock) before a request is passed on.
    std::function<void(FileRequest*)> before;

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        ops.clear();
        paths.clear();
        failOp = UINT64_MAX;
        failWhen = nullptr;
        failCode = 0;
        failErrno = 0;
        failMessage.clear();
        before = nullptr;
    }
    std::vector<uint64_t> Ops() {
        std::lock_guard<std::mutex> lock(mutex);
        return ops;
    }
    size_t Count(uint64_t op) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (uint64_t seen : ops)
            n += seen == op ? 1 : 0;
        return n;
    }
};

inline Recorder& GetRecorder() {
    static Recorder* recorder = new Recorder();
    return *recorder;
}

inline bool RecordingSlot(LayerRef* link, FileRequest* request) {
    Recorder& recorder = GetRecorder();
    std::function<void(FileRequest*)> before;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.ops.push_back(request->op);
        recorder.paths.push_back(request->path != nullptr ? request->path : "");
        if (request->op == recorder.failOp && (!recorder.failWhen || recorder.failWhen(request))) {
            Error::SetLastError(recorder.failCode);
            if (recorder.failErrno != 0)
                Error::SetSavedOsError(recorder.failErrno);
            Error::Push(recorder.failCode, recorder.failMessage.c_str(), Error::CATEGORY_FILE);
            return false;
        }
        before = recorder.before;
    }
    if (before)
        before(request);
    return DispatchBelow(link, request);
}

constexpr FileSystemOps MakeRecordingTable() {
    FileSystemOps ops{};
    for (auto& slot : ops.slots)
        slot = &RecordingSlot;
    return ops;
}

inline constinit const FileSystemOps FileStack_Recording = MakeRecordingTable();

// Pushes the recording layer on the process-wide stack for the life of the object.
class ScopedRecordingLayer {
public:
    ScopedRecordingLayer() {
        GetRecorder().Reset();
        PushLayer(GetGlobalStack(), &FileStack_Recording);
    }
    ~ScopedRecordingLayer() {
        PopLayer(GetGlobalStack(), &FileStack_Recording);
        GetRecorder().Reset();
    }
    ScopedRecordingLayer(const ScopedRecordingLayer&) = delete;
    ScopedRecordingLayer& operator=(const ScopedRecordingLayer&) = delete;
};

// The identities of a stack's nodes from the top down.
inline std::vector<const FileSystemOps*> Identities(LayerRef* stack) {
    std::vector<const FileSystemOps*> out;
    LayerRef walker(*stack);
    while (FileSystemLayer* node = walker.Get()) {
        out.push_back(node->identity);
        walker = node->next;
    }
    return out;
}

}  // namespace Corvalen::File::Testing
