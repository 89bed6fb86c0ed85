/*
 * Implements the byte streams. read_up_to and read_exact loop over any Reader until a buffer is
 * full. File maps the Writer and SeekableReader calls onto a descriptor's read, write and lseek,
 * retrying interrupted calls. BufferedWriter batches writes for another Writer. BufferFile gives
 * the same read, write and seek behaviour over an in-memory vector with one cursor. File's
 * position calls share the descriptor's offset, so end_position leaves it at the end until seek
 * moves it back.
 */
#include "vornet_crypt/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vornet_crypt {


kestrovin::Error os_error(int err, std::string_view what) {
  return kestrovin::Error(std::string(what) + ": " + os_error_text(err));
}

kestrovin::Error unexpected_eof() { return kestrovin::Error("unexpected end of file"); }

// A read of 0 is taken as the end of the stream, so the count returned can be less than the buffer
// size. On an error, the count of bytes already read is not returned.
kestrovin::Result<std::size_t> read_up_to(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.read(buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

kestrovin::Result<void> read_exact(Reader& reader, std::span<std::uint8_t> buffer) {
  auto n = read_up_to(reader, buffer);
  if (!n) return std::unexpected(n.error());
  if (*n != buffer.size()) return std::unexpected(unexpected_eof());
  return {};
}

File::~File() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

kestrovin::Result<void> File::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried with the same bytes. After a partial write, the view moves
      // past the bytes that went out.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "write failed"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

kestrovin::Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // A count of 0 is passed through unchanged; callers above treat it as the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno, "read failed"));
  }
}

kestrovin::Result<std::uint64_t> File::position() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(os_error(errno, "seek failed"));
  return static_cast<std::uint64_t>(at);
}

kestrovin::Result<std::uint64_t> File::end_position() {
  off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return std::unexpected(os_error(errno, "seek failed"));
  return static_cast<std::uint64_t>(at);
}

kestrovin::Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error(errno, "seek failed"));
  return {};
}

kestrovin::Result<void> BufferedWriter::write_all(ByteView bytes) {
  // Example with 64 KiB of capacity and 60 KiB buffered: a 10 KiB write first flushes the 60 KiB
  // and is then buffered. A write of 64 KiB or more goes straight to inner after the flush.
  if (buffer_.size() + bytes.size() > buffer_.capacity()) {
    if (auto f = flush(); !f) return f;
    if (bytes.size() >= buffer_.capacity()) return inner_.write_all(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

kestrovin::Result<void> BufferedWriter::flush() {
  if (!buffer_.empty()) {
    auto w = inner_.write_all(buffer_);
    // The buffer is cleared even when the inner write fails, so those bytes are dropped rather
    // than sent twice.
    buffer_.clear();
    if (!w) return w;
  }
  return inner_.flush();
}

kestrovin::Result<void> BufferFile::write_all(ByteView bytes) {
  // Writing past the end first fills the gap with zero bytes. Example: with 10 bytes and the
  // cursor at 8, a 5-byte write overwrites bytes 8-9 and appends 3. The size and the cursor both
  // end at 13.
  if (cursor_ > bytes_.size()) bytes_.resize(cursor_);
  std::size_t at = static_cast<std::size_t>(cursor_);
  std::size_t overlap = std::min(bytes.size(), bytes_.size() - at);
  std::copy_n(bytes.begin(), overlap, bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overlap), bytes.end());
  cursor_ += bytes.size();
  return {};
}

kestrovin::Result<std::size_t> BufferFile::read(std::span<std::uint8_t> buffer) {
  // A cursor at or beyond the end reads 0, which signals the end of the stream.
  if (cursor_ >= bytes_.size()) return 0;
  std::size_t n = std::min(buffer.size(), bytes_.size() - static_cast<std::size_t>(cursor_));
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(cursor_), n, buffer.begin());
  cursor_ += n;
  return n;
}

}  // namespace vornet_crypt
