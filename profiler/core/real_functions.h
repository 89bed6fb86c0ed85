#pragma once
// The real functions behind the replacements of core/interposed.h: the system's own, never ours.
// For a LIBC function, `real_functions::<name>` is a constant pointer to glibc's entry point, so
// a call through it is a direct call. For a NEXT function it is an atomic pointer, null until
// `resolve` has run (and when the process has no such function); its callers fall back on a
// system call or on glibc's memalign until then.

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

#include "core/interposed.h"

#define KESTROVIN_DECLARE_GLIBC_ENTRY_LIBC(name) extern "C" decltype(::name) __libc_##name;
#define KESTROVIN_DECLARE_GLIBC_ENTRY_NEXT(name)
#define KESTROVIN_DECLARE_GLIBC_ENTRY_ALIAS(name)
#define KESTROVIN_DECLARE_GLIBC_ENTRY(name, how) KESTROVIN_DECLARE_GLIBC_ENTRY_##how(name)
KESTROVIN_INTERPOSED_FUNCTIONS(KESTROVIN_DECLARE_GLIBC_ENTRY)
#undef KESTROVIN_DECLARE_GLIBC_ENTRY

namespace kestrovin::real_functions {

// The system's declarations carry attributes (nonnull and the like) that a pointer type held in
// an atomic drops; nothing is lost by that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define KESTROVIN_REAL_FUNCTION_LIBC(name) inline constexpr auto* name = &::__libc_##name;
#define KESTROVIN_REAL_FUNCTION_NEXT(name) extern std::atomic<decltype(&::name)> name;
#define KESTROVIN_REAL_FUNCTION_ALIAS(name)
#define KESTROVIN_REAL_FUNCTION(name, how) KESTROVIN_REAL_FUNCTION_##how(name)
KESTROVIN_INTERPOSED_FUNCTIONS(KESTROVIN_REAL_FUNCTION)
#undef KESTROVIN_REAL_FUNCTION
#pragma GCC diagnostic pop

// Looks up every NEXT function. Runs while the library loads, before the replacements are
// armed; safe to run again.
void resolve() noexcept;

}  // namespace kestrovin::real_functions
