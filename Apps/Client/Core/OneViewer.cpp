/*
 * Lets one copy own a local socket and lets others send it a link. claim() checks the folder,
 * tries to connect to see whether another copy answers, and only then binds the socket and starts
 * a thread in listen(). That thread takes one peer at a time and gives an acceptable link to
 * onLink_. handOver() is the other end and needs no claim. The destructor stops the thread through
 * the wake_ pipe before closing what it polls.
 */
#include "Client/Core/OneViewer.hpp"

#include "Platform/Net.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvane::client {

namespace {

int connectTo(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!platform::net::localAddress(path, address)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Our own folder, private to this user; false when it is someone else's or open to others.
bool privateFolder(const std::filesystem::path& folder) {
    // The results of creating and chmod are not looked at, as the checks after lstat decide: 0700
    // & 077 is 0 and passes, 0750 & 077 is 050 and fails. lstat does not follow a link, so a link
    // in the folder's place is refused too.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// An empty hand-over is only a knock (a later copy checking whether this one runs): nothing to pass on.
bool acceptable(const std::string& link) {
    if (!link.starts_with("quorvane:") && !link.starts_with("file:")) return false;
    for (unsigned char c : link)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

} // namespace

OneViewer::OneViewer(std::filesystem::path folder) : folder_(std::move(folder)) {}

// The join comes before any close because listen() polls these descriptors. Must not run on the
// listening thread, so not from within onLink: a thread cannot join itself.
OneViewer::~OneViewer() {
    if (thread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(socketPath().c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

std::filesystem::path OneViewer::defaultFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::filesystem::path(runtime) / "quorvane";
    return std::filesystem::temp_directory_path() / ("quorvane-" + std::to_string(::geteuid()));
}

bool OneViewer::claim(std::function<void(const std::string&)> onLink) {
    // A second claim keeps the first onLink.
    if (listener_ >= 0) return true;
    if (!privateFolder(folder_)) return false;
    if (int other = connectTo(socketPath()); other >= 0) {
        ::close(other);
        return false;
    }
    // Nobody answers: what is left there is a crashed copy's socket.
    ::unlink(socketPath().c_str());
    sockaddr_un address;
    if (!platform::net::localAddress(socketPath(), address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    listener_ = fd;
    onLink_ = std::move(onLink);
    // Started last: the thread reads listener_, wake_ and onLink_ without a lock.
    thread_ = std::thread([this] { listen(); });
    return true;
}

void OneViewer::listen() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        const bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                              credentials.uid == ::geteuid();
        // A peer that stalls must not hold the door shut for the next one.
        timeval limit{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string link;
        char buffer[1024];
        // One read may carry the link past longestLink, to 5120 bytes at most, and the size check
        // below then drops it: 4096 bytes pass, 4097 do not.
        while (sameUser && link.size() <= longestLink) {
            auto got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            link.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(peer);
        if (!sameUser || link.size() > longestLink || !acceptable(link)) continue;
        if (onLink_) onLink_(link);
    }
}

// With an empty link nothing is sent, and the answer is true when a running copy takes the
// connection.
bool OneViewer::handOver(const std::string& link) const {
    if (link.size() > longestLink) return false;
    int fd = connectTo(socketPath());
    if (fd < 0) return false;
    std::size_t sent = 0;
    while (sent < link.size()) {
        // send may take only a part, hence the loop; without MSG_NOSIGNAL a peer that has closed
        // could end this process with SIGPIPE.
        auto n = ::send(fd, link.data() + sent, link.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return sent == link.size();
}

} // namespace quorvane::client
