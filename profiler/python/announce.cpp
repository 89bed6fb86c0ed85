/*
 * Forwards function and call-stack announcements to the one receiver installed; an announcement
 * made while none is installed is dropped.
 */
#include "python/announce.h"

#include <atomic>
#include <utility>

namespace kestrovin::python {

namespace {
// The release store in set_announcements pairs with the acquire loads below, so a receiver seen
// there has been fully built.
constinit std::atomic<Announcements*> RECEIVER{nullptr};
}  // namespace

void set_announcements(Announcements* receiver) noexcept { RECEIVER.store(receiver, std::memory_order_release); }

void announce_function(const memory::thread_state::NoTracking& guard, memory::memorytracking::FunctionId id,
                       std::string filename, std::string function, Linetable linetable) noexcept {
  // The arguments are moved on only when a receiver exists; otherwise they are freed here.
  if (Announcements* receiver = RECEIVER.load(std::memory_order_acquire))
    receiver->register_function(guard, id, std::move(filename), std::move(function), std::move(linetable));
}

void announce_callstack(const memory::thread_state::NoTracking& guard, CallstackFingerprint fingerprint,
                        memory::memorytracking::Callstack callstack) noexcept {
  if (Announcements* receiver = RECEIVER.load(std::memory_order_acquire))
    receiver->register_callstack(guard, fingerprint, std::move(callstack));
}

}  // namespace kestrovin::python
