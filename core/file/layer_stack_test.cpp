/*
 * Exercises the file module's layer stack: how the global stack is built by the first file
 * operation, how a request travels down the layers, how layers are pushed, popped, swapped,
 * replaced and cloned, and what happens when threads do this at once. Most checks compare a
 * stack's identity tables, top first, with an expected list, or send a request and see which slot
 * answered. Tests in one process share the global stack, so those that push onto it here also pop
 * what they pushed, and many begin with a GetFileType call to have it built. Checks that need an
 * untouched stack run in a child process.
 */
#include "core/file/layer_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <thread>

#include "core/file/file_api.h"
#include "core/file/file_test_support.h"
#include "core/file/null_layer.h"
#include "core/file/posix_layer.h"
#include "core/file/streaming_hooks.h"

namespace Corvalen::File {
namespace {

using Testing::FileStack_Recording;
using Testing::GetRecorder;
using Testing::Identities;
using Testing::ScopedRecordingLayer;
using Testing::TempDir;

using Stack = std::vector<const FileSystemOps*>;
// What the global stack holds, top first, once the first operation has replaced its single
// FileStack_Default node.
const Stack kDefaultBuilt = {&FileStack_Posix, &FileStack_Null};

// Tables for local stacks: each slot function answers a distinct value through the count.
bool AnswerA(LayerRef*, FileRequest* r) {
    r->count = 1;
    return true;
}
bool AnswerB(LayerRef*, FileRequest* r) {
    r->count = 2;
    return true;
}
bool AnswerC(LayerRef*, FileRequest* r) {
    r->count = 3;
    return true;
}

// Value-initialising ops leaves the other slots null, and Dispatch passes over a null slot. A
// table made here therefore answers one operation and lets the rest fall through to the layers
// below.
constexpr FileSystemOps OneSlot(uint64_t op, SlotFunction entry) {
    FileSystemOps ops{};
    ops.slots[SlotOfOp(op)] = entry;
    return ops;
}
constinit const FileSystemOps kTableA = OneSlot(FILE_OP_READ, &AnswerA);
constinit const FileSystemOps kTableB = OneSlot(FILE_OP_READ, &AnswerB);
constinit const FileSystemOps kTableC = OneSlot(FILE_OP_READ, &AnswerC);
constinit const FileSystemOps kEmptyTable{};

// Stands for the streaming storage's layer table, made known to the core as streaming storage
// does it when it starts; it fills no slot.
constinit const FileSystemOps kStreamingLayer{};
class ScopedStreamingLayer {
public:
    ScopedStreamingLayer() { SetStreamingHooks(&kHooks); }
    // Clears the hooks instead of putting earlier ones back, so the lifetimes of two such objects
    // must not overlap.
    ~ScopedStreamingLayer() { SetStreamingHooks(nullptr); }
    // A copy's destructor would clear the hooks while the first object still counts on them.
    ScopedStreamingLayer(const ScopedStreamingLayer&) = delete;
    ScopedStreamingLayer& operator=(const ScopedStreamingLayer&) = delete;

private:
    // Static storage keeps the address given to SetStreamingHooks valid for as long as the core
    // may hold it.
    static constexpr StreamingHooks kHooks{nullptr, nullptr, &kStreamingLayer, nullptr, nullptr};
};

// Unlike a null slot, which is skipped, this makes the request run inside the layer's own node
// before it goes on down. The thread test needs that, so that nodes get popped while requests are
// in them.
bool PassThrough(LayerRef* link, FileRequest* request) {
    return DispatchBelow(link, request);
}
constexpr FileSystemOps MakePassTable() {
    FileSystemOps ops{};
    for (auto& slot : ops.slots)
        slot = &PassThrough;
    return ops;
}
constinit const FileSystemOps kPassTable = MakePassTable();

// Tells which table served a read: 1, 2 or 3 for A, B or C, and -1 when no layer did. The count
// starts at -1 so that a slot that answered true without setting it would not pass for one of the
// tables.
int32_t ReadAnswer(LayerRef* stack) {
    FileRequest request{};
    request.op = FILE_OP_READ;
    request.count = -1;
    return Dispatch(stack, &request) ? request.count : -1;
}

// --- first use -----------------------------------------------------------------------------

// Runs `body` in a new process (gtest re-runs the binary for the death test), so the body's
// file operation really is the first of a process. The child exits 0 when `body` says so.
void InFreshProcess(const std::function<bool()>& body) {
    // The "fast" style merely forks, so the child would inherit the stack that earlier tests had
    // already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code is all that comes back from the child: an EXPECT that fails inside `body`
    // would not fail the parent's test, so bodies return a bool. _Exit leaves at once, without
    // running static destructors.
    EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(LayerStackFirstUse, FirstOperationOfAProcessBuildsPosixOverNull) {
    struct Case {
        const char* name;
        std::function<void()> firstOperation;
    };
    const Case cases[] = {
        {"GetFileType", [] { GetFileType("/"); }},
        {"Open",
         [] {
             StreamRecord* s = nullptr;
             if (Open("/proc/self/status", FILE_MODE_OPEN_READ, &s))
                 Close(s);
         }},
        {"GetFreeSpace", [] { GetFreeSpace("/"); }},
        {"Delete", [] { Delete("/nonexistent/core_file_first_use"); }},
        {"Shutdown",
         [] {
             // Shutdown is the first call here and comes before anything was built. The
             // GetFileType after it must still build the default pair.
             ShutdownFileModule();
             GetFileType("/");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child runs this test again from its first line up to here, so nothing ahead of this
        // call may perform a file operation, or the one in the body would no longer be the first.
        InFreshProcess([&c] {
            c.firstOperation();
            return Identities(GetGlobalStack()) == kDefaultBuilt;
        });
    }
}

TEST(LayerStackFirstUse, FirstOperationIsServedByThePosixLayer) {
    InFreshProcess([] {
        // Nothing has touched the stack: the first request of all reaches the default node.
        return GetFileType("/") == FILE_TYPE_DIRECTORY && GetFileType("/proc/self/status") == 1;
    });
}

TEST(LayerStackFirstUse, LayerPushedBeforeFirstUseSurvivesTheBuild) {
    InFreshProcess([] {
        // The layer lands above the default node, which is still unbuilt. The build has to replace
        // only that node and leave this one on top.
        PushLayer(GetGlobalStack(), &FileStack_Recording);
        if (GetFileType("/") != FILE_TYPE_DIRECTORY)
            return false;
        const bool kept = Identities(GetGlobalStack()) ==
                          Stack{&FileStack_Recording, &FileStack_Posix, &FileStack_Null};
        // One request must be recorded once, even though the stack was built while it was being
        // served.
        return kept && GetRecorder().Count(FILE_OP_GET_FILE_TYPE) == 1;
    });
}

TEST(LayerStackFirstUse, RebuildAfterShutdownAndRelease) {
    // Makes sure there is a built stack to shut down, whatever ran before.
    GetFileType("/");
    ShutdownFileModule();
    EXPECT_EQ(Identities(GetGlobalStack()), Stack{&FileStack_Default});
    EXPECT_EQ(GetFileType("/"), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);

    // A layer pushed onto a fresh default node is kept when the node is replaced.
    ReleaseGlobalStack();
    PushLayer(GetGlobalStack(), &kEmptyTable);
    EXPECT_EQ(GetFileType("/"), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(Identities(GetGlobalStack()),
              (Stack{&kEmptyTable, &FileStack_Posix, &FileStack_Null}));
    // Leaves the plain default stack for the tests that follow.
    EXPECT_TRUE(PopLayer(GetGlobalStack(), &kEmptyTable));
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
}

TEST(LayerStackFirstUse, ConcurrentFirstUseBuildsOneStack) {
    // Puts the process back to an unbuilt stack, so that the threads below compete to build it.
    ReleaseGlobalStack();
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their first calls fall as close
    // together as possible.
    std::latch start(kThreads);
    std::atomic<int> directories{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (GetFileType("/") == FILE_TYPE_DIRECTORY)
                ++directories;
        });
    }
    for (auto& t : threads)
        t.join();
    // Threads that lose the race must be served as well, not just the one that builds.
    EXPECT_EQ(directories.load(), kThreads);
    // A second build would show up as extra identities in this list.
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
}

// --- dispatch, push, pop, find -------------------------------------------------------------

TEST(LayerStack, DispatchSkipsEmptySlotsAndFailsQuietlyWhenNoLayerServes) {
    LayerRef stack;
    EXPECT_EQ(ReadAnswer(&stack), -1);  // empty stack
    PushLayer(&stack, &kTableA);
    PushLayer(&stack, &kEmptyTable);
    EXPECT_EQ(ReadAnswer(&stack), 1);  // the empty layer on top is skipped

    // A marker value: if one of the failing dispatches below set the last error, the final check
    // would no longer find 4321.
    Error::SetLastError(4321);
    FileRequest request{};
    request.op = FILE_OP_WRITE;  // no layer fills it
    EXPECT_FALSE(Dispatch(&stack, &request));
    request.op = 12;  // not a slot's op
    EXPECT_FALSE(Dispatch(&stack, &request));
    request.op = 256;
    EXPECT_FALSE(Dispatch(&stack, &request));
    EXPECT_EQ(Error::GetLastError(), 4321);
}

TEST(LayerStack, PopOnlyTakesTheNamedTopLayer) {
    LayerRef stack;
    EXPECT_FALSE(PopLayer(&stack, &kTableA));  // empty
    PushLayer(&stack, &kTableA);
    PushLayer(&stack, &kTableB);
    // A refused pop must leave the stack as it was, which the next line checks.
    EXPECT_FALSE(PopLayer(&stack, &kTableA));  // not the top
    EXPECT_EQ(Identities(&stack), (Stack{&kTableB, &kTableA}));
    EXPECT_TRUE(PopLayer(&stack, &kTableB));
    EXPECT_EQ(Identities(&stack), Stack{&kTableA});
    EXPECT_EQ(ReadAnswer(&stack), 1);
}

TEST(LayerStack, FindLayerAndNativeStack) {
    // Registers the streaming table with the core but does not push it, so the first
    // GetNativeStack below finds no such layer in the stack.
    ScopedStreamingLayer streaming;
    GetFileType("/");
    LayerRef found;
    // The result is the stack from the found layer downwards. Posix is on top here, so that is the
    // whole stack.
    FindLayer(&found, &FileStack_Posix);
    EXPECT_EQ(Identities(&found), kDefaultBuilt);
    // A miss must empty the cell, which still holds the Posix node from the call before.
    FindLayer(&found, &kTableC);
    EXPECT_FALSE(found);

    LayerRef native;
    GetNativeStack(&native);
    // Compares node addresses: the result shares the global stack's nodes and is no copy of them.
    EXPECT_EQ(native.Get(), GetGlobalStack()->Get());  // no streaming layer: the whole stack

    // With a streaming layer (and another layer over it), the native stack is what lies below.
    PushLayer(GetGlobalStack(), &kStreamingLayer);
    PushLayer(GetGlobalStack(), &FileStack_Recording);
    GetNativeStack(&native);
    EXPECT_EQ(Identities(&native), kDefaultBuilt);
    // The streaming table fills no slot yet, so requests still reach the disk through it.
    EXPECT_EQ(GetFileType("/"), FILE_TYPE_DIRECTORY);
    EXPECT_TRUE(IsNativeDirectory("/"));
    // Pops go in reverse order of the pushes, because PopLayer refuses a layer that is not on top.
    EXPECT_TRUE(PopLayer(GetGlobalStack(), &FileStack_Recording));
    EXPECT_TRUE(PopLayer(GetGlobalStack(), &kStreamingLayer));
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
}

TEST(LayerStack, SwapGlobalStackHandsTheStackOverAndBack) {
    GetFileType("/");
    LayerRef mine;
    SwapGlobalStack(&mine);  // empty cell: the process gets a fresh default node
    EXPECT_EQ(Identities(&mine), kDefaultBuilt);
    EXPECT_EQ(Identities(GetGlobalStack()), Stack{&FileStack_Default});
    // Builds a second default stack in the process while `mine` keeps the first.
    EXPECT_EQ(GetFileType("/"), FILE_TYPE_DIRECTORY);
    // The cell is no longer empty, so this is a plain exchange: the first stack goes back to the
    // process and the second comes out.
    SwapGlobalStack(&mine);
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
    EXPECT_EQ(Identities(&mine), kDefaultBuilt);  // the rebuilt one
}

TEST(LayerStack, ReplaceRaiseAndClone) {
    LayerRef stack;
    // Pushed from the bottom up, so the stack reads A, B, C from the top.
    PushLayer(&stack, &kTableC);
    PushLayer(&stack, &kTableB);
    PushLayer(&stack, &kTableA);
    ASSERT_EQ(ReadAnswer(&stack), 1);

    // Replacing A's entries by C's: the top now answers 3, and its identity is C.
    ReplaceLayerIn(&stack, &kTableA, &kTableC);
    EXPECT_EQ(ReadAnswer(&stack), 3);
    EXPECT_EQ(Identities(&stack), (Stack{&kTableC, &kTableB, &kTableC}));

    // A clone is built from the identity tables, not from the entries changed in place.
    ReplaceSlot(&stack, &kTableC, &kTableB, FILE_OP_READ);
    EXPECT_EQ(ReadAnswer(&stack), 2);
    LayerRef clone;
    CloneStack(&stack, &clone);
    EXPECT_EQ(Identities(&clone), Identities(&stack));
    // The clone's top is made afresh from kTableC and so answers 3, where the original answers 2.
    EXPECT_EQ(ReadAnswer(&clone), 3);
    EXPECT_NE(clone.Get(), stack.Get());

    // Raise: an empty top slot takes the entries one layer up.
    LayerRef raised;
    PushLayer(&raised, &kTableC);
    PushLayer(&raised, &kTableB);
    PushLayer(&raised, &kEmptyTable);
    // The read entries each move up by one node: B's into the empty top, C's into the middle, and
    // the bottom is left null.
    RaiseSlot(&raised, FILE_OP_READ);
    EXPECT_EQ(GetSlot(raised.Get(), FILE_OP_READ), &AnswerB);
    EXPECT_EQ(GetSlot(raised->next.Get(), FILE_OP_READ), &AnswerC);
    EXPECT_EQ(GetSlot(raised->next->next.Get(), FILE_OP_READ), nullptr);
    // If this call moved entries regardless, the bottom's null would now come up into the middle.
    RaiseSlot(&raised, FILE_OP_READ);  // top filled: nothing moves
    EXPECT_EQ(GetSlot(raised->next.Get(), FILE_OP_READ), &AnswerC);
}

// If each node's release released the next one by a nested call, dropping the last reference to
// this chain would nest 10000 calls deep.
TEST(LayerStack, ReleasingTheLastReferenceFreesTheChain) {
    LayerRef stack;
    for (int i = 0; i < 10000; ++i)
        PushLayer(&stack, &kEmptyTable);  // no deep recursion
    // A raw pointer holds no reference, so the count of 2 below comes from `stack` and `extra`
    // alone.
    FileSystemLayer* top = stack.Get();
    LayerRef extra(stack);
    EXPECT_EQ(top->references, 2u);
    stack.Reset();
    // The node may still be read because `extra` holds it. After the next Reset `top` dangles and
    // must not be used.
    EXPECT_EQ(top->references, 1u);
    extra.Reset();  // ASan reports a leak or a double free here if counting is wrong
}

// --- the recording layer: sees every request, injects failures -----------------------------

TEST(LayerStackRecording, PushedLayerSeesEveryRequestIncludingInnerOnes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    // Written before the recording layer goes on, so that nothing the helper does can appear in
    // the recorded list.
    Testing::WriteFile(a, "hello");
    ScopedRecordingLayer layer;

    ASSERT_TRUE(Copy(a.c_str(), b.c_str(), false));
    // Copy's own Opens, ReadAt, WriteAt and Closes come down from the top of the stack.
    const std::vector<uint64_t> expected = {
        FILE_OP_COPY,    FILE_OP_OPEN,     FILE_OP_OPEN,  FILE_OP_GET_FILE_INFO,
        FILE_OP_READ_AT, FILE_OP_WRITE_AT, FILE_OP_CLOSE, FILE_OP_CLOSE};
    // Compared in order: the Copy request is recorded on its way down, ahead of the inner requests
    // it causes. The five bytes of "hello" take a single ReadAt and WriteAt pair.
    EXPECT_EQ(GetRecorder().Ops(), expected);

    GetRecorder().Reset();
    StreamRecord* s = nullptr;
    ASSERT_TRUE(Open(b.c_str(), FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_MUST_EXIST, &s));
    char buffer[8];
    int32_t count = 5;
    int64_t position = 0;
    EXPECT_TRUE(Read(s, buffer, &count));
    // The read left the position at 5. Without going back to 0 the write would append instead of
    // overwriting.
    EXPECT_TRUE(Seek(s, 0, 0));
    // The assignment yields `count` itself, so its address is passed with the value already set to
    // 2.
    EXPECT_TRUE(Write(s, "HE", &(count = 2)));
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_TRUE(SetSize(s, 4, 0));  // its inner Seek and Tell come down from the top too
    EXPECT_TRUE(Flush(s));
    EXPECT_TRUE(Close(s));
    const std::vector<uint64_t> streamOps = {
        FILE_OP_OPEN,     FILE_OP_READ, FILE_OP_SEEK, FILE_OP_WRITE, FILE_OP_TELL,
        FILE_OP_SET_SIZE, FILE_OP_SEEK, FILE_OP_TELL, FILE_OP_FLUSH, FILE_OP_CLOSE};
    EXPECT_EQ(GetRecorder().Ops(), streamOps);
    // "hello" became "HEllo" by the two-byte write at 0, and SetSize then cut it to four bytes.
    EXPECT_EQ(Testing::ReadFile(b), "HEll");

    // GetFileType of a null path dispatches nothing.
    GetRecorder().Reset();
    EXPECT_EQ(GetFileType(nullptr), 0u);
    EXPECT_TRUE(GetRecorder().Ops().empty());
}

TEST(LayerStackRecording, InjectedFailureReachesTheCallerWithErrorAndChain) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    Testing::WriteFile(a, Testing::Pattern(1000));
    ScopedRecordingLayer layer;
    struct Case {
        const char* name;
        uint64_t failOp;
        std::function<bool()> call;
        std::function<void()> check;
    };
    // Each row gives the operation to fail, the call that must report it and a check on the files
    // afterwards. In the copy row it is an inner ReadAt that fails. Both files have been opened by
    // then, so the copy has to remove the destination again.
    const Case cases[] = {
        {"open", FILE_OP_OPEN,
         [&] {
             StreamRecord* s = nullptr;
             return Open(a.c_str(), FILE_MODE_OPEN_READ, &s);
         },
         [] {}},
        {"copy's read", FILE_OP_READ_AT, [&] { return Copy(a.c_str(), b.c_str(), false); },
         [&] { EXPECT_FALSE(Testing::Exists(b)) << "a failed copy leaves no destination"; }},
        {"move", FILE_OP_MOVE, [&] { return Move(a.c_str(), b.c_str()); },
         [&] { EXPECT_TRUE(Testing::Exists(a)); }},
        {"file type", FILE_OP_GET_FILE_TYPE,
         [&] { return GetFileType(a.c_str()) == FILE_TYPE_FILE; }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case fails with code 9, so entries left by the case before would satisfy the
        // checks below.
        Error::SetErrorChain(nullptr);
        {
            std::lock_guard<std::mutex> lock(GetRecorder().mutex);
            GetRecorder().failOp = c.failOp;
            GetRecorder().failCode = 9;
            GetRecorder().failMessage = std::string("injected ") + c.name;
        }
        EXPECT_FALSE(c.call());
        EXPECT_EQ(Error::GetLastError(), 9);
        EXPECT_TRUE(Error::HasCode(Error::GetErrorChain(), 9));
        std::vector<Error::ErrorEntry*> entries;
        ASSERT_TRUE(Error::CollectByCategoryAndCode(Error::GetErrorChain(), Error::CATEGORY_FILE, 9,
                                                    entries));
        // The message carries the case's name, which ties the entry to this failure and not just
        // to its code.
        EXPECT_EQ(std::string(entries.back()->message), std::string("injected ") + c.name);
        c.check();
    }
    Error::SetErrorChain(nullptr);
}

TEST(LayerStackRecording, PopRestoresThePreviousStack) {
    GetFileType("/");
    // Kept as an address, since the pop must bring back the very same node and not just an equal
    // list of identities.
    const FileSystemLayer* before = GetGlobalStack()->Get();
    {
        ScopedRecordingLayer layer;
        EXPECT_EQ(Identities(GetGlobalStack()),
                  (Stack{&FileStack_Recording, &FileStack_Posix, &FileStack_Null}));
        GetFileType("/");
        EXPECT_EQ(GetRecorder().Count(FILE_OP_GET_FILE_TYPE), 1u);
    }
    EXPECT_EQ(GetGlobalStack()->Get(), before);
    GetFileType("/");
    // Holds only if leaving the scope cleared what was recorded in it and the call just made no
    // longer went through the recorder.
    EXPECT_TRUE(GetRecorder().Ops().empty());
}

// --- threads -------------------------------------------------------------------------------

// Blocks inside its slot until released, to pop its node while a request is inside it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by `mutex` and go from false to true once; `changed` announces either
    // of them.
    bool entered = false;
    bool released = false;
};
// A slot is a plain function pointer with no room for context, so the gate is reached through a
// global. It must be set before the gated slot can run and stay valid until the thread inside has
// been joined.
Gate* g_gate = nullptr;

bool GatedSlot(LayerRef* link, FileRequest* request) {
    {
        std::unique_lock<std::mutex> lock(g_gate->mutex);
        g_gate->entered = true;
        g_gate->changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread see `entered` and later set
        // `released`. The time limit keeps a failing test from hanging.
        g_gate->changed.wait_for(lock, std::chrono::seconds(10), [] { return g_gate->released; });
    }
    // The node must still be alive here, although it was popped meanwhile (ASan would see it).
    EXPECT_EQ(link->Get()->identity, &kTableA);
    // The popped node still links to the layers beneath it, so the request goes on to the Posix
    // layer and gets its normal answer.
    return DispatchBelow(link, request);
}
constinit const FileSystemOps kGatedTable = OneSlot(FILE_OP_GET_FILE_TYPE, &GatedSlot);

TEST(LayerStackThreads, PoppedNodeLivesUntilTheRequestInsideItReturns) {
    GetFileType("/");
    Gate gate;
    g_gate = &gate;
    // kGatedTable's slot, under kTableA's identity, so the check inside sees it.
    PushLayer(GetGlobalStack(), &kTableA);
    // No other thread is running yet, so the node's slot can be changed in place after the push.
    SetSlot(GetGlobalStack()->Get(), FILE_OP_GET_FILE_TYPE,
            kGatedTable.slots[SlotOfOp(FILE_OP_GET_FILE_TYPE)]);
    uint32_t type = 99;
    std::thread inside([&] { type = GetFileType("/"); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Popping before the request has entered the node would prove nothing, so this waits for
        // the slot to report.
        ASSERT_TRUE(
            gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // Must succeed at once, while the other thread is still blocked inside the node.
    EXPECT_TRUE(PopLayer(GetGlobalStack(), &kTableA));
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
    {
        // Setting the flag under the mutex means the waiting slot cannot miss the change between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    // Has to come before `type` is read, and before `gate` goes out of scope while the slot may
    // still be using it.
    inside.join();
    EXPECT_EQ(type, FILE_TYPE_DIRECTORY);
    g_gate = nullptr;
}

TEST(LayerStackThreads, ReadersStayConsistentWhileAnotherThreadPushesAndPops) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir / "f";
    Testing::WriteFile(file, Testing::Pattern(64));
    GetFileType("/");

    constexpr int kReaders = 6;
    constexpr int kChanges = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // One more than the readers, because this thread waits too and starts its changes together
    // with them.
    std::latch start(kReaders + 1);
    ScopedStreamingLayer streaming;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        // `i` is captured by value, as the loop goes on changing it while the thread runs.
        readers.emplace_back([&, i] {
            start.arrive_and_wait();
            StreamRecord* s = nullptr;
            if (!Open(file.c_str(), FILE_MODE_OPEN_READ, &s)) {
                ++wrong;
                return;
            }
            char buffer[64];
            while (!stop.load()) {
                // Even readers send requests by path, odd ones through their open stream, so both
                // kinds meet the changing stack.
                if (i % 2 == 0) {
                    if (GetFileType(file.c_str()) != FILE_TYPE_FILE)
                        ++wrong;
                } else {
                    // Set again on each pass because the call writes the number of bytes read back
                    // into it.
                    int32_t count = 64;
                    if (!ReadAt(s, buffer, 0, &count, 0) || count != 64)
                        ++wrong;
                }
                LayerRef native;
                GetNativeStack(&native);
                // There are layers below the streaming layer at every moment, so an empty result
                // means the lookup saw a half-made change.
                if (!native)
                    ++wrong;
            }
            Close(s);
        });
    }
    start.arrive_and_wait();
    for (int i = 0; i < kChanges; ++i) {
        // This table forwards from a filled slot, so a reader's request can be inside the node at
        // the moment it is popped.
        PushLayer(GetGlobalStack(), &kPassTable);
        if (i % 3 == 0)
            PushLayer(GetGlobalStack(), &kStreamingLayer);
        // The streaming layer lies above the pass layer and has to go first. It is there in rounds
        // 0, 3, 6 and so on, 1000 of the 3000.
        if (i % 3 == 0) {
            EXPECT_TRUE(PopLayer(GetGlobalStack(), &kStreamingLayer));
        }
        EXPECT_TRUE(PopLayer(GetGlobalStack(), &kPassTable));
    }
    // The readers loop until they see this, so it must come before the joins.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Identities(GetGlobalStack()), kDefaultBuilt);
}

}  // namespace
}  // namespace Corvalen::File
