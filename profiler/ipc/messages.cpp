/*
 * Decodes the channel's messages from a codec::Reader and runs the one command a child is asked
 * for. Each decode passes a reader's error on unchanged, except when input runs out inside the
 * fields of RunCommandInChild or Response. That case is reported as an invalid length that names
 * the structure and how many fields were read whole.
 */
#include "ipc/messages.h"

#include <string>

namespace kestrovin::ipc {

namespace {

// End of input is recognised by its text alone: any error that displays the same as
// `codec::Reader::end_of_input()` counts.
bool is_end_of_input(const Error& error) { return error.display() == codec::Reader::end_of_input().error().display(); }

// A structure that ends before its fields do is reported against the structure, with the number
// of fields read whole.
std::unexpected<Error> structure_error(Error error, int fields_read, std::string_view expecting) {
  // Example: when a Response's command id runs out of input, the error reads "invalid length 0,
  // expected struct variant MessageFromChild::Response with 2 elements".
  if (is_end_of_input(error))
    return make_error("invalid length " + std::to_string(fields_read) + ", expected " + std::string(expecting));
  return std::unexpected(std::move(error));
}

}  // namespace

ProcessPerformanceSample GetCurrentProcessCallstacks::call() && {
  performance::SystemInformation system;
  return ProcessPerformanceSample::current_process(system);
}

Result<RunCommandInChild> RunCommandInChild::decode(codec::Reader& r) {
  auto id = r.u64();
  if (!id) return structure_error(std::move(id).error(), 0, EXPECTING);
  return RunCommandInChild::new_(*id);
}

Result<UpdateFromChild> UpdateFromChild::decode(codec::Reader& r) {
  auto command = TrackingCommandEnum::decode(r);
  // The tracking command's own decode reports its errors, so they pass through unchanged.
  if (!command) return std::unexpected(std::move(command).error());
  return UpdateFromChild{std::move(*command)};
}

Result<Response> Response::decode(codec::Reader& r) {
  auto id = r.u64();
  if (!id) return structure_error(std::move(id).error(), 0, EXPECTING);
  // The sample reports its own truncation.
  auto sample = ProcessPerformanceSample::decode(r);
  if (!sample) return std::unexpected(std::move(sample).error());
  return Response{*id, std::move(*sample)};
}

Result<MessageFromChild> MessageFromChild::decode(codec::Reader& r) {
  auto decoded = Codec::decode(r);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return MessageFromChild(std::move(*decoded));
}

}  // namespace kestrovin::ipc
