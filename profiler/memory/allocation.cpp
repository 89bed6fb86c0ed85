#include "memory/allocation.h"

#include "memory/thread_state.h"

namespace kestrovin::memory::allocation {

void startup_environment_check() { auto guard = thread_state::prevent_tracking(); }

}  // namespace kestrovin::memory::allocation
