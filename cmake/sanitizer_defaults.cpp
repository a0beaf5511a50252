// Linked into every executable of the sanitizer build (PELSO_SANITIZE): the runtimes read these before
// main, and ASAN_OPTIONS, UBSAN_OPTIONS or LSAN_OPTIONS given at run time still override them.

extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:"
         "detect_stack_use_after_return=1:strict_string_checks=1:"
         // The runtime's record of dynamic TLS blocks (libraries opened on first use) goes wrong with this
         // glibc: at exit the leak check read a block "at 0x9ed-0x400001aef" and its tracer crashed after a
         // test had passed. Leaks are still checked; only dynamic TLS is no longer scanned for pointers.
         "intercept_tls_get_addr=0";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// The leak suppressions are in lsan_suppressions.cpp, shared with the fuzz targets.

}  // extern "C"
