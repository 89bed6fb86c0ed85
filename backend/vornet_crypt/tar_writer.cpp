/*
 * Builds the tar stream. normalize_path checks and cleans each path. make_header fills a zeroed
 * 512-byte block with the name, size, mtime and magic, and writes the checksum last. TarWriter
 * sends the header, the contents and the zero padding straight to its Writer, and finish closes
 * the stream. Numbers go through put_number, which picks octal or base-256. mtime_from_millis
 * turns a millisecond time into whole seconds.
 */
#include "vornet_crypt/tar_writer.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace vornet_crypt::tar {

namespace {

using kestrovin::Error;
using kestrovin::Result;

constexpr std::size_t SIZE_OFFSET = 124;
constexpr std::size_t MTIME_OFFSET = 136;
constexpr std::size_t NUMBER_FIELD = 12;
constexpr std::size_t CHKSUM_OFFSET = 148;
constexpr std::size_t CHKSUM_SIZE = 8;
constexpr std::size_t MAGIC_OFFSET = 257;
// Eleven octal digits hold at most 8^11 - 1, the largest value the octal form can take.
constexpr std::uint64_t OCTAL_LIMIT = std::uint64_t{1} << 33;  // 8^11

// `digits` octal digits, zero-padded on the left, then NUL.
void put_octal(Header& header, std::size_t offset, std::size_t digits, std::uint64_t value) {
  // Digits are written from the right, so 8 in 11 digits becomes "00000000010". The NUL lands at
  // offset + digits, so a field of n bytes takes n - 1 digits.
  for (std::size_t i = digits; i-- > 0;) {
    header[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  header[offset + digits] = 0;
}

// A 12-byte numeric field: octal below 8^11, GNU base-256 from there on.
void put_number(Header& header, std::size_t offset, std::uint64_t value) {
  if (value < OCTAL_LIMIT) {
    put_octal(header, offset, NUMBER_FIELD - 1, value);
    return;
  }
  // The value's 8 bytes go big-endian into the field's last 8 bytes, and bytes 1-3 stay zero.
  // Example: 2^33 becomes 80 00 00 00 00 00 00 02 00 00 00 00.
  std::memset(header.data() + offset, 0, NUMBER_FIELD);
  header[offset] = 0x80;
  for (std::size_t i = 0; i < 8; ++i)
    header[offset + NUMBER_FIELD - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// 1,024 zero bytes. All of them close the archive, and a prefix of them pads an entry.
const std::array<std::uint8_t, 2 * BLOCK_SIZE> ZEROS{};

}  // namespace

Result<std::string> normalize_path(std::string_view path) {
  if (path.empty()) return std::unexpected(Error("empty path in archive"));
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error("path in archive contains a NUL byte"));
  if (path.front() == '/') return std::unexpected(Error("path in archive must be relative: " + std::string(path)));
  std::string out;
  std::size_t at = 0;
  // at runs up to the size inclusive, so the component after the last slash is handled. A trailing
  // slash leaves an empty component, which is dropped. Example: "a//./b/" becomes "a/b".
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(Error("path in archive must not contain \"..\": " + std::string(path)));
    if (!out.empty()) out += '/';
    out += part;
  }
  // A path made only of dots and slashes, such as "./", normalises to nothing and is refused.
  if (out.empty()) return std::unexpected(Error("empty path in archive"));
  // The limit applies after normalising, so a longer input that shrinks to 100 bytes is accepted.
  if (out.size() > NAME_SIZE)
    return std::unexpected(Error("path in archive is longer than 100 bytes: " + std::string(path)));
  return out;
}

std::uint32_t header_checksum(const Header& header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
    sum += (i >= CHKSUM_OFFSET && i < CHKSUM_OFFSET + CHKSUM_SIZE) ? std::uint32_t{' '} : header[i];
  return sum;
}

Result<Header> make_header(std::string_view path, std::uint64_t size, std::uint64_t mtime) {
  Header header{};
  // Copies the 7 characters and the literal's NUL, filling both the magic and the version fields.
  std::memcpy(header.data() + MAGIC_OFFSET, "ustar  ", 8);  // magic "ustar " and version " \0"
  header[MAGIC_OFFSET + 7] = 0;
  auto name = normalize_path(path);
  if (!name) return std::unexpected(name.error());
  std::memcpy(header.data(), name->data(), name->size());
  put_number(header, SIZE_OFFSET, size);
  put_number(header, MTIME_OFFSET, mtime);
  // The checksum goes in last because it covers every other byte. Its own field is counted as
  // spaces, so writing it does not change the sum.
  put_octal(header, CHKSUM_OFFSET, CHKSUM_SIZE - 1, header_checksum(header));
  return header;
}

std::uint64_t mtime_from_millis(double millis) {
  double seconds = millis / 1000.0;
  // The negated test also catches NaN, for which every comparison is false.
  if (!(seconds > 0)) return 0;  // negative and not-a-number
  // This is 2^64 as a double; no value at or above it fits a 64-bit integer.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Truncates toward zero, so 1,999 ms gives 1.
  return static_cast<std::uint64_t>(seconds);
}

std::uint64_t now_mtime() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return mtime_from_millis(std::chrono::duration<double, std::milli>(since_epoch).count());
}

Result<void> TarWriter::append_file(std::string_view path, std::uint64_t mtime, ByteView contents) {
  // The header is built before any write, so a refused path leaves the output untouched.
  auto header = make_header(path, contents.size(), mtime);
  if (!header) return std::unexpected(header.error());
  if (auto w = out_.write_all(*header); !w) return w;
  if (auto w = out_.write_all(contents); !w) return w;
  // Example: 700 bytes leave a tail of 188 and are followed by 324 zero bytes.
  std::size_t tail = contents.size() % BLOCK_SIZE;
  if (tail != 0) return out_.write_all(std::span(ZEROS).first(BLOCK_SIZE - tail));
  return {};
}

Result<void> TarWriter::finish() { return out_.write_all(ZEROS); }

}  // namespace vornet_crypt::tar
