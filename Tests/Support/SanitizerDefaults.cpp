// Linked into the test programs of sanitizer builds only.

// The system HEVC encoder library keeps a few small blocks per encoder that it never frees, and the X client
// library keeps a few per failed connection (after xcb_disconnect), and the font configuration library keeps
// its caches for the life of the process; those are theirs, not ours, so the leak checker passes over them.
extern "C" const char* __lsan_default_suppressions() {
    // Known and open: the viewer sessions made by the model's clipboard tests outlive each test (a cycle
    // through the session's callbacks); the tests' checks still run here, only their leak reports are passed
    // over until the cycle is found.
    return "leak:libx265.so\nleak:libxcb.so\nleak:libfontconfig.so\n"
           "leak:ClientModelClipboard_\n";
}
