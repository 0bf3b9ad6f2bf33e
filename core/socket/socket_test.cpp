/*
 * Exercises the socket layer on real kernel sockets over the loopback interface. For the
 * connection tests a fixture opens a listener on a kernel-picked port, and the tests connect to it
 * and accept from the same thread, which works because the kernel finishes a handshake into the
 * listen backlog before Accept runs. The tests for error mapping, buffer sizes, random ranges and
 * name resolution do without that listener. Since errno and the last-error code are shared state,
 * they are set just before a call and read right after it.
 */
#include "core/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Corvalen::Socket {
namespace {

constexpr int64_t kBoundUs = 5000000;  // no wait of these tests lasts longer

// Asks the kernel which port it bound, the only way to learn it after Listen(0). The record starts
// zeroed, so a failed getsockname yields 0, which SetUp rejects.
uint16_t PortOf(int socket) {
    Address address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Leaves sin_family at 0, since Connect writes it into the record passed by pointer. Port and
// address go in network order.
Address Loopback(uint16_t port) {
    Address address{};
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listener on 127.0.0.1 at a port the kernel picked, closed at the end.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 keeps runs from colliding over a fixed number. If this assertion fails, the test
        // body is not run.
        ASSERT_TRUE(Listen(0, &listener_, true, 8, -1, -1, true, false));
        port_ = PortOf(listener_);
        ASSERT_NE(port_, 0);
    }
    // Runs even when SetUp failed; listener_ is then -1, which Close leaves alone.
    void TearDown() override { Close(&listener_); }

    // A connected pair: *client from Connect, *server from Accept.
    void MakePair(int* client, int* server) {
        Address address = Loopback(port_);
        // A blocking connect returns once the kernel has queued the connection on the listener, so
        // the Accept below finds it waiting and one thread can do both.
        ASSERT_TRUE(Connect(&address, client, -1, -1, true));
        ASSERT_TRUE(Accept(listener_, server, nullptr));
    }

    int listener_ = -1;
    uint16_t port_ = 0;
};

TEST_F(SocketTest, ConnectSendReceiveAndClose) {
    Address address = Loopback(port_);
    address.sin_family = 0;  // Connect fills in the family itself
    int client = -1;
    ASSERT_TRUE(Connect(&address, &client, 0, 0, true));
    EXPECT_EQ(address.sin_family, AF_INET);
    int server = -1;
    Address peer{};
    ASSERT_TRUE(Accept(listener_, &server, &peer));
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    EXPECT_EQ(Send(client, "ping", 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(Receive(server, buffer, sizeof buffer), 4);
    // Only four bytes travel, without a terminator; the zeroed buffer supplies it. The five-byte
    // reply below is compared by length instead.
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(Send(server, "pong!", 5), 5);
    EXPECT_EQ(Receive(client, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    // An arbitrary value that the system calls inside Close would not produce, so finding it
    // afterwards shows that errno was preserved.
    errno = 4321;
    EXPECT_TRUE(Close(&client));
    EXPECT_EQ(client, -1);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(Receive(server, buffer, sizeof buffer), 0);  // end of stream
    EXPECT_TRUE(Close(&server));
    int none = -1;
    EXPECT_TRUE(Close(&none));
    EXPECT_EQ(none, -1);
    // A null pointer is accepted and also reported as success.
    EXPECT_TRUE(Close(nullptr));
}

TEST_F(SocketTest, ListenerBindsLoopbackWhenAskedAndRefusesATakenPort) {
    Address bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

    // Starts at a value other than -1, so the check below proves that the failing Listen wrote to
    // it.
    int second = 1234;
    SetLastError(0);
    // The fixture's listener still holds port_, and address reuse is off, so bind is the step that
    // fails.
    EXPECT_FALSE(Listen(port_, &second, false, 8, -1, -1, true, false));
    EXPECT_EQ(GetLastError(), SOCKET_ERROR_BIND);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(second, -1);

    int nonBlocking = -1;
    ASSERT_TRUE(Listen(0, &nonBlocking, true, 8, -1, -1, true, true));
    int accepted = -1;
    SetLastError(0);
    EXPECT_FALSE(Accept(nonBlocking, &accepted, nullptr));  // nobody is waiting
    EXPECT_EQ(GetLastError(), SOCKET_ERROR_ACCEPT);
    // No operation code exists for accepting. accept reports an empty queue with EAGAIN, as a
    // receive without data does, so the receive mapping serves here.
    EXPECT_EQ(GetErrorFor(SOCKET_OP_RECEIVE), SOCKET_ERROR_WOULD_BLOCK);
    Close(&nonBlocking);
}

TEST(SocketBufferTest, SizesFollowTheRules) {
    // What the kernel makes of a size, measured on a socket of our own.
    auto kernelValue = [](int option, int requested) {
        int raw = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // A negative request skips setsockopt, so what is read back is the system's own default.
        if (requested >= 0) {
            setsockopt(raw, SOL_SOCKET, option, &requested, sizeof requested);
        }
        int value = 0;
        socklen_t length = sizeof value;
        getsockopt(raw, SOL_SOCKET, option, &value, &length);
        close(raw);
        return value;
    };
    struct Case {
        const char* name;
        int32_t receive;
        int32_t send;
        int expectedReceiveRequest;  // -1: the system's value
        int expectedSendRequest;
    };
    const Case cases[] = {
        {"0 means 16384", 0, 0, kDefaultBufferSize, kDefaultBufferSize},
        {"-1 leaves the system's value", -1, -1, -1, -1},
        {"other values are set", 50000, 70000, 50000, 70000},
        {"mixed", 0, -1, kDefaultBufferSize, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int s = -1;
        ASSERT_TRUE(CreateTcpSocket(&s, c.receive, c.send));
        int receive = 0, send = 0;
        socklen_t length = sizeof receive;
        getsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive, &length);
        // getsockopt writes the length back, so it is set again before the second call.
        length = sizeof send;
        getsockopt(s, SOL_SOCKET, SO_SNDBUF, &send, &length);
        // Compared with a measured value because the kernel adjusts requests: on Linux 16384
        // typically reads back as 32768, and system limits may cap larger sizes.
        EXPECT_EQ(receive, kernelValue(SO_RCVBUF, c.expectedReceiveRequest));
        EXPECT_EQ(send, kernelValue(SO_SNDBUF, c.expectedSendRequest));
        Close(&s);
    }
}

TEST_F(SocketTest, NonBlockingConnectStaysOpenWhileInProgress) {
    Address address = Loopback(port_);
    int client = -1;
    SetLastError(0);
    // False does not mean failure here: the handshake is still under way and the socket stays open
    // for the caller to wait on.
    EXPECT_FALSE(Connect(&address, &client, -1, -1, false));
    ASSERT_GE(client, 0);
    EXPECT_EQ(GetErrorFor(SOCKET_OP_CONNECT), SOCKET_ERROR_IN_PROGRESS);
    EXPECT_EQ(GetLastError(), SOCKET_ERROR_IN_PROGRESS);
    int results[1] = {0};
    int count = 1;
    ASSERT_TRUE(SelectArray(&client, results, &count, kBoundUs));
    EXPECT_EQ(count, 1);
    // Writable only says that the connect has finished, well or badly; GetPendingError below tells
    // which.
    EXPECT_TRUE(results[0] & 2);
    EXPECT_EQ(GetPendingError(client, 2), 1);
    int server = -1;
    EXPECT_TRUE(Accept(listener_, &server, nullptr));
    Close(&server);
    Close(&client);
}

TEST_F(SocketTest, FailedConnectsCloseTheSocketAndKeepErrno) {
    int closedPort = -1;
    // Borrows a port from the kernel and gives it back, which yields a number that was free a
    // moment ago and should refuse connections.
    ASSERT_TRUE(Listen(0, &closedPort, true, 1, -1, -1, true, false));
    uint16_t port = PortOf(closedPort);
    Close(&closedPort);  // nothing listens there any more

    Address address = Loopback(port);
    int client = 99;
    SetLastError(0);
    EXPECT_FALSE(Connect(&address, &client, -1, -1, true));
    EXPECT_EQ(GetLastError(), SOCKET_ERROR_CONNECT);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(client, -1);

    // Non-blocking: the refusal arrives as the socket's pending error.
    ASSERT_FALSE(Connect(&address, &client, -1, -1, false));
    ASSERT_GE(client, 0);
    int results[1];
    int count = 1;
    ASSERT_TRUE(SelectArray(&client, results, &count, kBoundUs));
    // Mask 0 returns without reading the socket's error. Reading it would clear it, so the refusal
    // found by the next call also shows that this one left it in place.
    EXPECT_EQ(GetPendingError(client, 0), 0);
    EXPECT_EQ(GetPendingError(client, 1), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    Close(&client);
}

TEST_F(SocketTest, ConnectToHostResolvesLocalNames) {
    const char* hosts[] = {"127.0.0.1", "localhost"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        int client = -1;
        ASSERT_TRUE(ConnectToHost(host, port_, &client, -1, -1, true));
        int server = -1;
        Address peer{};
        ASSERT_TRUE(Accept(listener_, &server, &peer));
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        Close(&server);
        Close(&client);
    }
}

TEST(SocketErrorTest, ErrnoIsMappedPerOperation) {
    struct Case {
        int error;
        int operation;
        int expected;
    };
    // EINPROGRESS is translated for connects only and EAGAIN for transfers only; the crossed pairs
    // must come back unchanged.
    const Case cases[] = {
        {0, SOCKET_OP_CONNECT, 0},
        {EINPROGRESS, SOCKET_OP_CONNECT, SOCKET_ERROR_IN_PROGRESS},
        {EINPROGRESS, SOCKET_OP_SEND, EINPROGRESS},
        {EAGAIN, SOCKET_OP_SEND, SOCKET_ERROR_WOULD_BLOCK},
        {EAGAIN, SOCKET_OP_RECEIVE, SOCKET_ERROR_WOULD_BLOCK},
        {EAGAIN, SOCKET_OP_CONNECT, EAGAIN},
        {ECONNRESET, SOCKET_OP_RECEIVE, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " for " + std::to_string(c.operation));
        EXPECT_EQ(MapError(c.error, c.operation), c.expected);
        SetErrno(c.error);
        EXPECT_EQ(GetErrorFor(c.operation), c.expected);
        // The mapping reads errno but must not alter it, so a caller can still inspect the raw
        // value.
        EXPECT_EQ(GetErrno(), c.error);
    }
    // Not one of the Code values: the setter stores whatever number it is given.
    SetLastError(8123);
    EXPECT_EQ(GetLastError(), 8123);
}

TEST_F(SocketTest, SelectListsKeepsOnlyTheReadySockets) {
    int clients[3], servers[3];
    for (int i = 0; i < 3; ++i) {
        MakePair(&clients[i], &servers[i]);
    }
    // Makes servers[1] the only readable one. The byte is never received, so it still counts in
    // the later waits of this test.
    ASSERT_EQ(Send(clients[1], "x", 1), 1);

    int readList[] = {servers[0], servers[1], servers[2], -1};
    ASSERT_TRUE(SelectLists(readList, nullptr, kBoundUs));
    EXPECT_EQ(readList[0], servers[1]);
    EXPECT_EQ(readList[1], -1);

    int writeList[] = {clients[0], clients[2], -1};
    int idleRead[] = {servers[0], -1};
    // The call succeeds on the strength of the write list alone, while the read list comes back
    // empty: each list is filtered separately.
    ASSERT_TRUE(SelectLists(idleRead, writeList, kBoundUs));
    EXPECT_EQ(idleRead[0], -1);
    EXPECT_EQ(writeList[0], clients[0]);
    EXPECT_EQ(writeList[1], clients[2]);
    EXPECT_EQ(writeList[2], -1);

    int quiet[] = {servers[0], servers[2], -1};
    EXPECT_FALSE(SelectLists(quiet, nullptr, 1000));  // a time-out
    EXPECT_EQ(quiet[0], -1);
    EXPECT_FALSE(SelectLists(nullptr, nullptr, 0));

    // The 7s are no possible result, so stale entries would show. servers[1] gets 1 + 2 = 3 from
    // its unread byte and free send buffer; the others get 2.
    int results[3] = {7, 7, 7};
    int count = 3;
    ASSERT_TRUE(SelectArray(servers, results, &count, kBoundUs));
    EXPECT_EQ(count, 3);  // all writable, one of them readable too
    EXPECT_EQ(results[0], 2);
    EXPECT_EQ(results[1], 3);
    EXPECT_EQ(results[2], 2);

    fd_set readSet, writeSet;
    // The count covers every argument that follows, including the skipped -1.
    ASSERT_TRUE(SelectMany(&readSet, &writeSet, kBoundUs, 3, servers[0], -1, servers[1]));
    EXPECT_FALSE(FD_ISSET(servers[0], &readSet));
    EXPECT_TRUE(FD_ISSET(servers[1], &readSet));
    EXPECT_TRUE(FD_ISSET(servers[0], &writeSet));
    EXPECT_FALSE(SelectMany(&readSet, &writeSet, kBoundUs, 2, -1, -1));  // none given

    for (int i = 0; i < 3; ++i) {
        Close(&clients[i]);
        Close(&servers[i]);
    }
}

TEST_F(SocketTest, WaitsOnADescriptorClosedOrUnopenedFail) {
    int unopened = 1000;
    // F_GETFD fails on a number that is not open, so the loop stops at the first unused one from
    // 1000 upward.
    while (fcntl(unopened, F_GETFD) != -1) {
        ++unopened;
    }
    int results[1];
    int count = 1;
    EXPECT_FALSE(SelectArray(&unopened, results, &count, 1000));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(errno, EBADF);
    // The previous failure left count at 0, so the argument sets it back to 1 before its address
    // is taken. The listener is open; only the negative time-out is at fault.
    EXPECT_FALSE(SelectArray(&listener_, results, &(count = 1), -1));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SocketTest, DescriptorsFrom1024AreWatchedByPollAndRefusedBySelectMany) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit up to the hard one needs no privilege. 1600 leaves room for
    // descriptor 1500 below.
    if (limit.rlim_cur < 1600 && limit.rlim_max >= 1600) {
        limit.rlim_cur = 1600;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1600) {
        GTEST_SKIP() << "cannot open descriptors above 1024 here";
    }

    int client = -1, server = -1;
    MakePair(&client, &server);
    // Gives the server's end a second number beyond the fd_set limit; both numbers refer to the
    // same connection.
    int high = dup2(server, 1500);
    ASSERT_EQ(high, 1500);
    ASSERT_EQ(Send(client, "!", 1), 1);

    int results[1] = {0};
    int count = 1;
    ASSERT_TRUE(SelectArray(&high, results, &count, kBoundUs));
    EXPECT_EQ(results[0], 3);
    int readList[] = {high, -1};
    ASSERT_TRUE(SelectLists(readList, nullptr, kBoundUs));
    EXPECT_EQ(readList[0], high);

    // An fd_set holds 1024 descriptors: the wait is refused rather than writing past it.
    fd_set readSet, writeSet;
    // Marked beforehand, so the check after the refusal shows that the set was cleared and not
    // merely left unfilled.
    FD_SET(client, &readSet);
    errno = 0;
    EXPECT_FALSE(SelectMany(&readSet, &writeSet, kBoundUs, 2, client, high));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(FD_ISSET(client, &readSet));
    EXPECT_FALSE(FD_ISSET(client, &writeSet));

    Close(&high);
    Close(&client);
    Close(&server);
}

TEST(SocketRandomTest, RandomInRangeStaysInItsRangeAndSurvivesEmptyOnes) {
    struct Case {
        const char* name;
        int low;
        int high;
        int expectedLow;   // inclusive
        int expectedHigh;  // inclusive
    };
    // The upper end is exclusive: for -3 and 3 the width is 6, giving -3 to 2. Reversed ends
    // return low, here 9. In the last row high - low is 4294967295, which does not fit in an int.
    const Case cases[] = {
        {"equal ends", 5, 5, 5, 5},
        {"reversed ends", 9, 2, 9, 9},
        {"one value", 0, 1, 0, 0},
        {"around zero", -3, 3, -3, 2},
        {"the whole int range", INT_MIN, INT_MAX, INT_MIN, INT_MAX - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 1000; ++i) {
            int value = RandomInRange(c.low, c.high);
            EXPECT_GE(value, c.expectedLow);
            EXPECT_LE(value, c.expectedHigh);
        }
    }
}

TEST(SocketResolveTest, LocalNamesResolveToOneLoopbackAddress) {
    Address addresses[4];
    // Filled with a non-zero pattern so that the zero port and family checked below must have been
    // written by ResolveHost.
    std::memset(addresses, 0x5a, sizeof addresses);
    // Capacity on the way in, number of addresses stored on the way out.
    int count = 4;
    ASSERT_TRUE(ResolveHost("127.0.0.1", addresses, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ntohl(addresses[0].sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(addresses[0].sin_port, 0);  // only the address is filled
    EXPECT_EQ(addresses[0].sin_family, 0);

    // One address always comes out first, however the list is shuffled.
    for (int i = 0; i < 20; ++i) {
        Address first{};
        ASSERT_TRUE(ResolveFirstAddress("localhost", &first));
        EXPECT_EQ(ntohl(first.sin_addr.s_addr), INADDR_LOOPBACK);
    }

    std::vector<std::string> texts;
    ASSERT_TRUE(ResolveHostAddresses("127.0.0.1", &texts));
    EXPECT_EQ(texts, std::vector<std::string>{"127.0.0.1"});
    // Unlike ResolveHost, where null stands for this machine's name, a null host is a failure
    // here.
    EXPECT_FALSE(ResolveHostAddresses(nullptr, &texts));

    // This machine's name, when the hosts file knows it (so no name server is asked).
    char name[256] = {};
    // Leaving out the last byte of the zeroed buffer keeps the name terminated even if it is cut
    // short.
    gethostname(name, sizeof name - 1);
    std::ifstream hostsFile("/etc/hosts");
    std::string line;
    bool known = false;
    while (std::getline(hostsFile, line)) {
        std::istringstream words(line);
        std::string address, word;
        words >> address;
        if (address != "127.0.0.1") {
            continue;
        }
        while (words >> word) {
            known = known || word == name;
        }
    }
    if (known) {
        count = 4;
        ASSERT_TRUE(ResolveHost(nullptr, addresses, &count));
        EXPECT_GE(count, 1);
    }
}

TEST(SocketResolveTest, AddressesCompareInHostOrder) {
    auto make = [](const char* text) {
        Address address{};
        inet_pton(AF_INET, text, &address.sin_addr);
        return address;
    };
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // In the third row the last two bytes decide: 1.0 is 256 and 0.255 is 255, so the answer is 1.
    // Comparing the raw network-order words on a little-endian machine would give the opposite.
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", 0},
        {"10.0.0.1", "10.0.0.2", -1},
        {"10.0.1.0", "10.0.0.255", 1},  // the high byte decides, not the memory order
        {"1.255.255.255", "2.0.0.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Address a = make(c.a), b = make(c.b);
        EXPECT_EQ(CompareAddresses(&a, &b), c.expected);
        // Swapping the arguments must flip the sign, as a sort relies on a consistent order.
        EXPECT_EQ(CompareAddresses(&b, &a), -c.expected);
    }
}

TEST_F(SocketTest, SendingToAClosedPeerNeverRaisesSigpipe) {
    int client = -1, server = -1;
    MakePair(&client, &server);
    // A raised SIGPIPE would kill the process, so the sending is done in a child whose fate the
    // parent can read.
    pid_t child = fork();
    if (child == 0) {
        // An ignored SIGPIPE is inherited across fork and would hide the signal, so the default
        // action is restored.
        signal(SIGPIPE, SIG_DFL);
        // fork duplicated this descriptor. The connection's end closes only when both copies are
        // gone, so the parent closes its own as well.
        close(server);
        // The first send may still be taken; the peer's reset makes a later one fail.
        for (int i = 0; i < 200; ++i) {
            if (Send(client, "data", 4) < 0) {
                // A reset peer may show up as either error. Exit codes: 0 for an expected errno, 2
                // for another one, 3 when all 200 sends succeeded. _exit skips the exit handlers
                // and stdio buffers copied from the parent.
                _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 2);
            }
            pollfd entry{client, POLLIN, 0};
            // Gives the peer's close or reset time to arrive, returning early when it does; 200
            // rounds of 25 ms bound the waits to about 5 seconds.
            poll(&entry, 1, 25);
        }
        _exit(3);
    }
    Close(&server);
    int status = 0;
    waitpid(child, &status, 0);
    // Must come before the exit code is examined, which has a meaning only for a child that exited
    // by itself.
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Close(&client);
}

}  // namespace
}  // namespace Corvalen::Socket
