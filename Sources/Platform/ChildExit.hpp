#pragma once

// Reaping a child process that nobody waits for: its pidfd is watched on an event loop, as the terminal
// watches its shell, so no thread sits blocked in waitpid for each child started.

#include "Platform/EventLoop.hpp"

#include <functional>
#include <memory>

namespace quorvane::platform {

// Calls `then` with the child's wait status (as waitpid gives it) on `loop` once `pid` has ended and been
// reaped. False when the kernel gives no pidfd for it: the child is then not watched.
bool whenChildExits(int pid, std::function<void(int status)> then,
                    const std::shared_ptr<EventLoop>& loop = EventLoop::shared());

} // namespace quorvane::platform
