/*
 * Reaps a child through a pidfd watched on an event loop, and sets up the spawn attributes that
 * reset a new program's signals. The registering call and the loop's handler share a Watch record,
 * whose lock makes the handler wait until its own id is stored. Once the child is reaped, the
 * handler removes itself, closes the pidfd and passes the status on.
 */
#include "Platform/ChildExit.hpp"

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::platform {

bool whenChildExits(int pid, std::function<void(int status)> then, const std::shared_ptr<EventLoop>& loop) {
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    struct Watch {
        std::mutex lock;
        EventLoop::Id id = 0;
        bool done = false;
    };
    const auto watch = std::make_shared<Watch>();
    // Level-triggered: a child that ended before the watch was in place is reaped all the same. The handler
    // waits for the watch's id under the lock, so it never runs ahead of it.
    std::lock_guard guard(watch->lock);
    int error = 0;
    watch->id = loop->add(
        pidfd, EventLoop::read,
        [watch, weakLoop = std::weak_ptr<EventLoop>(loop), pid, pidfd, then = std::move(then)](IoEvents) {
            int status = 0;
            {
                std::lock_guard guard(watch->lock);
                // WNOHANG keeps the loop from blocking. A child not yet reaped leaves the watch in
                // place, and `done` keeps a repeated call away from the closed descriptor.
                if (watch->done || ::waitpid(pid, &status, WNOHANG) != pid) return;
                watch->done = true;
                if (const auto l = weakLoop.lock()) l->remove(watch->id);
                ::close(pidfd);
            }
            // Outside the lock, so a slow callback does not hold it.
            if (then) then(status);
        },
        error);
    if (watch->id == 0) {
        ::close(pidfd);
        return false;
    }
    return true;
}

ShellSignals::ShellSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ShellSignals::~ShellSignals() {
    posix_spawnattr_destroy(&attributes_);
}

} // namespace quorvane::platform
