#pragma once
// The one list of the C library's functions that the profiler replaces. Everything about them
// comes from this list: the table of the real functions and how each is reached
// (core/real_functions.h), the declarations of the replacements (interpose/), the linker's list
// of what the deliverables export and the exports test. Adding a function is a line here and
// its replacement's body in interpose/libc_overrides.cpp.
//
// X(name, how the real function is reached):
//   LIBC   glibc's own entry point __libc_<name>, called directly: no lookup, nothing allocates
//   NEXT   the next definition in the process (dlsym with RTLD_NEXT), looked up while the library
//          loads, before the replacements are armed (dlsym may allocate)
//   ALIAS  another name of the replacement listed just before it

#define KESTROVIN_INTERPOSED_FUNCTIONS(X) \
  X(malloc, LIBC)                         \
  X(calloc, LIBC)                         \
  X(realloc, LIBC)                        \
  X(free, LIBC)                           \
  X(posix_memalign, NEXT)                 \
  X(aligned_alloc, NEXT)                  \
  X(memalign, LIBC)                       \
  X(valloc, LIBC)                         \
  X(pvalloc, LIBC)                        \
  X(mmap, NEXT)                           \
  X(mmap64, ALIAS)                        \
  X(munmap, NEXT)                         \
  X(mremap, NEXT)                         \
  X(pthread_create, NEXT)
