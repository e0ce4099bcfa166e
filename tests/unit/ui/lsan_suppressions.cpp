// Under the leak checker: fontconfig keeps its caches for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
