#include "python/register.h"

#include "python/function_id.h"

namespace kestrovin::python {

memory::memorytracking::FunctionId calculate_and_register_function_id(const memory::thread_state::NoTracking&,
                                                                      std::string filename, std::string function,
                                                                      int32_t first_line, Linetable) {
  // The registration is sent once the state thread exists; until then, as before the handle is
  // started, it is dropped.
  return calculate_function_id(filename, function, first_line);
}

}  // namespace kestrovin::python
