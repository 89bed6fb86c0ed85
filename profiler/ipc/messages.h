#pragma once
// The two message types of the parent/child channel and the frame that carries each of them.
//
// Binary form (util/codec.h):
//   RunCommandInChild (parent to child)    command_id u64; the callable: nothing         8 bytes
//   MessageFromChild (child to parent)
//     0 UpdateFromChild                    u32 0, then the tracking command (memory/commands.h)
//     1 Response                           u32 1, command_id u64, then the sample (performance/sample.h)
//
// Frame, in either direction: an 8-byte header, the payload's length (u32) and the number of file
// descriptors passed with it (u32, always 0), in the host's byte order (little-endian); then the
// payload, which is the pair (message, true): the message's encoding followed by the byte 01, so
// no payload is ever empty. A RunCommandInChild with command id 5 is the 17 bytes
//   09 00 00 00 00 00 00 00   05 00 00 00 00 00 00 00 01
// and the Response of a sample without threads has a payload of 37 bytes:
//   01 00 00 00   command_id (8)   pid (8)   00 x 8   00 x 8   01

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "memory/commands.h"
#include "performance/sample.h"
#include "util/codec.h"
#include "util/result.h"

namespace kestrovin::ipc {

using memory::api::TrackingCommandEnum;
using performance::ProcessPerformanceSample;

// The command the parent asks every child to run: a sample of the child process. Its binary form
// is empty.
struct GetCurrentProcessCallstacks {
  using Output = ProcessPerformanceSample;
  // A fresh system-information handle, then the calling process's sample.
  Output call() &&;
};

struct RunCommandInChild {
  uint64_t command_id = 0;
  GetCurrentProcessCallstacks callable;

  static constexpr std::string_view EXPECTING = "struct RunCommandInChild with 2 elements";
  static RunCommandInChild new_(uint64_t command_id) { return RunCommandInChild{command_id, {}}; }

  template <class Sink>
  void encode(Sink& s) const {
    s.u64(command_id);
  }
  static Result<RunCommandInChild> decode(codec::Reader& r);
};

// A tracking command forwarded from the child's local queue.
struct UpdateFromChild {
  TrackingCommandEnum command;

  static constexpr std::string_view NAME = "UpdateFromChild";
  // Fails for the commands that hold a reply channel; counting the size first finds that.
  template <class Sink>
  Result<void> encode(Sink& s) const {
    return command.encode(s);
  }
  static Result<UpdateFromChild> decode(codec::Reader& r);
};

// The answer to one request, matched by its command id.
struct Response {
  uint64_t command_id = 0;
  ProcessPerformanceSample response;

  static constexpr std::string_view NAME = "Response";
  static constexpr std::string_view EXPECTING = "struct variant MessageFromChild::Response with 2 elements";
  template <class Sink>
  void encode(Sink& s) const {
    s.u64(command_id);
    response.encode(s);
  }
  static Result<Response> decode(codec::Reader& r);
};

// The variants in the order of their index in the binary form.
using MessageFromChildVariant = std::variant<UpdateFromChild, Response>;

class MessageFromChild {
 public:
  using Variant = MessageFromChildVariant;
  using Codec = codec::TaggedUnion<Variant>;

  MessageFromChild(UpdateFromChild update) : value_(std::move(update)) {}  // NOLINT(google-explicit-constructor)
  MessageFromChild(Response response) : value_(std::move(response)) {}    // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }

  template <class Sink>
  Result<void> encode(Sink& sink) const {
    return Codec::encode(value_, sink, "MessageFromChild");
  }
  // An index other than 0 or 1 is "variant index 0 <= i < 2".
  static Result<MessageFromChild> decode(codec::Reader& r);

 private:
  explicit MessageFromChild(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// ---- frames ------------------------------------------------------------------------------------

inline constexpr size_t FRAME_HEADER_SIZE = 8;
// The largest payload a receiver accepts. Far above any real message (a sample of a process with
// thousands of deep threads is a few MiB); a header announcing more ends the connection before
// any of it is read.
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 64u << 20;

namespace detail {

template <class Message, class Sink>
Result<void> encode_message(const Message& message, Sink& sink) {
  if constexpr (std::same_as<decltype(message.encode(sink)), Result<void>>) {
    return message.encode(sink);
  } else {
    message.encode(sink);
    return {};
  }
}

}  // namespace detail

// Appends the frame of `message` to `out`. A message that can't be encoded (or whose payload would
// not fit the header's length) fails before anything is appended.
template <class Message>
Result<void> append_frame(std::vector<uint8_t>& out, const Message& message) {
  codec::SizeCounter counter;
  if (auto counted = detail::encode_message(message, counter); !counted) return counted;
  const size_t payload = counter.size() + 1;
  if (payload > UINT32_MAX) return make_error("message of " + std::to_string(payload) + " bytes is too large to send");
  // Frames are appended one after another to one buffer: grow it geometrically.
  const size_t needed = out.size() + FRAME_HEADER_SIZE + payload;
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  codec::Writer writer(out);
  writer.u32(static_cast<uint32_t>(payload));
  writer.u32(0);  // no file descriptors, ever
  if (auto written = detail::encode_message(message, writer); !written) return written;
  writer.boolean(true);
  return {};
}

// Reads a payload: the message, then the boolean, which is ignored. Bytes after it are ignored too.
template <class Message>
Result<Message> decode_payload(std::span<const uint8_t> payload) {
  codec::Reader reader(payload.data(), payload.size());
  auto message = Message::decode(reader);
  if (!message) return message;
  if (auto flag = reader.boolean(); !flag) return std::unexpected(std::move(flag).error());
  return message;
}

}  // namespace kestrovin::ipc
