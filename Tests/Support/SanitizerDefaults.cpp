// Linked into the test programs of sanitizer builds only.

// The system HEVC encoder library keeps a few small blocks per encoder that it never frees, and the X client
// library keeps a few per failed connection (after xcb_disconnect), and the font configuration library keeps
// its caches for the life of the process; those are theirs, not ours, so the leak checker passes over them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libxcb.so\nleak:libfontconfig.so\n";
}
