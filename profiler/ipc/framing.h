#pragma once
// Framing on the channel's stream and the errors of the channel.
//
// A receiver reads what the socket has into a buffer and cuts whole frames out of it (the frame
// layout is in ipc/messages.h). The bytes come from another process, so the header is checked
// before the payload is read: a payload longer than MAX_FRAME_PAYLOAD or a descriptor count
// other than 0 ends the connection. The buffer grows only as bytes arrive, never to the length a
// header announces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipc/messages.h"
#include "util/result.h"

namespace kestrovin::ipc {

// The socket's file name inside the IPC directory.
inline constexpr const char* SOCKET_FILE_NAME = "memory.sock";

enum class ErrorKind {
  Other,
  ConnectionReset,  // ECONNRESET
  BrokenPipe,       // EPIPE
  UnexpectedEof,    // a read that returned no bytes: the peer closed its end
  WriteZero,        // a write that accepted no bytes
};

// A failed send or receive: the operating system's error, the peer's end of the stream, or bytes
// that don't make a message.
class ChannelError {
 public:
  ChannelError(ErrorKind kind, Error error) : kind_(kind), error_(std::move(error)) {}

  // "Connection reset by peer (os error 104)", with the kind that the number stands for.
  static ChannelError from_errno(int err);
  static ChannelError could_not_read() { return {ErrorKind::UnexpectedEof, Error("could not read")}; }
  static ChannelError could_not_send() { return {ErrorKind::WriteZero, Error("could not send")}; }
  static ChannelError other(Error error) { return {ErrorKind::Other, std::move(error)}; }

  ErrorKind kind() const { return kind_; }
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }
  std::string display() const { return error_.display(); }

 private:
  ErrorKind kind_;
  Error error_;
};

// True for the errors that mean the peer has gone (connection reset, broken pipe, end of stream):
// they end a connection silently; every other error is reported.
bool is_connection_closed(const ChannelError& error);

// Cuts frames out of the bytes read from one connection.
class FrameReader {
 public:
  // How much one read asks for.
  static constexpr size_t READ_CHUNK = 64 * 1024;

  explicit FrameReader(uint32_t max_payload = MAX_FRAME_PAYLOAD) : max_payload_(max_payload) {}

  // Room for the next read (READ_CHUNK bytes); `commit` says how many arrived.
  std::span<uint8_t> prepare();
  void commit(size_t bytes);

  // The payload of the next whole frame (valid until the next call of any method), none while
  // more bytes are needed, or the error of a header that can't be accepted.
  std::expected<std::optional<std::span<const uint8_t>>, ChannelError> next();

  // Bytes received and not yet handed out as a frame.
  size_t buffered() const { return end_ - begin_; }
  // What the buffer holds in memory, for tests of the bound.
  size_t capacity() const { return buffer_.size(); }

 private:
  uint32_t max_payload_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The socket path of an IPC directory.
std::string socket_path(const std::string& ipc_directory);

// Writes `line` (which ends in a newline) to standard error in one piece, so that lines of
// several threads and processes don't interleave.
void print_error_line(const std::string& line) noexcept;

}  // namespace kestrovin::ipc
