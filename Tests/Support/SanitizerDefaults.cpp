// Linked into the test programs and the two programs of sanitizer builds (address, undefined and thread)
// only.

// The system HEVC encoder library keeps a few small blocks per encoder that it never frees, and the X client
// library keeps a few per failed connection (after xcb_disconnect), and the font configuration library keeps
// its caches for the life of the process; those are theirs, not ours, so the leak checker passes over them.
extern "C" const char* __lsan_default_suppressions() {
    // Known and open: the viewer sessions made by the model's clipboard tests outlive each test (a cycle
    // through the session's callbacks); the tests' checks still run here, only their leak reports are passed
    // over until the cycle is found.
    // GLib keeps a block from the accessibility library's start for the life of the process. Known and open:
    // the large-text card layout leaves one layout item behind when it moves a widget between its layouts.
    // The D-Bus library (1.14.10-1~deb12u2) loses a read buffer of its connection on the session bus
    // thread of Qt's D-Bus module.
    return "leak:libx265.so\nleak:libxcb.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libdbus-1.so\n"
           "leak:ClientModelClipboard_\nleak:QLayoutPrivate::createWidgetItem\n";
}

// GLib's own worker thread (started by the desktop settings reader) reads the environment, which tests that
// point a library at a temporary home change with setenv; the thread sanitizer passes over races in GLib.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n";
}
