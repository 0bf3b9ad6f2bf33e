/*
 * Sets up loopback sockets that refuse or ignore connections, and holds them open for the lifetime
 * of their objects so that the behaviour lasts as long as the test needs it.
 */
#include "tools/geoip_stub/test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace GeoIpStub {
namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a free port; -1 on failure.
int BindLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose; getsockname then reads the choice back into the
    // same address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

std::string LoopbackUrl(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

RefusedPort::RefusedPort() {
    // listen is never called, which is what makes the kernel refuse connections to this port.
    fd_ = BindLoopback(&port_);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0)
        close(fd_);
}

std::string RefusedPort::Url(const std::string& path) const {
    return LoopbackUrl(port_, path);
}

UnacceptedPort::UnacceptedPort() {
    uint16_t port = 0;
    listener_ = BindLoopback(&port);
    // A backlog of 0 holds one connection that nobody accepts; later handshakes get no answer.
    if (listener_ < 0 || listen(listener_, 0) != 0)
        return;
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0)
        return;
    const sockaddr_in address = Loopback(port);
    // Completes although nobody calls accept, because the kernel finishes the handshake and queues
    // the connection.
    if (connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return;
    // Set last, so port() stays 0 after a failure in any step above.
    port_ = port;
}

UnacceptedPort::~UnacceptedPort() {
    if (filler_ >= 0)
        close(filler_);
    if (listener_ >= 0)
        close(listener_);
}

std::string UnacceptedPort::Url(const std::string& path) const {
    return LoopbackUrl(port_, path);
}

}  // namespace GeoIpStub
