#pragma once

// The outputs Qt has taken in, told to the Wayland desktop: where this process's windows are on the
// compositor the host shares, an output the host takes away waits until Qt has it.

namespace quorvane::platform {

// Tells the desktop Qt's outputs now and each time they change, where Qt's platform is Wayland and its
// compositor is the one the host shares; does nothing elsewhere. Called once the application object is made.
void followQtsOutputs();

} // namespace quorvane::platform
