#include "ipc/framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace kestrovin::ipc {

ChannelError ChannelError::from_errno(int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == ECONNRESET) kind = ErrorKind::ConnectionReset;
  if (err == EPIPE) kind = ErrorKind::BrokenPipe;
  return ChannelError(kind, Error(util::os_error_text(err)));
}

bool is_connection_closed(const ChannelError& error) {
  switch (error.kind()) {
    case ErrorKind::ConnectionReset:
    case ErrorKind::BrokenPipe:
    case ErrorKind::UnexpectedEof:
      return true;
    case ErrorKind::Other:
    case ErrorKind::WriteZero:
      return false;
  }
  return false;
}

std::span<uint8_t> FrameReader::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large frame has gone through: give its memory back rather than keep it for the
    // connection's lifetime.
    if (buffer_.size() > 4 * READ_CHUNK) std::vector<uint8_t>().swap(buffer_);
  } else if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + READ_CHUNK) buffer_.resize(end_ + READ_CHUNK);
  return {buffer_.data() + end_, READ_CHUNK};
}

void FrameReader::commit(size_t bytes) { end_ += std::min(bytes, buffer_.size() - end_); }

std::expected<std::optional<std::span<const uint8_t>>, ChannelError> FrameReader::next() {
  const size_t available = end_ - begin_;
  if (available < FRAME_HEADER_SIZE) return std::nullopt;
  uint32_t length;
  uint32_t descriptors;
  std::memcpy(&length, buffer_.data() + begin_, 4);
  std::memcpy(&descriptors, buffer_.data() + begin_ + 4, 4);
  if (descriptors != 0) {
    return std::unexpected(ChannelError::other(
        Error("frame announces " + std::to_string(descriptors) + " file descriptors; none are ever passed")));
  }
  if (length > max_payload_) {
    return std::unexpected(ChannelError::other(Error("frame announces a payload of " + std::to_string(length) +
                                                     " bytes, more than the limit of " +
                                                     std::to_string(max_payload_))));
  }
  if (available - FRAME_HEADER_SIZE < length) return std::nullopt;
  std::span<const uint8_t> payload(buffer_.data() + begin_ + FRAME_HEADER_SIZE, length);
  begin_ += FRAME_HEADER_SIZE + length;
  return payload;
}

std::string socket_path(const std::string& ipc_directory) {
  std::string path = ipc_directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + SOCKET_FILE_NAME;
}

void print_error_line(const std::string& line) noexcept {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kestrovin::ipc
