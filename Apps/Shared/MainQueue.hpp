#pragma once

#include "Platform/Dispatch.hpp"

#include <memory>

namespace quorvane::shared {

// The app's main queue, run as turns of Qt's event loop (a QApplication must exist); the program's main hands
// it to every part that works on it. Close it after the loop has ended.
std::shared_ptr<platform::LoopQueue> makeMainQueue();

} // namespace quorvane::shared
