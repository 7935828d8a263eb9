// Fontconfig, which cairo uses to find its fonts, keeps what it parsed of
// its configuration for the life of the process and never frees some of
// it; the leak checker of the sanitizer build is told to ignore that
// library, and only that one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
