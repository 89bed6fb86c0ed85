#include "core/safe_lazy.h"

namespace kestrovin::fork {

namespace {
// Filled by the static initialisers of the library's objects, in whatever order they run; the
// insertion keeps it sorted.
constinit const RebuildRegistration* TABLE = nullptr;
}  // namespace

RebuildRegistration::RebuildRegistration(int rank, const char* name, void (*rebuild)()) noexcept
    : rank_(rank), name_(name), rebuild_(rebuild) {
  const RebuildRegistration** place = &TABLE;
  while (*place != nullptr && (*place)->rank_ <= rank) place = &(*place)->next_;
  next_ = *place;
  *place = this;
}

const RebuildRegistration* rebuild_table() { return TABLE; }

void rebuild_all() {
  for (const RebuildRegistration* row = TABLE; row != nullptr; row = row->next()) row->rebuild();
}

}  // namespace kestrovin::fork
