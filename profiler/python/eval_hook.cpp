#include "python/eval_hook.h"

namespace kestrovin::python {

void schedule_reinstall_default_eval_function() {
  // The hook is not installed yet, so there is nothing to put back.
}

}  // namespace kestrovin::python
