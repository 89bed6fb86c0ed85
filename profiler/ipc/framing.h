#pragma once
// Framing on the channel's stream and the errors of the channel.
//
// A receiver reads what the socket has and cuts whole frames out of it (the frame layout is in
// ipc/messages.h). The bytes come from another process, so the header is checked before the
// payload is read: a payload longer than MAX_FRAME_PAYLOAD or a descriptor count other than 0
// ends the connection.

#include <atomic>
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

// The bytes of unfinished frames that the connections of one process may hold together. A
// reader that would need more ends its connection instead: many connections that each announce
// a large frame and send part of it must not take the parent's memory.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // False, taking nothing, when `bytes` more would pass the limit.
  bool take(size_t bytes) noexcept;
  void give_back(size_t bytes) noexcept;
  size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }
  size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<size_t> used_{0};
  size_t limit_;
};

// Cuts frames out of the bytes read from one connection.
//
// The bytes are read elsewhere (into memory the caller reuses for every read) and handed over
// with `feed`; whole frames in them are handed out from there without a copy. Only what belongs
// to an unfinished frame is kept, in a buffer of the reader's own that grows as that frame's
// bytes arrive (never to the length its header announces) and is given back as soon as the frame
// is out. An idle connection's reader holds no memory. Large buffers are mapped, not taken from
// the heap, so that their memory goes back to the system when they are freed.
class FrameReader {
 public:
  // With a budget, the reader's own buffer is counted against it.
  explicit FrameReader(BufferBudget* budget = nullptr, uint32_t max_payload = MAX_FRAME_PAYLOAD)
      : budget_(budget), max_payload_(max_payload) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  // Bytes just read. They are used in place until `next` has returned none or an error (or
  // until `keep_rest`), so they must stay untouched until then.
  void feed(std::span<const uint8_t> bytes);

  // The payload of the next whole frame (valid until the next call of any method), none once
  // the bytes fed so far are used up (what they held of an unfinished frame is kept), or the
  // error of a header that can't be accepted or of a buffer the budget can't give.
  std::expected<std::optional<std::span<const uint8_t>>, ChannelError> next();

  // Keeps every byte fed and not yet handed out in the reader's own buffer, so that the memory
  // they were read into may be reused before `next` has used them up.
  std::expected<void, ChannelError> keep_rest();

  // Bytes received and not yet handed out as a frame.
  size_t buffered() const { return (end_ - begin_) + input_.size(); }
  // What the reader's own buffer holds in memory.
  size_t capacity() const { return capacity_; }

 private:
  std::expected<uint32_t, ChannelError> check(const uint8_t* header) const;
  // Appends to the own buffer, growing it up to `bound` bytes from `begin_` where that is enough.
  std::expected<void, ChannelError> append(std::span<const uint8_t> bytes, size_t bound);
  std::expected<void, ChannelError> reserve(size_t bytes);
  void release();

  BufferBudget* budget_;
  uint32_t max_payload_;
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::span<const uint8_t> input_;
};

// The socket path of an IPC directory.
std::string socket_path(const std::string& ipc_directory);

// Writes `line` (which ends in a newline) to the run's standard error (util/startup_stderr.h) in
// one piece, so that lines of several threads and processes don't interleave.
void print_error_line(const std::string& line) noexcept;

}  // namespace kestrovin::ipc
