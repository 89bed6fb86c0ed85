#pragma once
// Tracking commands: the units of work that flow into the memory state thread, the union that
// carries them, their compact binary form (used between a child and its parent) and the debug
// text printed by the command trace.
//
// Binary form of `TrackingCommandEnum`: u32 variant index, then the command's fields.
//   0 AddAllocationCommand      pid (4), hash1 (8), hash2 (8), address (8), size (8)   40 bytes
//   1 RemoveAllocationCommand   pid (4), address (8)                                   16 bytes
//   2 AddMmapCommand            as 0                                                   40 bytes
//   3 RemoveMmapCommand         pid (4), address (8), size (8)                         24 bytes
//   4 RegisterFunctionCommand   id (8), filename (u64 count + bytes), function (same), linetable
//   5 RegisterCallstackCommand  hash1 (8), hash2 (8), callstack
//   6 ResetCommand              nothing                                                 4 bytes
//   7 Noop                      value (8)                                              12 bytes
//   8 RemapMmapCommand          pid (4), hash1 (8), hash2 (8), old address (8), old size (8),
//                               new address (8), new size (8)                          56 bytes
//   9 DumpCommand, 10 GetCurrentAllocatedMemoryCommand: hold a reply channel (and a whole job),
//     only ever sent inside a parent process; encoding them is an error, and the decoder
//     accepts indices 0 to 8 only.
//  11 ProcessEndedCommand: made by the parent's side of the channel when a child's connection
//     has ended; no binary form either, so no child can send one.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "callstack/callstack.h"
#include "callstack/fingerprint.h"
#include "callstack/linetable.h"
#include "util/channel.h"
#include "util/codec.h"
#include "util/result.h"

namespace kestrovin::memory::api {

struct TrackerState;

using memorytracking::Callstack;
using memorytracking::FunctionId;
using memorytracking::ProcessUid;
using python::CallstackFingerprint;

// The reply to the memory query.
struct AllocatedMemory {
  uint64_t peak_allocated_bytes = 0;
  uint64_t current_allocated_bytes = 0;

  friend bool operator==(const AllocatedMemory&, const AllocatedMemory&) = default;
  std::string debug() const;
};

// The dump's reply carries no data.
using DumpReply = std::monostate;

// The finished job that a dump command carries to the state thread: the layer that owns jobs
// wraps its job in a call that writes the job's report from the tracker state, so this layer
// moves and runs it without knowing what a job is. Empty: nothing to write.
class JobReport {
 public:
  JobReport() = default;
  template <class F>
    requires std::invocable<F&&, TrackerState&>
  explicit JobReport(F write) : call_(std::make_unique<Call<F>>(std::move(write))) {}

  explicit operator bool() const { return call_ != nullptr; }
  // Writes the report (once: the job moves into the call).
  void operator()(TrackerState& state) && {
    std::unique_ptr<Base> call = std::move(call_);
    if (call) call->run(state);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(TrackerState& state) = 0;
  };
  template <class F>
  struct Call final : Base {
    explicit Call(F write) : write(std::move(write)) {}
    void run(TrackerState& state) override { std::move(write)(state); }
    F write;
  };
  std::unique_ptr<Base> call_;
};

struct AddAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;  // the sampled weight in bytes, not the block's size

  static constexpr std::string_view NAME = "AddAllocationCommand";
  template <class Sink>
  void encode(Sink& s) const {
    pid.encode(s);
    callstack_fingerprint.encode(s);
    s.u64(address);
    s.u64(size);
  }
  static Result<AddAllocationCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const AddAllocationCommand&, const AddAllocationCommand&) = default;
};

struct RemoveAllocationCommand {
  ProcessUid pid;
  uint64_t address = 0;

  static constexpr std::string_view NAME = "RemoveAllocationCommand";
  template <class Sink>
  void encode(Sink& s) const {
    pid.encode(s);
    s.u64(address);
  }
  static Result<RemoveAllocationCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const RemoveAllocationCommand&, const RemoveAllocationCommand&) = default;
};

struct AddMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;  // the mapping's full length

  static constexpr std::string_view NAME = "AddMmapCommand";
  template <class Sink>
  void encode(Sink& s) const {
    pid.encode(s);
    callstack_fingerprint.encode(s);
    s.u64(address);
    s.u64(size);
  }
  static Result<AddMmapCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const AddMmapCommand&, const AddMmapCommand&) = default;
};

struct RemoveMmapCommand {
  ProcessUid pid;
  uint64_t address = 0;
  uint64_t size = 0;

  static constexpr std::string_view NAME = "RemoveMmapCommand";
  template <class Sink>
  void encode(Sink& s) const {
    pid.encode(s);
    s.u64(address);
    s.u64(size);
  }
  static Result<RemoveMmapCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const RemoveMmapCommand&, const RemoveMmapCommand&) = default;
};

// A mapping that mremap moved or resized. The state thread treats it as an unmapping of the old
// range followed by an anonymous mapping of the new one, charged to this call stack, but adds
// the new range only when the old one covered recorded mappings (a file mapping, or one made
// while nobody tracked, stays out); whatever it still held where the new range now lies goes
// first, since the kernel has put the moved pages there.
struct RemapMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t old_address = 0;
  uint64_t old_size = 0;
  uint64_t new_address = 0;
  uint64_t new_size = 0;

  static constexpr std::string_view NAME = "RemapMmapCommand";
  template <class Sink>
  void encode(Sink& s) const {
    pid.encode(s);
    callstack_fingerprint.encode(s);
    s.u64(old_address);
    s.u64(old_size);
    s.u64(new_address);
    s.u64(new_size);
  }
  static Result<RemapMmapCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const RemapMmapCommand&, const RemapMmapCommand&) = default;
};

struct RegisterFunctionCommand {
  FunctionId id;
  std::string filename;
  std::string function;
  python::Linetable linetable;

  static constexpr std::string_view NAME = "RegisterFunctionCommand";
  template <class Sink>
  void encode(Sink& s) const {
    id.encode(s);
    s.text(filename);
    s.text(function);
    linetable.encode(s);
  }
  static Result<RegisterFunctionCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const RegisterFunctionCommand&, const RegisterFunctionCommand&) = default;
};

struct RegisterCallstackCommand {
  CallstackFingerprint fingerprint;
  Callstack callstack;

  static constexpr std::string_view NAME = "RegisterCallstackCommand";
  template <class Sink>
  void encode(Sink& s) const {
    fingerprint.encode(s);
    callstack.encode(s);
  }
  static Result<RegisterCallstackCommand> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const RegisterCallstackCommand&, const RegisterCallstackCommand&) = default;
};

struct ResetCommand {
  static constexpr std::string_view NAME = "ResetCommand";
  template <class Sink>
  void encode(Sink&) const {}
  static Result<ResetCommand> decode(codec::Reader&) { return ResetCommand{}; }
  std::string debug() const { return "ResetCommand"; }
  void run(TrackerState& state) &&;
  friend bool operator==(const ResetCommand&, const ResetCommand&) = default;
};

// Does nothing. Only the decoder makes one.
struct Noop {
  uint64_t value = 0;

  static constexpr std::string_view NAME = "Noop";
  template <class Sink>
  void encode(Sink& s) const {
    s.u64(value);
  }
  static Result<Noop> decode(codec::Reader& r);
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const Noop&, const Noop&) = default;
};

// A child's connection has ended, after everything it sent: that process's blocks and mappings
// leave the current totals (the peak stays). The parent's side of the channel makes it; it has
// no binary form.
struct ProcessEndedCommand {
  ProcessUid pid;
  // Other children's connections were waiting for a place (at the connection limit) when it
  // ended: what they held while this process lived is not in the totals yet, so from here on the
  // job's peak is only a lower bound.
  bool others_waiting = false;
  // What held them back was a quarter of the soft limit of open files, below the channel's own
  // most connections (false: that most itself).
  bool held_back_by_open_files = false;

  static constexpr std::string_view NAME = "ProcessEndedCommand";
  std::string debug() const;
  void run(TrackerState& state) &&;
  friend bool operator==(const ProcessEndedCommand&, const ProcessEndedCommand&) = default;
};

struct DumpCommand {
  static constexpr std::string_view NAME = "DumpCommand";
  JobReport current_job;
  util::ReplySender<DumpReply> sender;

  std::string debug() const;
  void run(TrackerState& state) &&;
};

struct GetCurrentAllocatedMemoryCommand {
  static constexpr std::string_view NAME = "GetCurrentAllocatedMemoryCommand";
  util::ReplySender<AllocatedMemory> sender;

  std::string debug() const;
  void run(TrackerState& state) &&;
};

// A command that the state thread carries out against its tracker state, consuming it.
template <class C>
concept TrackingCommand = requires(C&& command, TrackerState& state) { std::move(command).run(state); };

// The commands, in the order of their variant index in the binary form. Adding a command is
// adding it here: the codec, the debug text and the conversion into the union follow. Those with
// a binary form come first; the ones that hold a reply channel (and a whole job) are only ever
// sent inside a parent process and have none, nor has the end of a child's connection.
using TrackingCommandVariant =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, Noop, RemapMmapCommand, DumpCommand,
                 GetCurrentAllocatedMemoryCommand, ProcessEndedCommand>;

// Every command except `Noop` (which only the decoder makes) wraps into its own variant.
template <class C>
concept WrappableCommand = codec::IS_ALTERNATIVE<C, TrackingCommandVariant> && !std::same_as<C, Noop>;

class TrackingCommandEnum {
 public:
  using Variant = TrackingCommandVariant;
  using Codec = codec::TaggedUnion<Variant>;

  template <WrappableCommand C>
  TrackingCommandEnum(C command) : value_(std::move(command)) {}  // NOLINT(google-explicit-constructor)

  static TrackingCommandEnum noop(Noop command) { return TrackingCommandEnum(Variant(std::move(command))); }

  size_t index() const { return value_.index(); }
  // A caller blocks until the state thread has run it (a dump or the memory query).
  bool awaits_reply() const {
    return std::holds_alternative<DumpCommand>(value_) ||
           std::holds_alternative<GetCurrentAllocatedMemoryCommand>(value_);
  }
  std::string_view variant_name() const { return Codec::NAMES[value_.index()]; }
  // The process a command is about: the one whose memory it adds, removes or forgets. None for
  // the registrations, the reset and the commands that carry a reply.
  std::optional<ProcessUid> process() const;
  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }

  // Writes the binary form into `sink`. A command without one fails before anything is written.
  template <class Sink>
  Result<void> encode(Sink& sink) const {
    return Codec::encode(value_, sink, "TrackingCommandEnum");
  }
  // The exact number of bytes that `write_to` appends.
  Result<size_t> encoded_size() const;
  // Computes the size first, then appends exactly that many bytes; on error `out` is untouched.
  Result<void> write_to(std::vector<uint8_t>& out) const;
  Result<std::vector<uint8_t>> to_bytes() const;

  // Reads one command; bytes after it are left in the reader.
  static Result<TrackingCommandEnum> decode(codec::Reader& r);

  // "<variant name>(<command's debug text>)", as printed by the command trace.
  std::string debug() const;

  // Carries out the command on the state thread.
  void run(TrackerState& state) &&;

 private:
  explicit TrackingCommandEnum(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

static_assert([]<class... C>(std::variant<C...>*) { return (TrackingCommand<C> && ...); }(
                  static_cast<TrackingCommandVariant*>(nullptr)) &&
              TrackingCommand<TrackingCommandEnum>);
// Commands move into a channel whose send must not throw.
static_assert(std::is_nothrow_move_constructible_v<TrackingCommandEnum>);

// Debug text of an owned text field: double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_text(std::string_view text);

}  // namespace kestrovin::memory::api
