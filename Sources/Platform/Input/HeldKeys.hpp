#pragma once

// How a program's own X connection hears a key that is held down.

struct xcb_connection_t;

namespace quorvane::platform {

// Asks the X server to send a held key's repeats as presses alone (XKB's detectable auto-repeat) on
// `connection`, the program's own: the server otherwise sends each repeat as a release and a press, and a
// busy program that reads the release before the press has arrived takes it for the key let go. False when
// the server has no XKB or refuses.
bool reportHeldKeysAsPresses(xcb_connection_t* connection);

} // namespace quorvane::platform
