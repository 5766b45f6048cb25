#pragma once

// The session bus for connections that outlive one bus daemon: a desktop may end its session bus and start a
// new one at the same address (a user's bus restarted by its service manager, or by hand), and whatever the
// programs ask of the bus from then on must reach the new daemon.

#include <string>

namespace quorvane::platform {

// The session bus's address, `given` or this session's (DBUS_SESSION_BUS_ADDRESS, else the "bus" socket in
// the user's runtime folder), without the identity of the daemon that served it first (",guid=..."): a daemon
// started again at the same address has another, and a client that names the old one is refused by it.
std::string sessionBusAddress(const std::string& given = {});

// When to try the session bus again once a connection that depends on it was lost: at once (a bus whose
// socket the service manager keeps starts again at the first connection), a few times shortly after, and then
// each time its socket is made anew in its folder, again followed by a few tries, since a daemon binds its
// socket a moment before it listens there. Addresses without a socket file (abstract sockets, TCP) get the
// first tries only.
class BusReturn {
public:
    explicit BusReturn(const std::string& address);
    ~BusReturn();
    BusReturn(const BusReturn&) = delete;
    BusReturn& operator=(const BusReturn&) = delete;

    // Readable when the socket may have been made anew (then call madeAgain()); -1 where there is none to
    // watch.
    int fd() const { return watch_; }
    // After a try that failed: milliseconds until the next one; -1: none until fd() turns readable.
    int nextTry();
    // Reads what fd() has; true when the socket was made again, and the tries start over.
    bool madeAgain();

private:
    int watch_ = -1;
    std::string name_;
    int tries_ = 0;
};

} // namespace quorvane::platform
