#pragma once

// Reaping a child process that nobody waits for: its pidfd is watched on an event loop, as the terminal
// watches its shell, so no thread sits blocked in waitpid for each child started.

#include "Platform/EventLoop.hpp"

#include <spawn.h>

#include <functional>
#include <memory>

namespace quorvane::platform {

// Calls `then` with the child's wait status (as waitpid gives it) on `loop` once `pid` has ended and been
// reaped. False when the kernel gives no pidfd for it: the child is then not watched.
bool whenChildExits(int pid, std::function<void(int status)> then,
                    const std::shared_ptr<EventLoop>& loop = EventLoop::shared());

// posix_spawn attributes under which a program starts with its signals as a shell would start it: none
// blocked, and SIGPIPE at its default. (A program started with none keeps what this process blocks, such as
// the host's ending signals, which it reads from a descriptor, and what it ignores, as Qt ignores SIGPIPE
// once it has started a process of its own.)
class ShellSignals {
public:
    ShellSignals();
    ~ShellSignals();
    ShellSignals(const ShellSignals&) = delete;
    ShellSignals& operator=(const ShellSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace quorvane::platform
