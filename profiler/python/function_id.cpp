#include "python/function_id.h"

#include "util/hash.h"

namespace kestrovin::python {

namespace {
// Fixed at build time: every process of a profiled tree must compute the same identities.
constexpr uint64_t FUNCTION_ID_SEED = 0x6b65'7374'f00d'1d5eULL;
constexpr uint8_t TEXT_TERMINATOR = 0xFF;
}  // namespace

memory::memorytracking::FunctionId calculate_function_id(std::string_view filename, std::string_view function,
                                                         int32_t first_line) {
  util::Hasher h(FUNCTION_ID_SEED);
  h.write_bytes(filename);
  h.write_u8(TEXT_TERMINATOR);
  h.write_bytes(function);
  h.write_u8(TEXT_TERMINATOR);
  h.write_i32(first_line);
  return memory::memorytracking::FunctionId::new_(h.finish());
}

}  // namespace kestrovin::python
