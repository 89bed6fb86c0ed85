#pragma once
// Whole messages over a connected socket of the channel's runtime (standalone Asio, C++20
// coroutines). Only the two sides' sources include this; the rest of the profiler never sees Asio.
//
// Errors come back as values (`as_tuple`), never as exceptions; what may still throw (running out
// of memory) is turned into a panic where each coroutine is started.

// The standard library's headers come first: Asio chooses how it allocates (aligned_alloc and
// free, or operator new and delete) from the standard library's configuration macros, and every
// source must make the same choice, since memory one allocates another frees.
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ipc/framing.h"
#include "native_thread/descriptors.h"
#include "native_thread/native_thread.h"

namespace kestrovin::ipc {

using Socket = asio::local::stream_protocol::socket;

// The descriptor table the channel's threads work in: one of their own, whose standard streams are
// /dev/null (so that no message meant for the program's standard error reaches a socket of the
// channel's, and its runtime's descriptors never sit at those numbers). ThreadSanitizer keys
// descriptors by their numbers across the whole process, and would take those of a table of the
// channel's own for the process's (reporting races between unrelated files); under it the channel
// works in the process's table, as where the kernel gives a thread no table of its own.
#if defined(__SANITIZE_THREAD__)
inline constexpr native_thread::Descriptors CHANNEL_TABLE = native_thread::Descriptors::Shared;
#else
inline constexpr native_thread::Descriptors CHANNEL_TABLE = native_thread::Descriptors::OwnWithNullStdio;
#endif
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The channel error of a failed socket operation: the peer's end of the stream is "could not
// read"; an operating-system error keeps its number, so `is_connection_closed` can test it.
inline ChannelError channel_error(const asio::error_code& ec) {
  if (ec == asio::error::eof) return ChannelError::could_not_read();
  if (ec.category() == asio::error::get_system_category()) return ChannelError::from_errno(ec.value());
  return ChannelError::other(Error(ec.message()));
}

// Reads what the socket has once it is readable: no memory is set aside while it waits. The
// count of bytes read into `room`, or the error (the end of the stream is "could not read"). The
// socket must be in non-blocking mode: a wait can end with nothing to read.
asio::awaitable<std::expected<size_t, ChannelError>> read_available(Socket& socket, std::span<uint8_t> room);

// Reads until `reader` holds a whole frame, then decodes its payload. A payload that does not
// decode is an error of kind Other with the decoder's text. Whatever was read after that frame
// stays in the reader for the next call.
template <class Message>
asio::awaitable<std::expected<Message, ChannelError>> receive_message(Socket& socket, FrameReader& reader) {
  std::vector<uint8_t> room(4096);
  while (true) {
    auto frame = reader.next();
    if (!frame) co_return std::unexpected(std::move(frame).error());
    if (*frame) {
      auto message = decode_payload<Message>(**frame);
      // `room` goes with this call: the rest moves into the reader's own buffer.
      if (auto kept = reader.keep_rest(); !kept) co_return std::unexpected(std::move(kept).error());
      if (!message) co_return std::unexpected(ChannelError::other(std::move(message).error()));
      co_return std::move(*message);
    }
    auto n = co_await read_available(socket, room);
    if (!n) co_return std::unexpected(std::move(n).error());
    reader.feed(std::span<const uint8_t>(room.data(), *n));
  }
}

// Closes the descriptor of `socket` (a connection, or the listening socket) while it still holds
// the socket the profiler made there; a number that the program has closed and taken again for a
// file of its own (where the channel shares the program's table) is only let go.
template <class SocketObject>
void close_socket(SocketObject& socket) {
  if (!socket.is_open()) return;
  asio::error_code ignored;
  const int fd = socket.native_handle();
  const bool ours = native_thread::still_holds(fd);
  native_thread::forget_descriptor(fd);
  if (ours) {
    socket.close(ignored);
  } else {
    (void)socket.release(ignored);
  }
}

// Writes every byte (waiting for the socket to take them); none on success.
inline asio::awaitable<std::optional<ChannelError>> send_bytes(Socket& socket, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec == asio::error::eof) co_return ChannelError::could_not_send();
  if (ec) co_return channel_error(ec);
  if (n != bytes.size()) co_return ChannelError::could_not_send();
  co_return std::nullopt;
}

}  // namespace kestrovin::ipc
