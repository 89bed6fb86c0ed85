// Stands in for the interposed allocation, mapping and thread-creation functions in the
// AddressSanitizer and ThreadSanitizer builds, whose own interceptors take those symbols. The
// flag stays down, so every path that asks whether the replacements are armed forwards to the
// system.

#include "interpose/libc_overrides.h"

namespace kestrovin::libc_overrides {

std::atomic<bool> READY_TO_INTERPOSE{false};

}  // namespace kestrovin::libc_overrides
