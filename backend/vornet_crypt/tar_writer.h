#pragma once
// The tar stream inside the report archive: one entry per file, in the order added, then 1,024
// zero bytes (two empty blocks) and nothing else. An entry is a 512-byte header, the contents,
// and zero bytes up to the next multiple of 512 (none when the length already is one).
//
// Header (GNU layout), every byte not listed is zero:
//
//   offset  length  field     value
//        0     100  name      the normalised path, NUL-padded; exactly 100 bytes leave no NUL
//      100       8  mode      zero bytes (the unpacker applies no permission bits)
//      108       8  uid       zero bytes
//      116       8  gid       zero bytes
//      124      12  size      11 octal digits, zero-padded on the left, then NUL
//      136      12  mtime     seconds since the Unix epoch, 11 octal digits, then NUL
//      148       8  chksum    7 octal digits, zero-padded, then NUL
//      156       1  typeflag  zero byte (regular file)
//      157     100  linkname  zero bytes
//      257       6  magic     "ustar " (five letters and a space)
//      263       2  version   " \0"
//      265     247  names, device numbers, GNU fields, padding: zero bytes
//
// chksum is the unsigned sum of all 512 header bytes with the chksum field counted as eight
// spaces. A size or mtime of 8^11 or more takes the GNU base-256 form instead of octal: the
// field's first byte is 0x80 and the value fills the rest big-endian.
//
// Paths must be relative, non-empty, free of ".." components and NUL bytes; "." components and
// empty components are dropped and the rest joined with "/"; the result must fit in 100 bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "vornet_crypt/io.h"

namespace vornet_crypt::tar {

inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t NAME_SIZE = 100;

using Header = std::array<std::uint8_t, BLOCK_SIZE>;

// The path as it goes into the name field, or the reason it can't.
kestrovin::Result<std::string> normalize_path(std::string_view path);

// The header of a regular file.
kestrovin::Result<Header> make_header(std::string_view path, std::uint64_t size, std::uint64_t mtime);

// The sum that the chksum field holds (that field counted as spaces).
std::uint32_t header_checksum(const Header& header);

// Whole seconds since the Unix epoch of a time in milliseconds: truncated, negative and
// not-a-number give 0, values beyond the range give the largest value.
std::uint64_t mtime_from_millis(double millis);

// The current system time as an entry's mtime.
std::uint64_t now_mtime();

class TarWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}
  // Appends one regular file. A path that is refused appends nothing.
  kestrovin::Result<void> append_file(std::string_view path, std::uint64_t mtime, ByteView contents);
  // Writes the two closing zero blocks.
  kestrovin::Result<void> finish();

 private:
  Writer& out_;
};

}  // namespace vornet_crypt::tar
