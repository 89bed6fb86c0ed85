#include "core/real_functions.h"

#include <dlfcn.h>

namespace kestrovin::real_functions {

// The system's declarations carry attributes (nonnull and the like) that a pointer type held in
// an atomic drops; nothing is lost by that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define KESTROVIN_REAL_SLOT_LIBC(name)
#define KESTROVIN_REAL_SLOT_NEXT(name) constinit std::atomic<decltype(&::name)> name{nullptr};
#define KESTROVIN_REAL_SLOT_ALIAS(name)
#define KESTROVIN_REAL_SLOT(name, how) KESTROVIN_REAL_SLOT_##how(name)
KESTROVIN_INTERPOSED_FUNCTIONS(KESTROVIN_REAL_SLOT)
#undef KESTROVIN_REAL_SLOT
#pragma GCC diagnostic pop

void resolve() noexcept {
#define KESTROVIN_RESOLVE_LIBC(name)
#define KESTROVIN_RESOLVE_NEXT(name) \
  name.store(reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)), std::memory_order_release);
#define KESTROVIN_RESOLVE_ALIAS(name)
#define KESTROVIN_RESOLVE(name, how) KESTROVIN_RESOLVE_##how(name)
  KESTROVIN_INTERPOSED_FUNCTIONS(KESTROVIN_RESOLVE)
#undef KESTROVIN_RESOLVE
}

}  // namespace kestrovin::real_functions
