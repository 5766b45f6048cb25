#pragma once

// The outputs Qt has taken in, told to the Wayland desktop: where this process's windows are on the
// compositor the host shares, an output the host takes away waits until Qt has it.

namespace quorvane::platform {

// Tells the desktop Qt's outputs now and each time they change, where Qt's platform is Wayland and its
// compositor is the one the host shares; does nothing elsewhere. Called once the application object is made.
void followQtsOutputs();

// Qt 6.4's Wayland client deletes its screen of an output whose global the compositor took away before Qt had
// it set up, but keeps the output's proxy; GNOME's compositor answers Qt's asking after an output it has
// already taken away with a lone wl_output.done, which then reaches the deleted screen (a crash, whenever the
// compositor makes an output and takes it away again within Qt's round trip: a virtual monitor ended, or this
// computer's monitor switched on and off as the compositor arranges its monitors anew). Called before the
// application object is made, where Qt's Wayland client can be loaded, this has Qt's outputs drop a done
// that comes to an output the compositor never described (it describes a live output, its geometry first,
// as soon as it is bound). Returns whether Qt's outputs are so guarded.
bool guardQtsOutputs();

} // namespace quorvane::platform
