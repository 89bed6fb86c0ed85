/*
 * Holds the out-of-line members of the call-site value types. The line accessor refuses an
 * unresolved bytecode offset. The debug texts are built from the inside out: each type's text
 * embeds its fields' texts, so a Callstack's text nests every call site's function and line text.
 */
#include "callstack/callstack.h"

#include "core/panics.h"

namespace kestrovin::memory::memorytracking {

std::string FunctionId::debug() const { return "FunctionId(" + std::to_string(value) + ")"; }

uint32_t LineNumberInfo::get_line_number() const {
  // Call stacks are resolved before anyone asks for their lines.
  if (kind != Kind::LineNumber) panic("This should never happen.");
  return raw;
}

std::string LineNumberInfo::debug() const {
  if (kind == Kind::LineNumber) return "LineNumber(" + std::to_string(raw) + ")";
  // bytecode_offset reinterprets the stored bits as signed, so a negative offset prints negative.
  return "BytecodeIndex(" + std::to_string(bytecode_offset()) + ")";
}

std::string CallSiteId::debug() const {
  return "CallSiteId { function: " + function.debug() + ", line_number: " + line_number.debug() + " }";
}

std::string Callstack::debug() const {
  std::string out = "Callstack { calls: [";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ", ";
    out += calls[i].debug();
  }
  out += "] }";
  return out;
}

}  // namespace kestrovin::memory::memorytracking
