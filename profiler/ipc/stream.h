#pragma once
// Whole messages over a connected socket of the channel's runtime (standalone Asio, C++20
// coroutines). Only the two sides' sources include this; the rest of the profiler never sees Asio.
//
// Errors come back as values (`as_tuple`), never as exceptions; what may still throw (running out
// of memory) is turned into a panic where each coroutine is started.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <expected>
#include <optional>
#include <span>

#include "ipc/framing.h"

namespace kestrovin::ipc {

using Socket = asio::local::stream_protocol::socket;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The channel error of a failed socket operation: the peer's end of the stream is "could not
// read"; an operating-system error keeps its number, so `is_connection_closed` can test it.
inline ChannelError channel_error(const asio::error_code& ec) {
  if (ec == asio::error::eof) return ChannelError::could_not_read();
  if (ec.category() == asio::error::get_system_category()) return ChannelError::from_errno(ec.value());
  return ChannelError::other(Error(ec.message()));
}

// Reads until `reader` holds a whole frame, then decodes its payload. A payload that does not
// decode is an error of kind Other with the decoder's text.
template <class Message>
asio::awaitable<std::expected<Message, ChannelError>> receive_message(Socket& socket, FrameReader& reader) {
  while (true) {
    auto frame = reader.next();
    if (!frame) co_return std::unexpected(std::move(frame).error());
    if (*frame) {
      auto message = decode_payload<Message>(**frame);
      if (!message) co_return std::unexpected(ChannelError::other(std::move(message).error()));
      co_return std::move(*message);
    }
    std::span<uint8_t> room = reader.prepare();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    if (ec) co_return std::unexpected(channel_error(ec));
    if (n == 0) co_return std::unexpected(ChannelError::could_not_read());
    reader.commit(n);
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
