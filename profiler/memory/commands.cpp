/*
 * Implements the binary decoding, byte encoding and debug text of the tracking commands. Each
 * per-command decoder reads its fields in the same order as that command's `encode` template
 * writes them, and stops at the first failed read through `KESTROVIN_READ`. The union's decoder
 * hands the variant index and dispatch to the tagged-union codec. Encoding first runs the command
 * through a counting sink, so the output is reserved once and the written length can be checked.
 * The debug functions build "Name { field: value }" text, and text fields are quoted through
 * `debug_text`.
 */
#include "memory/commands.h"

#include <cstdio>

#include "core/panics.h"

namespace kestrovin::memory::api {

// Binds the value of a read or returns its error from the enclosing decoder.
#define KESTROVIN_READ(name, expr)            \
  auto name##_result = (expr);                \
  if (!name##_result)                         \
    return std::unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

namespace {

// Plain decimal, with no separators or hex, so the debug text shows the same numbers the state
// thread sees.
std::string u64_text(uint64_t v) { return std::to_string(v); }

void append_unicode_escape(std::string& out, uint32_t code_point) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code_point);
  out += buf;
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes. Escapes can still grow the string past this.
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Works on unsigned bytes so that bytes of 0x80 and above compare as large values in the range
    // checks below, not as negatives.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_unicode_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Every other byte is copied as is, so other UTF-8 sequences, and invalid ones, pass through
      // unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string AllocatedMemory::debug() const {
  return "AllocatedMemory { peak_allocated_bytes: " + u64_text(peak_allocated_bytes) +
         ", current_allocated_bytes: " + u64_text(current_allocated_bytes) + " }";
}

// ---- decoding ---------------------------------------------------------------------------------

Result<AddAllocationCommand> AddAllocationCommand::decode(codec::Reader& r) {
  // Fields come in the order `encode` writes them. A failed read returns its error at once, and
  // the later fields are not read.
  KESTROVIN_READ(pid, ProcessUid::decode(r));
  KESTROVIN_READ(fingerprint, CallstackFingerprint::decode(r));
  KESTROVIN_READ(address, r.u64());
  KESTROVIN_READ(size, r.u64());
  return AddAllocationCommand{pid, fingerprint, address, size};
}

Result<RemoveAllocationCommand> RemoveAllocationCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(pid, ProcessUid::decode(r));
  KESTROVIN_READ(address, r.u64());
  return RemoveAllocationCommand{pid, address};
}

Result<AddMmapCommand> AddMmapCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(pid, ProcessUid::decode(r));
  KESTROVIN_READ(fingerprint, CallstackFingerprint::decode(r));
  KESTROVIN_READ(address, r.u64());
  KESTROVIN_READ(size, r.u64());
  return AddMmapCommand{pid, fingerprint, address, size};
}

// Unlike a removed allocation, a removed mapping carries its length, because an unmapping covers a
// range and not just a start address.
Result<RemoveMmapCommand> RemoveMmapCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(pid, ProcessUid::decode(r));
  KESTROVIN_READ(address, r.u64());
  KESTROVIN_READ(size, r.u64());
  return RemoveMmapCommand{pid, address, size};
}

Result<RemapMmapCommand> RemapMmapCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(pid, ProcessUid::decode(r));
  KESTROVIN_READ(fingerprint, CallstackFingerprint::decode(r));
  KESTROVIN_READ(old_address, r.u64());
  KESTROVIN_READ(old_size, r.u64());
  KESTROVIN_READ(new_address, r.u64());
  KESTROVIN_READ(new_size, r.u64());
  return RemapMmapCommand{pid, fingerprint, old_address, old_size, new_address, new_size};
}

Result<RegisterFunctionCommand> RegisterFunctionCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(id, FunctionId::decode(r));
  // Both strings are length-prefixed text, and they are moved into the command rather than copied.
  KESTROVIN_READ(filename, r.text());
  KESTROVIN_READ(function, r.text());
  KESTROVIN_READ(linetable, python::Linetable::decode(r));
  return RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)};
}

Result<RegisterCallstackCommand> RegisterCallstackCommand::decode(codec::Reader& r) {
  KESTROVIN_READ(fingerprint, CallstackFingerprint::decode(r));
  KESTROVIN_READ(callstack, Callstack::decode(r));
  return RegisterCallstackCommand{fingerprint, std::move(callstack)};
}

Result<Noop> Noop::decode(codec::Reader& r) {
  KESTROVIN_READ(value, r.u64());
  return Noop{value};
}

Result<TrackingCommandEnum> TrackingCommandEnum::decode(codec::Reader& r) {
  // The reply-carrying commands never cross a process boundary: only the encodable ones exist here.
  auto decoded = Codec::decode(r);
  // A decoding error is forwarded unchanged.
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Uses the private variant constructor, which also admits `Noop`; the public converting
  // constructor rejects it.
  return TrackingCommandEnum(std::move(*decoded));
}

#undef KESTROVIN_READ

// ---- encoding ---------------------------------------------------------------------------------

Result<size_t> TrackingCommandEnum::encoded_size() const {
  // The counter runs the same `encode` as the real writer, so the two sizes agree byte for byte.
  // For example, `RemoveAllocationCommand` gives a 4-byte index, plus 4 for the pid, plus 8 for
  // the address, which is 16.
  codec::SizeCounter counter;
  // Commands without a binary form, such as the dump, the memory query and the end of a process,
  // fail here before anything is written.
  if (auto r = encode(counter); !r) return std::unexpected(std::move(r).error());
  return counter.size();
}

Result<void> TrackingCommandEnum::write_to(std::vector<uint8_t>& out) const {
  auto size = encoded_size();
  if (!size) return std::unexpected(std::move(size).error());
  // Records the starting length so the assertion measures only this command's bytes when `out`
  // already holds earlier ones.
  size_t before = out.size();
  out.reserve(before + *size);
  codec::Writer writer(out);
  auto written = encode(writer);
  if (!written) return written;
  // Any mismatch between the counting sink and the writer would break length-based framing, so it
  // is treated as a fatal bug.
  KESTROVIN_ASSERT(out.size() - before == *size);
  return {};
}

Result<std::vector<uint8_t>> TrackingCommandEnum::to_bytes() const {
  std::vector<uint8_t> out;
  // Starts from a fresh vector, so the result holds exactly one command.
  auto r = write_to(out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// ---- debug text -------------------------------------------------------------------------------

std::string AddAllocationCommand::debug() const {
  return "AddAllocationCommand { pid: " + pid.debug() + ", callstack_fingerprint: " + callstack_fingerprint.debug() +
         ", address: " + u64_text(address) + ", size: " + u64_text(size) + " }";
}

std::string RemoveAllocationCommand::debug() const {
  return "RemoveAllocationCommand { pid: " + pid.debug() + ", address: " + u64_text(address) + " }";
}

std::string AddMmapCommand::debug() const {
  return "AddMmapCommand { pid: " + pid.debug() + ", callstack_fingerprint: " + callstack_fingerprint.debug() +
         ", address: " + u64_text(address) + ", size: " + u64_text(size) + " }";
}

std::string RemoveMmapCommand::debug() const {
  return "RemoveMmapCommand { pid: " + pid.debug() + ", address: " + u64_text(address) + ", size: " + u64_text(size) +
         " }";
}

std::string RemapMmapCommand::debug() const {
  return "RemapMmapCommand { pid: " + pid.debug() + ", callstack_fingerprint: " + callstack_fingerprint.debug() +
         ", old_address: " + u64_text(old_address) + ", old_size: " + u64_text(old_size) +
         ", new_address: " + u64_text(new_address) + ", new_size: " + u64_text(new_size) + " }";
}

std::string RegisterFunctionCommand::debug() const {
  // The file and function names go through `debug_text`, so they appear quoted and escaped. The id
  // and line table use their own debug text.
  return "RegisterFunctionCommand { id: " + id.debug() + ", filename: " + debug_text(filename) +
         ", function: " + debug_text(function) + ", linetable: " + linetable.debug() + " }";
}

std::string RegisterCallstackCommand::debug() const {
  return "RegisterCallstackCommand { fingerprint: " + fingerprint.debug() + ", callstack: " + callstack.debug() + " }";
}

std::string Noop::debug() const { return "Noop { value: " + u64_text(value) + " }"; }

std::string ProcessEndedCommand::debug() const {
  return "ProcessEndedCommand { pid: " + pid.debug() + ", others_waiting: " + (others_waiting ? "true" : "false") +
         ", held_back_by_open_files: " + (held_back_by_open_files ? "true" : "false") + " }";
}

std::string DumpCommand::debug() const {
  // The job is shown as a fixed placeholder. Its contents are never printed; only the reply sender
  // is.
  return "DumpCommand { current_job: CurrentJob {}, sender: " + sender.debug() + " }";
}

std::string GetCurrentAllocatedMemoryCommand::debug() const {
  return "GetCurrentAllocatedMemoryCommand { sender: " + sender.debug() + " }";
}

std::optional<ProcessUid> TrackingCommandEnum::process() const {
  return std::visit(
      [](const auto& command) -> std::optional<ProcessUid> {
        // The choice is made at compile time by whether the command has a `pid` member.
        // Allocation, mmap and process-ended commands return it; the registrations, reset, `Noop`,
        // dump and query return nothing.
        if constexpr (requires { command.pid; })
          return command.pid;
        else
          return std::nullopt;
      },
      value_);
}

std::string TrackingCommandEnum::debug() const {
  // Dispatches to the held command's own `debug`. The union then wraps that text in its variant
  // name, for example the name followed by "(Noop { value: 3 })".
  std::string inner = std::visit([](const auto& command) { return command.debug(); }, value_);
  std::string out(variant_name());
  out += '(';
  out += inner;
  out += ')';
  return out;
}

}  // namespace kestrovin::memory::api
