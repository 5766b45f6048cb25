#include "Platform/Session/SessionBus.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace quorvane::platform {

namespace {

// Waits between tries after a loss or a new socket: about 6 s in all, enough for a daemon to start listening
// and for a service it starts on demand (the accessibility bus's launcher) to answer.
constexpr std::array<int, 7> waits{50, 100, 200, 400, 800, 1600, 3200};

// The socket file an address names first ("unix:path=/run/user/1000/bus"); empty when it names none.
std::string socketPath(const std::string& address) {
    std::istringstream entries(address);
    for (std::string entry; std::getline(entries, entry, ';');) {
        if (entry.rfind("unix:", 0) != 0) continue;
        std::istringstream parts(entry.substr(5));
        for (std::string part; std::getline(parts, part, ',');)
            if (part.rfind("path=", 0) == 0) return part.substr(5);
    }
    return {};
}

} // namespace

std::string sessionBusAddress(const std::string& given) {
    std::string address = given;
    if (address.empty()) {
        if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set)
            address = set;
        else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
            address = std::string("unix:path=") + runtime + "/bus";
    }
    std::string out;
    std::istringstream entries(address);
    for (std::string entry; std::getline(entries, entry, ';');) {
        // "transport:key=value,...": the identity may be any of the keys, the first too.
        const auto colon = entry.find(':');
        std::string kept;
        std::istringstream parts(colon == std::string::npos ? entry : entry.substr(colon + 1));
        for (std::string part; std::getline(parts, part, ',');)
            if (part.rfind("guid=", 0) != 0) kept += (kept.empty() ? "" : ",") + part;
        out +=
            (out.empty() ? "" : ";") + (colon == std::string::npos ? "" : entry.substr(0, colon + 1)) + kept;
    }
    return out;
}

BusReturn::BusReturn(const std::string& address) {
    const std::filesystem::path socket = socketPath(address);
    if (socket.empty() || !socket.has_parent_path()) return;
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0) return;
    name_ = socket.filename().string();
    // A daemon binding its socket makes the file; one put in place by a rename moves it there.
    if (::inotify_add_watch(watch_, socket.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

BusReturn::~BusReturn() {
    if (watch_ >= 0) ::close(watch_);
}

int BusReturn::nextTry() {
    if (tries_ >= int(waits.size())) return -1;
    return waits[std::size_t(tries_++)];
}

bool BusReturn::madeAgain() {
    bool made = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto n = ::read(watch_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && name_ == event->name) made = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    if (made) tries_ = 0;
    return made;
}

} // namespace quorvane::platform
