#pragma once
// Reads the tar stream of a report archive (layout in tar_writer.h) from untrusted bytes.
//
// Each header block is checked: its chksum field (octal, spaces or NULs around it) must equal
// the sum of the block with that field counted as spaces, taken unsigned or signed as tar
// tools do. Numeric fields are octal or GNU base-256 (first byte 0x80). The entry's path is its
// name field up to the first NUL, behind the prefix field (offset 345, 155 bytes) and a "/"
// when the magic is POSIX "ustar\0" "00". The stream ends at the first all-zero block.
// Contents are read in pieces, so a header's size never decides an allocation.

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"
#include "vornet_crypt/io.h"

namespace vornet_crypt::tar {

enum class EntryType { File, Directory, Other };

struct Entry {
  std::string path;  // raw bytes of the stored path
  EntryType type = EntryType::File;
  char typeflag = '0';
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

class TarReader {
 public:
  explicit TarReader(Reader& in) : in_(in) {}

  // The next entry, or none at the end of the archive. Contents of the previous entry that were
  // not read are skipped.
  kestrovin::Result<std::optional<Entry>> next();

  // Reads the current entry's contents in pieces of at most 64 KiB, handing each to `sink`.
  template <class Sink>
  kestrovin::Result<void> read_contents(Sink&& sink) {
    std::uint8_t buffer[65536];
    while (left_ > 0) {
      std::size_t want = left_ < sizeof buffer ? static_cast<std::size_t>(left_) : sizeof buffer;
      if (auto r = read_exact_or_truncated(std::span(buffer, want)); !r) return r;
      left_ -= want;
      if (auto s = sink(ByteView(buffer, want)); !s) return s;
    }
    return {};
  }

 private:
  kestrovin::Result<void> read_exact_or_truncated(std::span<std::uint8_t> buffer);
  kestrovin::Result<void> skip(std::uint64_t count);

  Reader& in_;
  std::uint64_t left_ = 0;     // unread contents of the current entry
  std::uint64_t padding_ = 0;  // zero bytes after them
  bool ended_ = false;
};

}  // namespace vornet_crypt::tar
