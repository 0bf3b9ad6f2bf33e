// Named pipes: request/reply exchanges over a Unix-domain stream socket whose name is a path.
//
// Frame, the same in both directions: a 4-byte little-endian unsigned payload length, then the
// payload. Each request frame is answered by exactly one reply frame; a connection carries any
// number of exchanges, one at a time.
//
// Both loops are driven by a Dispatcher that the caller supplies (not owned; it must outlive
// the loop, and for the thread starters the thread). The loops call it only on their own
// thread. An empty payload produces no OnData call.
//
// Client loop: connects to GetPipeName(), then while IsRunning() sends GetMessage() and reads
// its reply into OnData pieces of 16384 bytes (the last one shorter, flagged lastPiece). It
// returns 0 after an orderly stop (IsRunning false) and -1 after any failure, which it reports
// through OnError first. A reply that cannot be read completely (end of stream, a read error,
// or no progress within GetTimeoutMs) drops the connection: a reply still owed would otherwise
// be taken for the answer to the next request. An empty request is refused before anything is
// sent (OnError kErrorWriting with EINVAL), since a peer may never answer it. A readable
// GetCancelFd() ends it at once, also in the middle of a wait (errno ECANCELED).
//
// Server loop: listens on GetPipeName() (removing what was at that path first) and serves any
// number of clients, one event at a time, noticing IsRunning() false within 100 ms. Each
// complete request, the empty one included, gets the reply GetMessage() gives. A request is
// handed to OnData (in pieces of 16384 bytes, like the client's replies) only once all of it
// has arrived, so requests of different clients never mix and a request cut short never
// reaches the dispatcher. Each event reads what the client's socket holds; a client's record
// keeps room for its requests, made from the announced length but never more than 16 MiB
// before the bytes arrive. A client that closes, fails a read or cannot take its reply within
// GetTimeoutMs is dropped; the others go on. It ends only on a failure of its listener or event
// queue (-1) or an orderly stop (0), and removes the path at the end.
//
// Writes never raise SIGPIPE: a closed peer is an ordinary failure. A pipe path longer than
// kMaxPathLength characters is refused (ENAMETOOLONG), never cut, so two long names can never
// meet at one socket; a path is used only when its folder passes CheckPipeFolder
// (pipe_folder.h), otherwise the loop fails with EACCES.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Corvalen::Thread {
struct ThreadRecord;
}

namespace Corvalen::NamedPipe {

inline constexpr uint32_t kMaxPathLength = 103;
inline constexpr uint32_t kPieceSize = 16384;
inline constexpr int kListenBacklog = 5;
inline constexpr int kServerWaitMs = 100;
inline constexpr uint32_t kDefaultTimeoutMs = 30000;

// The messages of Dispatcher::OnError: one "%s" (the pipe path) and one "%d" (errno, or 0 for
// an end of stream, ETIMEDOUT for a peer that made no progress in time).
inline constexpr const char* kErrorCreatingDomainSocket =
    "Error creating domain socket for pipe (%s). Errno: %d\n";
inline constexpr const char* kErrorConnecting = "Error connecting pipe (%s). Errno: %d\n";
inline constexpr const char* kErrorWriting = "Error writing to pipe (%s). Errno: %d\n";
inline constexpr const char* kErrorDisconnected = "Pipe (%s) disconnected. Errno: %d\n";
inline constexpr const char* kErrorCreatingPipe = "Error creating pipe (%s). Errno: %d\n";
inline constexpr const char* kErrorEventSetup = "Error with pipe (%s) event (1). Errno: %d\n";
inline constexpr const char* kErrorEventWait = "Error with pipe (%s) event (2). Errno: %d\n";
inline constexpr const char* kErrorEventAdd = "Error with pipe (%s) event (3). Errno: %d\n";

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // A piece of an incoming payload (borrowed for the call); lastPiece completes it.
    virtual void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) = 0;
    // The next request (client) or the reply to the request just completed (server). `message`
    // comes empty; the loop keeps its room for the next message.
    virtual void GetMessage(std::string& message) = 0;
    virtual bool IsRunning() = 0;
    virtual std::string GetPipeName() = 0;
    // A failure, in one of the kError* messages; may do nothing.
    virtual void OnError(const char* format, const char* pipeName, int errorNumber) = 0;
    // Longest wait, in milliseconds, for a peer to take or give the next bytes of a frame
    // (and for the client's connect); 0 counts as 1.
    virtual uint32_t GetTimeoutMs() { return kDefaultTimeoutMs; }
    // Client loop: a descriptor that becomes readable when the exchange is to end at once (the
    // caller is stopping); each wait of the loop ends on it and the loop fails with ECANCELED.
    // -1: none.
    virtual int GetCancelFd() { return -1; }
};

// One connection of the server.
struct ServerClient {
    int socket = -1;           // owned; non-blocking
    uint32_t remaining = 0;    // payload bytes still to read; 0 = a length is expected next
    uint32_t headerBytes = 0;  // bytes of the next length received so far
    uint8_t header[4] = {};
    uint32_t received = 0;  // payload bytes received so far
    std::string payload;    // room for the request; its first `received` bytes have arrived
};
using ClientList = std::list<std::unique_ptr<ServerClient>>;

int NamedPipeClientLoop(Dispatcher* dispatcher);
int NamedPipeServerLoop(Dispatcher* dispatcher);

// Run the loops on a new "NamedPipe Client Thread" / "NamedPipe Server Thread"; the creator's
// reference to the thread is released at once. False when the thread cannot be made.
bool StartClientThread(Dispatcher* dispatcher);
bool StartServerThread(Dispatcher* dispatcher);
// The same for the server, handing the thread record (two references, see thread.h) to the
// caller, who waits for it and releases it.
bool CreateServerThread(Dispatcher* dispatcher, Thread::ThreadRecord** out);

// A listening Unix-domain stream socket on `path` (at most kMaxPathLength characters, else
// ENAMETOOLONG; its folder must pass CheckPipeFolder), with a backlog of kListenBacklog. What
// was at the path is removed first, only once the path is accepted. -1 with errno on failure.
int CreateListener(const char* path);
// Removes the socket file at `path` when nothing serves it any more (a connect is refused), as a
// server that crashed leaves it; a socket that is served, or anything else at the path, stays.
// Only within a folder that passes CheckPipeFolder. False with errno (ENOENT, ENOTSOCK, EBUSY
// for a served socket, EACCES, ...) when nothing was removed.
bool RemoveStalePipe(const char* path);
// Accepts one connection onto the end of `clients` (remaining 0); null when the accept fails.
ServerClient* AcceptClient(int listening, ClientList& clients);
// Stops watching the client's socket, closes it and removes (frees) its record.
void RemoveClient(int eventQueue, ClientList& clients, ClientList::iterator position);

}  // namespace Corvalen::NamedPipe
