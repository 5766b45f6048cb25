/*
 * Settles by file locks in one folder which copy of the host serves, and passes a bare signal to
 * it over a Unix socket. claim takes the serving lock, and listen gives a socket only after that,
 * since takeKnock and the socket path belong to the copy that holds it. A descriptor of -1 means
 * its lock or socket is not held; closing a lock's descriptor gives the lock up.
 */
#include "Host/App/SingleCopy.hpp"

#include "Platform/Paths.hpp"

#include "Platform/Net.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvane::host {

SingleCopy::SingleCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}

SingleCopy::~SingleCopy() {
    if (serving_ >= 0) ::close(serving_);
    if (waiting_ >= 0) ::close(waiting_);
    if (link_ >= 0) {
        ::close(link_);
        ::unlink(socketPath().c_str());
    }
}

std::filesystem::path SingleCopy::defaultFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::filesystem::path(runtime) / "quorvane";
    return platform::Paths::temporary() / ("quorvane-" + std::to_string(::getuid()));
}

int SingleCopy::openLock(const char* name) const {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    ::chmod(folder_.c_str(), 0700);
    // Close-on-exec matters for the lock: a started program that inherited the descriptor would
    // keep the flock held after this copy ended. A symbolic link under this name makes the open
    // fail.
    return ::open((folder_ / name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool SingleCopy::claim() {
    if (serving_ >= 0) return true;
    const int fd = openLock("host.lock");
    // A lock file that cannot be opened cannot tell copies apart; serving beats refusing to start.
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    serving_ = fd;
    return true;
}

bool SingleCopy::otherCopyRunning() {
    // Asking can change the answer: when the serving place is free, claim takes it and keeps it.
    if (serving_ < 0) return !claim();
    const int fd = openLock("host-waiting.lock");
    if (fd < 0) return false;
    // The lock is only tried, and closing frees it again. flock counts each open separately, so a
    // waiting lock still held by this very object would read as another copy.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void SingleCopy::markWaiting(bool waiting) {
    if (waiting && waiting_ < 0) {
        waiting_ = openLock("host-waiting.lock");
        if (waiting_ >= 0 && ::flock(waiting_, LOCK_EX | LOCK_NB) != 0) {
            ::close(waiting_);
            waiting_ = -1;
        }
    } else if (!waiting && waiting_ >= 0) {
        ::close(waiting_);
        waiting_ = -1;
    }
}

int SingleCopy::listen() {
    if (link_ >= 0) return link_;
    sockaddr_un address;
    if (serving_ < 0 || !platform::net::localAddress(socketPath(), address)) return -1;
    // Only the serving copy gets here, so what is left there is an ended copy's socket.
    ::unlink(socketPath().c_str());
    // Non-blocking, so takeKnock returns false at once when nobody has knocked.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    link_ = fd;
    return link_;
}

bool SingleCopy::takeKnock() {
    if (link_ < 0) return false;
    const int peer = ::accept4(link_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                          credentials.uid == ::geteuid();
    ::close(peer);
    return sameUser;
}

bool SingleCopy::knock() const {
    sockaddr_un address;
    if (!platform::net::localAddress(socketPath(), address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The connection itself is the whole message. It succeeds once the listener's queue holds it,
    // before takeKnock has run.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

} // namespace quorvane::host
