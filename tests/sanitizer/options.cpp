// Default options of the sanitizer runs, built into every unit-test executable of those builds so
// that running one by hand behaves as under ctest. The environment (ASAN_OPTIONS and the like)
// still overrides them. Each runtime asks only for its own.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "abort_on_error=1:detect_stack_use_after_return=1";
}

// The tests start an embedded interpreter once and never finalise it, so everything the
// interpreter still holds at exit would be reported as lost.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpython3.12\n";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
