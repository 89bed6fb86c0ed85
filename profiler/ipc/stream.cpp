#include "ipc/stream.h"

namespace kestrovin::ipc {

// Defined here, not inline in the header: the frame of a coroutine used from two sources would be
// one type defined twice.
asio::awaitable<std::expected<size_t, ChannelError>> read_available(Socket& socket, std::span<uint8_t> room) {
  while (true) {
    auto [waited] = co_await socket.async_wait(Socket::wait_read, use_tuple);
    if (waited) co_return std::unexpected(channel_error(waited));
    asio::error_code ec;
    const size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec == asio::error::eof) co_return std::unexpected(ChannelError::could_not_read());
    if (ec) co_return std::unexpected(channel_error(ec));
    if (n == 0) co_return std::unexpected(ChannelError::could_not_read());
    co_return n;
  }
}

}  // namespace kestrovin::ipc
