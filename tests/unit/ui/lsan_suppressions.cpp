// Under the leak checker: fontconfig and D-Bus (the desktop session Qt talks to) keep their
// caches and connections for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus-1\n"; }
