// Debug deliverable only: a read-out of the tracker's totals for tests, through the same query
// the job API uses. Called from Python through ctypes; 0 means no answer.

#ifdef KESTROVIN_DEBUG

#include <cstdint>

#include "core/panics.h"
#include "core/thread_state.h"
#include "memory/api.h"

extern "C" __attribute__((visibility("default"))) int kestrovin_debug_allocated_memory(uint64_t* peak,
                                                                                      uint64_t* current) {
  using namespace kestrovin;
  // Called from foreign code: anything thrown becomes a panic here and never unwinds into ctypes,
  // but for the end of the thread as the query takes the interpreter lock (ctypes released it)
  // while the interpreter finalises.
  return panics::catch_at_entry(
      [&] {
        auto guard = memory::thread_state::prevent_tracking();
        auto memory = memory::api::UPDATE_STATE->get_current_allocated_memory(guard);
        if (!memory) return 0;
        *peak = memory->peak_allocated_bytes;
        *current = memory->current_allocated_bytes;
        return 1;
      },
      [] { return 0; });
}

#endif
