// Leak-checker suppressions for test programs that load LibreOffice's UNO libraries (read by the
// sanitizer build's leak checker; unused otherwise).

// LibreOffice's UNO bootstrap keeps its argument table for the life of the process.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:rtl_bootstrap_args_open\n";
}
