#include "Host/App/SingleCopy.hpp"

#include "Platform/Paths.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::host {

SingleCopy::SingleCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}

SingleCopy::~SingleCopy() {
    if (serving_ >= 0) ::close(serving_);
    if (waiting_ >= 0) ::close(waiting_);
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
    if (serving_ < 0) return !claim();
    const int fd = openLock("host-waiting.lock");
    if (fd < 0) return false;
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

} // namespace quorvane::host
