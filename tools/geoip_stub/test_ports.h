// Ports on 127.0.0.1 that misbehave in the two ways a client's time-outs and errors must cover,
// for tests:
// - RefusedPort: bound but not listening, so every connection is refused at once; nothing else
//   can take the port while the object lives.
// - UnacceptedPort: listening with a queue that is already full, so a new connection's
//   handshake is never answered and connecting stalls until the client gives up.
//
// Threads: make, read and destroy on one thread.
#pragma once

#include <cstdint>
#include <string>

namespace GeoIpStub {

class RefusedPort {
public:
    RefusedPort();  // port() is 0 when no socket could be bound
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t port() const { return port_; }
    std::string Url(const std::string& path = "/geoip") const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class UnacceptedPort {
public:
    UnacceptedPort();  // port() is 0 when the queue could not be filled
    ~UnacceptedPort();
    UnacceptedPort(const UnacceptedPort&) = delete;
    UnacceptedPort& operator=(const UnacceptedPort&) = delete;

    uint16_t port() const { return port_; }
    std::string Url(const std::string& path = "/geoip") const;

private:
    int listener_ = -1;
    int filler_ = -1;  // the connection that fills the queue
    uint16_t port_ = 0;
};

}  // namespace GeoIpStub
