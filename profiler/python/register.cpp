/*
 * Hashes where a function is defined into its fixed-seed identity, announces it with its names and
 * line table to the state thread, and returns the identity.
 */
#include "python/register.h"

#include "python/announce.h"
#include "python/function_id.h"

namespace kestrovin::python {

memory::memorytracking::FunctionId calculate_and_register_function_id(const memory::thread_state::NoTracking& guard,
                                                                      std::string filename, std::string function,
                                                                      int32_t first_line, Linetable linetable) {
  auto id = calculate_function_id(filename, function, first_line);
  // The identity must be computed before this move: calculate_function_id reads filename and
  // function through views, and moved-from strings would hash differently.
  announce_function(guard, id, std::move(filename), std::move(function), std::move(linetable));
  return id;
}

}  // namespace kestrovin::python
