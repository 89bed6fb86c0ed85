#pragma once
// Byte streams of the report archive: what the archive writes to and reads from. A file
// descriptor for real files, a byte buffer for tests and benchmarks. All errors are I/O errors
// in the form "<what failed>: <os text> (os error N)".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/os_error.h"
#include "util/result.h"

namespace vornet_crypt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text of an OS error number, e.g. "No such file or directory (os error 2)".
using kestrovin::util::os_error_text;
// An error whose message is `what` followed by ": " and the OS error's text.
kestrovin::Error os_error(int err, std::string_view what);
// The error of a read that met the end of the file before it was done.
kestrovin::Error unexpected_eof();

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte or fails.
  virtual kestrovin::Result<void> write_all(ByteView bytes) = 0;
  virtual kestrovin::Result<void> flush() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `buffer.size()` bytes; 0 only at the end of the stream (or for an empty buffer).
  virtual kestrovin::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class SeekableReader : public Reader {
 public:
  virtual kestrovin::Result<std::uint64_t> position() = 0;
  virtual kestrovin::Result<std::uint64_t> end_position() = 0;
  virtual kestrovin::Result<void> seek(std::uint64_t offset) = 0;
};

// Reads until `buffer` is full or the stream ends; the number of bytes read.
kestrovin::Result<std::size_t> read_up_to(Reader& reader, std::span<std::uint8_t> buffer);
// Reads exactly `buffer.size()` bytes; an early end is `unexpected_eof`.
kestrovin::Result<void> read_exact(Reader& reader, std::span<std::uint8_t> buffer);

// An open file descriptor, owned (closed on destruction) or borrowed.
class File : public Writer, public SeekableReader {
 public:
  static File borrow(int fd) { return File(fd, false); }
  static File own(int fd) { return File(fd, true); }
  File(File&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File() override;

  int fd() const { return fd_; }
  kestrovin::Result<void> write_all(ByteView bytes) override;
  kestrovin::Result<void> flush() override { return {}; }  // nothing is buffered here
  kestrovin::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  kestrovin::Result<std::uint64_t> position() override;
  kestrovin::Result<std::uint64_t> end_position() override;
  kestrovin::Result<void> seek(std::uint64_t offset) override;

 private:
  File(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// Collects small writes into larger ones for `inner`; `flush` passes everything on.
class BufferedWriter : public Writer {
 public:
  explicit BufferedWriter(Writer& inner, std::size_t capacity = 64 * 1024) : inner_(inner) { buffer_.reserve(capacity); }
  kestrovin::Result<void> write_all(ByteView bytes) override;
  kestrovin::Result<void> flush() override;

 private:
  Writer& inner_;
  Bytes buffer_;
};

// A growable byte buffer read and written at one cursor, like a file in memory.
class BufferFile : public Writer, public SeekableReader {
 public:
  BufferFile() = default;
  explicit BufferFile(Bytes bytes) : bytes_(std::move(bytes)) {}

  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

  kestrovin::Result<void> write_all(ByteView bytes) override;
  kestrovin::Result<void> flush() override { return {}; }
  kestrovin::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  kestrovin::Result<std::uint64_t> position() override { return cursor_; }
  kestrovin::Result<std::uint64_t> end_position() override { return bytes_.size(); }
  kestrovin::Result<void> seek(std::uint64_t offset) override {
    cursor_ = offset;
    return {};
  }

 private:
  Bytes bytes_;
  std::uint64_t cursor_ = 0;
};

}  // namespace vornet_crypt
