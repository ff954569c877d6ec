// x265 3.5 keeps some of its allocations (parameter texts, per-depth state)
// until the process ends; those are no leak of ours. The viewer negotiation
// case codes HEVC with the real encoder.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
