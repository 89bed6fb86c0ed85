/*
 * Parses tar headers one at a time from a Reader. next first discards whatever read_contents left
 * of the previous entry, plus its padding to the 512-byte boundary. It then reads one header block
 * and stops for good at an all-zero block. Otherwise it verifies the checksum, decodes size and
 * mtime, and builds the entry's path and type. left_ and padding_ carry the stream position
 * between next and read_contents. An entry's contents must therefore be read after next returns it
 * and before the following call.
 */
#include "vornet_crypt/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vornet_crypt/tar_writer.h"

namespace vornet_crypt::tar {

namespace {

using kestrovin::Error;
using kestrovin::Result;

// Field offsets in the 512-byte header; size and mtime are each 12 bytes wide.
constexpr std::size_t SIZE_OFFSET = 124;
constexpr std::size_t MTIME_OFFSET = 136;
constexpr std::size_t NUMBER_FIELD = 12;
constexpr std::size_t CHKSUM_OFFSET = 148;
constexpr std::size_t CHKSUM_SIZE = 8;
constexpr std::size_t TYPEFLAG_OFFSET = 156;
constexpr std::size_t MAGIC_OFFSET = 257;
constexpr std::size_t PREFIX_OFFSET = 345;
constexpr std::size_t PREFIX_SIZE = 155;

// An octal field: optional leading spaces/NULs, digits, then NUL or space or the field's end.
std::optional<std::uint64_t> parse_octal(const std::uint8_t* field, std::size_t size) {
  std::size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == 0)) ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // If any of the top 3 bits are set, multiplying by 8 would lose them, so the field is refused
    // instead of wrapping.
    if (value >> 61) return std::nullopt;  // would overflow 64 bits
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  // Anything but blanks after the digits, as in "12a" or "1 2", makes the field invalid.
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  return value;  // an all-blank field reads as 0
}

std::optional<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t size) {
  if ((field[0] & 0x80) == 0) return parse_octal(field, size);
  // Example: the bytes 80 00 00 00 00 00 00 00 00 00 01 00 read as 256.
  if (field[0] != 0x80) return std::nullopt;  // negative, or too large for 64 bits
  std::uint64_t value = 0;
  for (std::size_t i = 1; i < size; ++i) {
    // Another shift would drop a nonzero top byte, so only fields whose first three bytes after
    // the marker are zero can decode.
    if (value >> 56) return std::nullopt;
    value = (value << 8) | field[i];
  }
  return value;
}

std::string field_text(const std::uint8_t* field, std::size_t size) {
  // Without a NUL the whole field is the text, which covers a name that fills all 100 bytes.
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : size);
}

}  // namespace

// Unlike read_exact, this reports a short read as a truncated archive.
Result<void> TarReader::read_exact_or_truncated(std::span<std::uint8_t> buffer) {
  auto n = read_up_to(in_, buffer);
  if (!n) return std::unexpected(n.error());
  if (*n != buffer.size()) return std::unexpected(Error("tar archive is truncated"));
  return {};
}

Result<void> TarReader::skip(std::uint64_t count) {
  // Skipped bytes pass through a fixed 4 KiB buffer, so a header claiming a huge size costs reads
  // but not memory.
  std::array<std::uint8_t, 4096> scratch;
  while (count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    if (auto r = read_exact_or_truncated(std::span(scratch).first(want)); !r) return r;
    count -= want;
  }
  return {};
}

Result<std::optional<Entry>> TarReader::next() {
  if (ended_) return std::optional<Entry>{};
  if (auto s = skip(left_); !s) return std::unexpected(s.error());
  left_ = 0;
  if (auto s = skip(padding_); !s) return std::unexpected(s.error());
  padding_ = 0;

  Header block;
  if (auto r = read_exact_or_truncated(block); !r) return std::unexpected(r.error());
  if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) {
    // From here on, every call returns no entry without reading.
    ended_ = true;
    return std::optional<Entry>{};
  }

  auto stored = parse_octal(block.data() + CHKSUM_OFFSET, CHKSUM_SIZE);
  std::uint32_t unsigned_sum = header_checksum(block);
  // Both sums are tried because tar tools differ on whether header bytes are signed. A byte 0xFF
  // adds 255 to one sum and -1 to the other.
  std::int32_t signed_sum = 0;
  for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
    signed_sum += (i >= CHKSUM_OFFSET && i < CHKSUM_OFFSET + CHKSUM_SIZE) ? ' ' : static_cast<std::int8_t>(block[i]);
  if (!stored || (*stored != unsigned_sum && *stored != static_cast<std::uint64_t>(static_cast<std::uint32_t>(signed_sum))))
    return std::unexpected(Error("tar archive header has a wrong checksum"));

  Entry entry;
  auto size = parse_number(block.data() + SIZE_OFFSET, NUMBER_FIELD);
  auto mtime = parse_number(block.data() + MTIME_OFFSET, NUMBER_FIELD);
  if (!size || !mtime) return std::unexpected(Error("tar archive header has an invalid number"));
  entry.size = *size;
  entry.mtime = *mtime;
  entry.path = field_text(block.data(), NAME_SIZE);
  // Only the POSIX magic enables the prefix. The magic "ustar  " that make_header writes leaves
  // the path as the name field alone.
  if (std::memcmp(block.data() + MAGIC_OFFSET, "ustar\0" "00", 8) == 0) {
    std::string prefix = field_text(block.data() + PREFIX_OFFSET, PREFIX_SIZE);
    if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
  }
  entry.typeflag = static_cast<char>(block[TYPEFLAG_OFFSET]);
  switch (entry.typeflag) {
    // '0', NUL and '7' all mark regular files. Anything else except '5' becomes Other, and the raw
    // flag is kept in typeflag.
    case '0':
    case '\0':
    case '7': entry.type = EntryType::File; break;
    case '5': entry.type = EntryType::Directory; break;
    default: entry.type = EntryType::Other; break;
  }
  left_ = entry.size;
  // Example: size 700 gives 700 % 512 = 188, so 324 padding bytes follow. A size of 0 or 512 gives
  // none.
  padding_ = (BLOCK_SIZE - entry.size % BLOCK_SIZE) % BLOCK_SIZE;
  return std::optional<Entry>(std::move(entry));
}

}  // namespace vornet_crypt::tar
