/*
 * Exercises both named-pipe loops over real Unix-domain sockets in a temporary folder, checking
 * frame bytes, OnData pieces, error reports and what is left at the path. In most tests one side
 * is a scripted dispatcher and the other either its counterpart or a raw socket the test drives
 * byte by byte, so broken, late or oversized frames can be made at will. The dispatchers record
 * what the loop hands them, and the tests compare those records afterwards. The client's records
 * have no lock and are read once its loop has returned or `stopped` was notified, while the
 * server's are copied out under a mutex. A server must be listening before a client connects,
 * which the runner's constructor waits for, and it is stopped before its dispatcher goes.
 */
#include "core/pipe/named_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/pipe/pipe_test_support.h"
#include "core/thread/thread.h"

namespace Corvalen::NamedPipe {
namespace {

using namespace pipe_test;

// The shape of one OnData call without its bytes, so a test can compare the whole sequence of cuts
// and flags with an expected list.
struct Piece {
    uint32_t length;
    bool last;
    bool operator==(const Piece& other) const {
        return length == other.length && last == other.last;
    }
};

// The format is copied into a string, so it is compared with the kError* messages by content
// rather than by address. The pipe name is not kept.
struct ErrorReport {
    std::string format;
    int error;
};

// A client that sends its requests in order and stops after the last reply.
class ScriptedClient : public Dispatcher {
public:
    ScriptedClient(std::string path, std::vector<std::string> requests, uint32_t timeoutMs = 5000)
        : path_(std::move(path)), requests_(std::move(requests)), timeoutMs_(timeoutMs) {}

    // Pieces are joined in `current_` until the flagged one closes the reply. Since an empty
    // payload brings no call, an empty reply would leave no entry in `replies`.
    void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override {
        pieces.push_back({length, lastPiece});
        current_.append(reinterpret_cast<const char*>(buffer), length);
        if (lastPiece) {
            replies.push_back(current_);
            current_.clear();
        }
    }
    void GetMessage(std::string& message) override {
        // The hook runs after IsRunning said yes and before the loop has its bytes to send. A test
        // that blocks here decides what state the peer is in when the write happens.
        if (beforeSend) {
            beforeSend();
        }
        // There is no bounds check: the index is valid because the loop asks IsRunning first, and
        // that is true only while `next_` is below the number of requests.
        message = requests_[next_++];
    }
    bool IsRunning() override {
        // Stored before `stopped` can be notified, so a test that waited for the notice reads a
        // finished string.
        threadName = Thread::GetThreadName(nullptr);
        bool running = next_ < requests_.size();
        if (!running) {
            // With two requests the calls see `next_` at 0, 1 and 2, and the third notifies. The
            // answer sits in a local, so no member is read after the notice.
            stopped.Notify();
        }
        return running;
    }
    std::string GetPipeName() override { return path_; }
    void OnError(const char* format, const char*, int error) override {
        // The report goes in before the notice, because a test woken by `stopped` may look at
        // `errors` at once.
        errors.push_back({format, error});
        stopped.Notify();
    }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    int GetCancelFd() override { return cancelFd; }

    std::vector<Piece> pieces;
    std::vector<std::string> replies;
    std::vector<ErrorReport> errors;
    std::function<void()> beforeSend;
    int cancelFd = -1;
    std::string threadName;
    Notification stopped;  // the loop has made its last call

private:
    std::string path_;
    std::vector<std::string> requests_;
    // Index of the next request to hand out, which is also the number already handed out.
    size_t next_ = 0;
    uint32_t timeoutMs_;
    std::string current_;
};

// A server that answers "re:" + the request (or what `reply` makes of it). Its records are read
// by the test thread while the loop runs, so they are guarded.
class ReplyServer : public Dispatcher {
public:
    explicit ReplyServer(std::string path, uint32_t timeoutMs = 5000)
        : path_(std::move(path)), timeoutMs_(timeoutMs) {}

    void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override {
        // Requests and pieces share one lock, since the test thread may copy either while the loop
        // is appending. Unlike in the client, the flag does not close the request here: GetMessage
        // does, so empty requests are recorded too.
        std::lock_guard<std::mutex> guard(lock_);
        pieces_.push_back({length, lastPiece});
        current_.append(reinterpret_cast<const char*>(buffer), length);
    }
    void GetMessage(std::string& message) override {
        std::string request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The swap takes the finished request and leaves `current_` empty for the next one.
            // For an empty request OnData was never called, so an empty string is recorded.
            request.swap(current_);
            requests_.push_back(request);
        }
        // Both hooks run outside the lock. A hook that blocks therefore does not keep the test
        // thread from calling Requests() or Errors().
        if (beforeReply) {
            beforeReply();
        }
        message = reply ? reply(request) : "re:" + request;
    }
    bool IsRunning() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            threadName_ = Thread::GetThreadName(nullptr);
        }
        // Reached on each turn of the loop, though the first call is the one the runner waits for:
        // by then the socket accepts connections. The thread name is already stored at that point.
        listening.Notify();
        return running.load();
    }
    std::string GetPipeName() override { return path_; }
    void OnError(const char* format, const char*, int error) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            errors_.push_back({format, error});
        }
        // Given after the lock is released and the report stored, so a test that waited finds the
        // entry in Errors().
        errorReported.Notify();
    }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }

    // This and the three getters below return copies made under the lock, so the result stays
    // valid while the loop goes on appending.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::vector<Piece> Pieces() {
        std::lock_guard<std::mutex> guard(lock_);
        return pieces_;
    }
    std::vector<ErrorReport> Errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }
    std::string ThreadName() {
        std::lock_guard<std::mutex> guard(lock_);
        return threadName_;
    }

    // Atomic because the test thread clears it while the loop thread reads it.
    std::atomic<bool> running{true};
    Notification listening;  // the loop listens and has asked IsRunning once
    Notification errorReported;
    // Both hooks are read by the server thread without the lock, so they must be set before a
    // ServerRunner is made for this dispatcher.
    std::function<std::string(const std::string&)> reply;
    std::function<void()> beforeReply;

private:
    std::string path_;
    uint32_t timeoutMs_;
    std::mutex lock_;
    std::string current_;
    std::vector<std::string> requests_;
    std::vector<Piece> pieces_;
    std::vector<ErrorReport> errors_;
    std::string threadName_;
};

// Runs the server loop on its own thread from construction until Stop (or destruction).
class ServerRunner {
public:
    // Returning only after the first IsRunning call means a client can connect as soon as ok() is
    // true. When the thread cannot be made there is nothing to wait for, and ok() stays false.
    explicit ServerRunner(ReplyServer& server) : server_(server) {
        started_ = CreateServerThread(&server_, &record_);
        if (started_) {
            listening_ = server_.listening.WaitFor();
        }
    }
    // A failed ASSERT leaves the test early, and the thread still has to end then. The runner must
    // be declared after its server, so that it is destroyed first, while the dispatcher still
    // exists.
    ~ServerRunner() { Stop(); }
    bool ok() const { return started_ && listening_; }
    int Stop() {
        // A null record means the thread was never made or was already stopped. The stored code is
        // returned again, so an explicit Stop followed by the destructor is harmless.
        if (!record_) {
            return exitCode_;
        }
        // The loop notices this within its 100 ms wait, so the join below takes about that long at
        // most when no request is being handled.
        server_.running = false;
        Thread::Wait(record_);
        // Read after the wait, when the loop has set it, and before Release gives up the caller's
        // reference, after which the record may be gone.
        exitCode_ = record_->exitCode;
        Thread::Release(record_);
        record_ = nullptr;
        return exitCode_;
    }

private:
    ReplyServer& server_;
    Thread::ThreadRecord* record_ = nullptr;
    bool started_ = false;
    bool listening_ = false;
    // Neither 0 nor -1, the two results of a loop, so a thread that never ran cannot pass for
    // either. The tests start their own `result` at -2 for the same reason.
    int exitCode_ = -2;
};

// Blocks the calling thread until the script is used up or the loop fails. Tests that play the
// server themselves call it from a second thread.
int RunClient(ScriptedClient& client) {
    return NamedPipeClientLoop(&client);
}

// Gives each test its own folder, so a socket left by one test cannot meet another. A test whose
// folder could not be made stops in SetUp before it builds a path.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string PipePath() const { return dir_.File("p.sock"); }
    TempDir dir_;
};

TEST_F(NamedPipeTest, ClientSendsExactFramesAndReadsRepliesInPieces) {
    int listener = CreateListener(PipePath().c_str());
    ASSERT_GE(listener, 0);
    // 258 is 0x0102, so its length goes out as 02 01 00 00. Two different non-zero bytes show the
    // byte order, which a length below 256 would show less clearly.
    std::string medium(258, 'x');
    ScriptedClient client(PipePath(), {"hello", medium});
    int result = -2;
    std::thread loop([&] { result = RunClient(client); });

    int peer = RawAccept(listener);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(RawRead(peer, 9), Bytes({5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
    ASSERT_TRUE(RawSend(peer, Bytes({3, 0, 0, 0, 'a', 'b', 'c'})));
    EXPECT_EQ(RawRead(peer, 4 + 258), Bytes({0x02, 0x01, 0, 0}) + medium);
    std::string large(40000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // 7 is odd, so the bytes run through all 256 values, zero and those above 127 included.
        // Text handling that stops at a NUL or widens a sign would show.
        large[i] = static_cast<char>(i * 7);
    }
    // 40000 is 0x9c40, sent low byte first as 40 9c 00 00.
    ASSERT_TRUE(RawSend(peer, Bytes({0x40, 0x9c, 0, 0}) + large));
    // The client closes after its last reply: the peer sees the end of the stream.
    EXPECT_TRUE(WaitForEnd(peer));
    // `result` and the client's records are plain fields written by the loop thread, so they are
    // read only after the join.
    loop.join();
    close(peer);
    close(listener);

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(client.errors.empty());
    ASSERT_EQ(client.replies.size(), 2u);
    EXPECT_EQ(client.replies[0], "abc");
    EXPECT_EQ(client.replies[1], large);
    // The 40000-byte reply is cut as 16384 + 16384 + 7232, and only the last part carries the
    // flag. The 3-byte reply is a single piece that is also the last.
    std::vector<Piece> expected = {{3, true}, {16384, false}, {16384, false}, {7232, true}};
    EXPECT_EQ(client.pieces, expected);
}

TEST_F(NamedPipeTest, ServerAnswersEachFrameWithExactBytes) {
    ReplyServer server(PipePath());
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    int peer = RawConnect(PipePath());
    ASSERT_GE(peer, 0);

    struct Case {
        const char* name;
        std::vector<std::string> writes;  // the request frame, as the peer writes it
        std::string reply;                // exact reply bytes
    };
    // The reply is "re:" plus the request, so its length is the request's plus 3: 8 for "hello", 7
    // for "ping" and 3 for the empty request. All cases share one connection, so a byte too many
    // or too few in one would upset the next.
    const Case cases[] = {
        {"one write", {Frame("hello")}, Bytes({8, 0, 0, 0}) + "re:hello"},
        {"length split across writes",
         {Bytes({4, 0}), Bytes({0, 0}), "pi", "ng"},
         Bytes({7, 0, 0, 0}) + "re:ping"},
        {"empty request is answered", {Bytes({0, 0, 0, 0})}, Bytes({3, 0, 0, 0}) + "re:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& write : c.writes) {
            ASSERT_TRUE(RawSend(peer, write));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate arrivals
        }
        EXPECT_EQ(RawRead(peer, c.reply.size()), c.reply);
    }

    std::string large(40000, 'q');
    ASSERT_TRUE(RawSend(peer, Frame(large)));
    // 4 length bytes, 3 for "re:" and the 40000 of the request.
    EXPECT_EQ(RawRead(peer, 4 + 3 + large.size()), Frame("re:" + large));
    close(peer);
    EXPECT_EQ(runner.Stop(), 0);

    std::vector<std::string> requests = server.Requests();
    // Four requests but five pieces below: the large one gives three pieces and the empty one
    // none.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], "hello");
    EXPECT_EQ(requests[1], "ping");
    EXPECT_EQ(requests[2], "");
    EXPECT_EQ(requests[3], large);
    // Requests reach OnData in pieces of 16384 bytes, only the last one flagged; the empty
    // one produces no piece.
    std::vector<Piece> expected = {
        {5, true}, {4, true}, {16384, false}, {16384, false}, {7232, true}};
    EXPECT_EQ(server.Pieces(), expected);
    EXPECT_TRUE(server.Errors().empty());
    EXPECT_EQ(server.ThreadName(), "NamedPipe Server Thread");
    // The orderly end removes the path.
    struct stat info;
    EXPECT_NE(lstat(PipePath().c_str(), &info), 0);
}

TEST_F(NamedPipeTest, ClientAndServerExchangeInOrderOverOneConnection) {
    ReplyServer server(PipePath());
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    std::string large(100000, 'z');
    // The middle request spans seven pieces (6 x 16384 + 1696) between two of one byte, so a
    // leftover from the large exchange would show in the reply to "b".
    ScriptedClient client(PipePath(), {"a", large, "b"});
    EXPECT_EQ(RunClient(client), 0);
    ASSERT_EQ(client.replies.size(), 3u);
    EXPECT_EQ(client.replies[0], "re:a");
    EXPECT_EQ(client.replies[1], "re:" + large);
    EXPECT_EQ(client.replies[2], "re:b");
    EXPECT_TRUE(client.errors.empty());
}

// The pieces a payload of `size` bytes reaches OnData in.
std::vector<Piece> PiecesOf(size_t size) {
    std::vector<Piece> pieces;
    for (size_t left = size; left > 0;) {
        // A size of 40000 gives 16384, 16384 and 7232. An exact multiple ends in a full piece
        // flagged last, not in an extra empty one, and size 0 gives no piece at all.
        const auto length = static_cast<uint32_t>(std::min<size_t>(left, kPieceSize));
        left -= length;
        pieces.push_back({length, left == 0});
    }
    return pieces;
}

std::string Patterned(size_t size, uint32_t seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // A linear congruential step that wraps at 32 bits, so the same seed gives the same text
        // on each run. The top byte is used because the low bits of such a sequence repeat after
        // short periods. Different seeds keep one request's leftover bytes from looking like
        // another's.
        seed = seed * 1103515245u + 12345u;
        text[i] = static_cast<char>(seed >> 24);
    }
    return text;
}

TEST_F(NamedPipeTest, LargeFramesKeepTheirBytesAndPieces) {
    // Requests larger and smaller than the ones before them, some beyond the room a length
    // alone reserves (16 MiB), so the server grows, keeps and gives up its room in turn: the
    // large ones of about one size follow each other in a room kept from the one before, which
    // still holds that one's bytes past the end of the next.
    const std::vector<std::string> requests = {Patterned((3u << 20) + 5, 1),
                                               "small",
                                               Patterned((1u << 20) - 1, 2),
                                               Patterned((16u << 20) + 100, 3),
                                               Patterned((24u << 20) + 7, 4),
                                               Patterned((20u << 20) + 1, 5),
                                               "end"};
    ReplyServer server(PipePath());
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    ScriptedClient client(PipePath(), requests);
    EXPECT_EQ(RunClient(client), 0);
    EXPECT_TRUE(client.errors.empty());
    ASSERT_EQ(client.replies.size(), requests.size());
    std::vector<Piece> replyPieces;
    std::vector<Piece> requestPieces;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared inside EXPECT_TRUE so that a mismatch prints no payloads, which run to 24 MiB
        // here. The piece lists below are compared the same way.
        EXPECT_TRUE(client.replies[i] == "re:" + requests[i]);
        // The three bytes of "re:" can move the cuts. The request of 1 MiB - 1 bytes makes 63 full
        // pieces and one of 16383, while its reply of 1 MiB + 2 makes 64 full pieces and one of 2.
        const std::vector<Piece> reply = PiecesOf(3 + requests[i].size());
        replyPieces.insert(replyPieces.end(), reply.begin(), reply.end());
        const std::vector<Piece> request = PiecesOf(requests[i].size());
        requestPieces.insert(requestPieces.end(), request.begin(), request.end());
    }
    EXPECT_TRUE(client.pieces == replyPieces);
    EXPECT_EQ(runner.Stop(), 0);
    EXPECT_TRUE(server.Requests() == requests);
    EXPECT_TRUE(server.Pieces() == requestPieces);
}

TEST_F(NamedPipeTest, ClientFailsCleanlyWhenTheServerClosesMidFrame) {
    struct Case {
        const char* name;
        std::string sentBeforeClose;
    };
    // Each case stops at a different point of the reply: before the length, 2 bytes into it, 4 of
    // 10 payload bytes in, and 16384 of 20481 (0x5001) bytes in. The last one has a full piece to
    // hand over, but 4097 bytes are still owed.
    const Case cases[] = {
        {"no reply at all", ""},
        {"half a length", Bytes({10, 0})},
        {"part of the payload", Bytes({10, 0, 0, 0}) + "abcd"},
        {"a whole piece, then the end", Bytes({0x01, 0x50, 0, 0}) + std::string(16384, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing a listener leaves its socket file behind. The next case can use the same path
        // because CreateListener removes what is there first.
        int listener = CreateListener(PipePath().c_str());
        ASSERT_GE(listener, 0);
        // The second request keeps IsRunning true after the first, so the loop can end only
        // through the broken reply and not because the script ran out.
        ScriptedClient client(PipePath(), {"req", "never sent"});
        int result = -2;
        std::thread loop([&] { result = RunClient(client); });
        int peer = RawAccept(listener);
        ASSERT_GE(peer, 0);
        // The request is read in full before the close. On Linux, closing a Unix socket with
        // unread data gives the other end ECONNRESET instead of a plain end of stream, and the
        // errno of 0 expected below would not hold.
        EXPECT_EQ(RawRead(peer, 7), Frame("req"));
        if (!c.sentBeforeClose.empty()) {
            RawSend(peer, c.sentBeforeClose);
        }
        close(peer);
        loop.join();
        close(listener);

        EXPECT_EQ(result, -1);
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_STREQ(client.errors[0].format.c_str(), kErrorDisconnected);
        EXPECT_EQ(client.errors[0].error, 0);
        EXPECT_TRUE(client.replies.empty());
        // A piece is handed over only when it is complete; a cut one never reaches OnData.
        for (const Piece& piece : client.pieces) {
            EXPECT_FALSE(piece.last);
        }
    }
}

TEST_F(NamedPipeTest, ServerDropsAClientThatClosesMidFrameAndServesTheOthers) {
    ReplyServer server(PipePath());
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    struct Case {
        const char* name;
        std::string sentBeforeClose;
    };
    const Case cases[] = {
        {"half a length", Bytes({10, 0})},
        {"part of the payload", Bytes({10, 0, 0, 0}) + "abc"},
        // Room is made for at most 16 MiB before the bytes arrive, not for the 4 GiB announced.
        {"part of a payload announced as 4 GiB", Bytes({0xff, 0xff, 0xff, 0xff}) + "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = RawConnect(PipePath());
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(RawSend(peer, c.sentBeforeClose));
        // Ends only the sending direction. The server sees the end of the stream, while this side
        // can still read and so observe that the server closes without replying.
        shutdown(peer, SHUT_WR);
        // The server closes its side: the connection is dropped, with no reply.
        EXPECT_TRUE(WaitForEnd(peer));
        close(peer);

        ScriptedClient other(PipePath(), {"next"});
        EXPECT_EQ(RunClient(other), 0);
        ASSERT_EQ(other.replies.size(), 1u);
        EXPECT_EQ(other.replies[0], "re:next");
    }
    EXPECT_EQ(runner.Stop(), 0);
    // A client that leaves in the middle of a frame is dropped silently: it produces no OnError
    // call and does not change the loop's result.
    EXPECT_TRUE(server.Errors().empty());
}

TEST_F(NamedPipeTest, RequestsOfTwoClientsNeverMix) {
    ReplyServer server(PipePath());
    // The answer carries the request's size and first letter, so bytes of the other client in a
    // request would change the count. It also keeps the replies to 9 bytes.
    server.reply = [](const std::string& request) {
        return "re:" + std::to_string(request.size()) + request.substr(0, 1);
    };
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    int first = RawConnect(PipePath());
    int second = RawConnect(PipePath());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::string frame = Frame(std::string(40000, 'a'));
    // The first client's request arrives in two halves, the second's whole between them.
    ASSERT_TRUE(RawSend(first, frame.substr(0, 20004)));
    ASSERT_TRUE(RawSend(second, Frame(std::string(30000, 'b'))));
    // Waiting for this reply proves that the second request was completed before the rest of the
    // first is sent, which fixes the order checked at the end.
    EXPECT_EQ(RawRead(second, 4 + 9), Frame("re:30000b"));
    ASSERT_TRUE(RawSend(first, frame.substr(20004)));
    EXPECT_EQ(RawRead(first, 4 + 9), Frame("re:40000a"));
    close(first);
    close(second);
    EXPECT_EQ(runner.Stop(), 0);
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Requests are recorded in the order they were completed, so the second connection's comes
    // first although the first one began earlier.
    EXPECT_EQ(requests[0], std::string(30000, 'b'));
    EXPECT_EQ(requests[1], std::string(40000, 'a'));
}

TEST_F(NamedPipeTest, ClientRefusesAnEmptyRequestAtOnce) {
    int listener = CreateListener(PipePath().c_str());
    ASSERT_GE(listener, 0);
    // A script holding one empty string is still one request, so IsRunning is true and the loop
    // gets as far as GetMessage. An empty script would end it with 0 instead.
    ScriptedClient client(PipePath(), {""});
    int result = -2;
    std::thread loop([&] { result = RunClient(client); });
    int peer = RawAccept(listener);
    ASSERT_GE(peer, 0);
    // Nothing reaches the wire: the peer sees the end of the stream at once.
    EXPECT_EQ(RawRead(peer, 4), "");
    loop.join();
    close(peer);
    close(listener);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_STREQ(client.errors[0].format.c_str(), kErrorWriting);
    EXPECT_EQ(client.errors[0].error, EINVAL);
}

TEST_F(NamedPipeTest, ClientGivesUpOnAStalledServerWithinItsTimeOut) {
    struct Case {
        const char* name;
        std::string sentThenStall;
    };
    const Case cases[] = {
        {"no reply", ""},
        {"half a length", Bytes({9, 0})},
        {"part of the payload", Bytes({100, 0, 0, 0}) + "0123456789"},
    };
    constexpr uint32_t kTimeoutMs = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int listener = CreateListener(PipePath().c_str());
        ASSERT_GE(listener, 0);
        ScriptedClient client(PipePath(), {"req", "second"}, kTimeoutMs);
        int result = -2;
        // Taken before the client starts. The wait that times out begins later, so the measured
        // time cannot be shorter than the 150 ms time-out unless the client gave up early.
        auto start = std::chrono::steady_clock::now();
        std::thread loop([&] { result = RunClient(client); });
        int peer = RawAccept(listener);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(RawRead(peer, 7), Frame("req"));
        if (!c.sentThenStall.empty()) {
            RawSend(peer, c.sentThenStall);
        }
        // The peer stays open and silent; the client must give up by itself.
        EXPECT_TRUE(client.stopped.WaitFor());
        loop.join();
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        // The connection was dropped: no second request follows a reply still owed.
        EXPECT_TRUE(WaitForEnd(peer, 1000));
        close(peer);
        close(listener);

        EXPECT_EQ(result, -1);
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_STREQ(client.errors[0].format.c_str(), kErrorDisconnected);
        EXPECT_EQ(client.errors[0].error, ETIMEDOUT);
        EXPECT_GE(elapsed, static_cast<long>(kTimeoutMs));
        EXPECT_LT(elapsed, kBoundMs);
    }
}

TEST_F(NamedPipeTest, StalledClientsDoNotHoldUpTheServer) {
    // 8 MiB, far more than a socket buffer holds, so the write blocks until its time-out. The
    // reply hook refers to this string, which therefore has to be declared before the runner and
    // outlive its thread.
    std::string huge(8u << 20, 'h');
    ReplyServer server(PipePath(), 150);
    server.reply = [&](const std::string& request) {
        return request == "huge" ? huge : "re:" + request;
    };
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());

    // One client sends half a length and stalls; another is served meanwhile; then the first
    // completes its frame and gets its own reply.
    int slow = RawConnect(PipePath());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(RawSend(slow, Bytes({4, 0})));
    ScriptedClient other(PipePath(), {"fast"});
    EXPECT_EQ(RunClient(other), 0);
    ASSERT_EQ(other.replies.size(), 1u);
    EXPECT_EQ(other.replies[0], "re:fast");
    ASSERT_TRUE(RawSend(slow, Bytes({0, 0}) + "slow"));
    EXPECT_EQ(RawRead(slow, 11), Frame("re:slow"));

    // A client that never reads a reply too large for the socket's buffer is dropped once the
    // server's write has waited its time-out; the server goes on.
    int greedy = RawConnect(PipePath());
    ASSERT_GE(greedy, 0);
    ASSERT_TRUE(RawSend(greedy, Frame("huge")));
    // The server handles one event at a time, so it is busy with this write until the 150 ms are
    // over. The report marks that point, and the client started next shows that the loop went on.
    ASSERT_TRUE(server.errorReported.WaitFor());
    ScriptedClient after(PipePath(), {"after"});
    EXPECT_EQ(RunClient(after), 0);
    ASSERT_EQ(after.replies.size(), 1u);
    EXPECT_EQ(after.replies[0], "re:after");
    std::vector<ErrorReport> errors = server.Errors();
    // Only the unread reply was reported. The client that paused in the middle of a length was
    // served without an error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_STREQ(errors[0].format.c_str(), kErrorWriting);
    EXPECT_EQ(errors[0].error, ETIMEDOUT);
    EXPECT_TRUE(WaitForEnd(greedy));
    close(greedy);
    close(slow);
    EXPECT_EQ(runner.Stop(), 0);
}

// Runs `scenario` in a child process whose SIGPIPE has its default action (the child dies if the
// signal is raised) and returns the child's wait status.
int RunWithDefaultSigpipe(const std::function<int()>& scenario) {
    pid_t child = fork();
    if (child == 0) {
        // An ignored or blocked SIGPIPE is inherited through fork and would hide a raised signal.
        // The default action is set and the signal unblocked before the scenario starts its
        // threads, which inherit this mask.
        signal(SIGPIPE, SIG_DFL);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
        // _exit skips the destructors and exit handlers copied from the parent, so the child does
        // not act as a second test program. The scenario's number becomes the exit status.
        _exit(scenario());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_F(NamedPipeTest, WritesToAClosedPeerNeverRaiseSigpipe) {
    const std::string path = PipePath();
    struct Case {
        const char* name;
        std::function<int()> scenario;  // 0 when the write failed with EPIPE as it should
    };
    // Failed assertions in the child would not reach the parent, so each scenario returns a number
    // that names the step: 10 to 13 for the client side, 20 to 24 for the server side, 0 for
    // success.
    const Case cases[] = {
        {"client writes to a server that closed",
         [path] {
             int listener = CreateListener(path.c_str());
             if (listener < 0) {
                 return 10;
             }
             Notification closed;
             std::thread peer([&] {
                 int fd = RawAccept(listener);
                 close(fd);
                 closed.Notify();
             });
             ScriptedClient client(path, {"into the void"});
             // Holds the request back until the peer has closed. Otherwise the write could still
             // succeed into the socket's buffer, and the failure would come later as a disconnect
             // while reading.
             client.beforeSend = [&] { closed.WaitFor(); };
             int result = NamedPipeClientLoop(&client);
             peer.join();
             close(listener);
             if (result != -1 || client.errors.size() != 1) {
                 return 11;
             }
             if (client.errors[0].format != kErrorWriting) {
                 return 12;
             }
             return client.errors[0].error == EPIPE ? 0 : 13;
         }},
        {"server replies to a client that closed",
         [path] {
             ReplyServer server(path);
             Notification closed;
             // Holds the reply until the client's descriptor is closed, so the server's write is
             // certain to meet a closed peer. The request sent before the close can still be read.
             server.beforeReply = [&] { closed.WaitFor(); };
             ServerRunner runner(server);
             if (!runner.ok()) {
                 return 20;
             }
             int fd = RawConnect(path);
             if (fd < 0 || !RawSend(fd, Frame("bye"))) {
                 return 21;
             }
             close(fd);
             closed.Notify();
             // The report is awaited before Stop, since a loop stopped sooner might never get to
             // the reply. Stop must then give 0, because a lost client does not end the server.
             if (!server.errorReported.WaitFor() || runner.Stop() != 0) {
                 return 22;
             }
             std::vector<ErrorReport> errors = server.Errors();
             if (errors.size() != 1 || errors[0].format != kErrorWriting) {
                 return 23;
             }
             return errors[0].error == EPIPE ? 0 : 24;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = RunWithDefaultSigpipe(c.scenario);
        // Checked first, so a raised signal is reported by its number. Only a child that exited
        // normally has an exit status to look at.
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(NamedPipeTest, ClientThatIsNotRunningConnectsAndSendsNothing) {
    int listener = CreateListener(PipePath().c_str());
    ASSERT_GE(listener, 0);
    ScriptedClient client(PipePath(), {});
    // Runs on the test thread although nobody has accepted yet: a connect to a listening socket
    // completes through its backlog. The accept below then picks up a connection the client has
    // already closed.
    EXPECT_EQ(RunClient(client), 0);
    int peer = RawAccept(listener);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(RawRead(peer, 1), "");
    close(peer);
    close(listener);
    EXPECT_TRUE(client.errors.empty());
}

TEST_F(NamedPipeTest, ClientThreadRunsUnderItsName) {
    ReplyServer server(PipePath());
    ServerRunner runner(server);
    ASSERT_TRUE(runner.ok());
    ScriptedClient client(PipePath(), {"from a thread"});
    ASSERT_TRUE(StartClientThread(&client));
    // StartClientThread hands back no record to wait on, so this notice is the only sign that the
    // loop is done with the client and its records may be read.
    ASSERT_TRUE(client.stopped.WaitFor());  // the loop's last call to the dispatcher
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0], "re:from a thread");
    EXPECT_EQ(client.threadName, "NamedPipe Client Thread");
}

TEST_F(NamedPipeTest, PathsLongerThan103CharactersAreRefusedNotCut) {
    // Pads the name to exactly the limit: the folder, one slash and as many letters as are left
    // make 103. The longer path adds 8 characters, and cutting it at 103 would give this same
    // name.
    const std::string fitting =
        dir_.path() + "/" + std::string(kMaxPathLength - dir_.path().size() - 1, 'n');
    ASSERT_EQ(fitting.size(), kMaxPathLength);
    const std::string longPath = fitting + "-another";
    // Whatever stands where a cut would have put the socket belongs to someone else.
    FILE* other = std::fopen(fitting.c_str(), "w");
    ASSERT_NE(other, nullptr);
    std::fclose(other);

    // Cleared so that the value checked below comes from CreateListener and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(CreateListener(longPath.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ReplyServer server(longPath);
    EXPECT_EQ(NamedPipeServerLoop(&server), -1);
    std::vector<ErrorReport> errors = server.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_STREQ(errors[0].format.c_str(), kErrorCreatingPipe);
    EXPECT_EQ(errors[0].error, ENAMETOOLONG);
    ScriptedClient client(longPath, {"x"});
    EXPECT_EQ(RunClient(client), -1);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_STREQ(client.errors[0].format.c_str(), kErrorConnecting);
    EXPECT_EQ(client.errors[0].error, ENAMETOOLONG);
    struct stat info;
    // The regular file is still there, so none of the three refused attempts removed or replaced
    // what stands at the shortened name.
    ASSERT_EQ(lstat(fitting.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

    // A path of exactly the limit is used as it is.
    ASSERT_EQ(unlink(fitting.c_str()), 0);
    ReplyServer fits(fitting);
    ServerRunner runner(fits);
    ASSERT_TRUE(runner.ok());
    ScriptedClient near(fitting, {"fits"});
    EXPECT_EQ(RunClient(near), 0);
    ASSERT_EQ(near.replies.size(), 1u);
    EXPECT_EQ(near.replies[0], "re:fits");
    EXPECT_EQ(runner.Stop(), 0);
}

TEST_F(NamedPipeTest, PipesInFoldersOthersMayWriteAreRefused) {
    std::string open = dir_.File("open");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the process's umask, while chmod sets it exactly.
    // Without this step the folder might not be writable by others at all.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::string path = open + "/p.sock";
    // A file someone left there must not be removed by a server that refuses the folder.
    FILE* planted = std::fopen(path.c_str(), "w");
    ASSERT_NE(planted, nullptr);
    std::fclose(planted);

    ReplyServer server(path);
    EXPECT_EQ(NamedPipeServerLoop(&server), -1);
    std::vector<ErrorReport> errors = server.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_STREQ(errors[0].format.c_str(), kErrorCreatingPipe);
    EXPECT_EQ(errors[0].error, EACCES);
    struct stat info;
    // The file survives because the folder is judged before anything at the path is removed.
    EXPECT_EQ(lstat(path.c_str(), &info), 0);

    ScriptedClient client(path, {"x"});
    EXPECT_EQ(RunClient(client), -1);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_STREQ(client.errors[0].format.c_str(), kErrorConnecting);
    EXPECT_EQ(client.errors[0].error, EACCES);
}

TEST_F(NamedPipeTest, ListenerReplacesWhatIsAtThePathAndClientFailsWithoutAServer) {
    FILE* stale = std::fopen(PipePath().c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fclose(stale);
    int listener = CreateListener(PipePath().c_str());
    ASSERT_GE(listener, 0);
    struct stat info;
    ASSERT_EQ(lstat(PipePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    close(listener);
    // Closing a listener does not remove its file. With the file still there the connect would be
    // refused with ECONNREFUSED instead of the ENOENT expected below.
    unlink(PipePath().c_str());

    ScriptedClient client(PipePath(), {"x"});
    EXPECT_EQ(RunClient(client), -1);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_STREQ(client.errors[0].format.c_str(), kErrorConnecting);
    EXPECT_EQ(client.errors[0].error, ENOENT);
}

TEST_F(NamedPipeTest, AReadableCancelDescriptorEndsTheClientAtOnce) {
    // The client would wait a minute for its stalled peer; the caller stops it instead.
    struct Case {
        const char* name;
        bool beforeConnect;
    };
    const Case cases[] = {{"while it waits for the reply", false}, {"before it connects", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int cancel[2];
        ASSERT_EQ(pipe2(cancel, O_CLOEXEC), 0);
        int listener = CreateListener(PipePath().c_str());
        ASSERT_GE(listener, 0);
        ScriptedClient client(PipePath(), {"req"}, 60000);
        client.cancelFd = cancel[0];
        if (c.beforeConnect) {
            // The byte is never read, so the descriptor stays readable and a wait that starts
            // later ends on it as well.
            ASSERT_EQ(write(cancel[1], "x", 1), 1);
        }
        int result = -2;
        const auto start = std::chrono::steady_clock::now();
        std::thread loop([&] { result = RunClient(client); });
        if (!c.beforeConnect) {
            int peer = RawAccept(listener);
            ASSERT_GE(peer, 0);
            // Once the request has arrived the client is past its write, so the cancel meets it at
            // the reply and is reported as a disconnect.
            EXPECT_EQ(RawRead(peer, 7), Frame("req"));
            ASSERT_EQ(write(cancel[1], "x", 1), 1);
            EXPECT_TRUE(client.stopped.WaitFor());
            loop.join();
            EXPECT_TRUE(WaitForEnd(peer, 1000)) << "the connection was not dropped";
            close(peer);
        } else {
            // No accept in this case: the client is cancelled before its connection is made, so
            // waiting for one could block.
            EXPECT_TRUE(client.stopped.WaitFor());
            loop.join();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        close(listener);
        close(cancel[0]);
        close(cancel[1]);

        EXPECT_EQ(result, -1);
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].error, ECANCELED);
        // The errno is the same in both cases, and the message tells which phase was interrupted.
        EXPECT_STREQ(client.errors[0].format.c_str(),
                     c.beforeConnect ? kErrorConnecting : kErrorDisconnected);
        EXPECT_LT(elapsed, std::chrono::milliseconds(kBoundMs));
    }
}

TEST_F(NamedPipeTest, OnlyASocketThatNobodyServesIsRemovedAsStale) {
    // What a crashed server leaves: its socket file, with nothing listening any more.
    int crashed = CreateListener(PipePath().c_str());
    ASSERT_GE(crashed, 0);
    // Leaves the socket file with no listener behind it, so a connect is refused. That refusal is
    // what marks the file as stale.
    close(crashed);
    EXPECT_TRUE(RemoveStalePipe(PipePath().c_str()));
    struct stat info;
    EXPECT_NE(lstat(PipePath().c_str(), &info), 0);
    EXPECT_FALSE(RemoveStalePipe(PipePath().c_str()));
    EXPECT_EQ(errno, ENOENT);

    // A served socket stays, and so does a file that is no socket.
    int served = CreateListener(PipePath().c_str());
    ASSERT_GE(served, 0);
    // Nobody accepts here, but a listening socket counts as served because a connect to it is not
    // refused.
    EXPECT_FALSE(RemoveStalePipe(PipePath().c_str()));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(lstat(PipePath().c_str(), &info), 0);
    close(served);
    // The socket file has to go first, since fopen cannot open a socket and would fail instead of
    // making a regular file.
    unlink(PipePath().c_str());
    FILE* plain = std::fopen(PipePath().c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    EXPECT_FALSE(RemoveStalePipe(PipePath().c_str()));
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(lstat(PipePath().c_str(), &info), 0);
}

}  // namespace
}  // namespace Corvalen::NamedPipe
