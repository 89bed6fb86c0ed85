/*
 * Turns a report archive back into files. unpack checks the four leading bytes against
 * ARCHIVE_MAGIC_V1. unpack_v1 decrypts the rest into memory, wraps the plaintext in a zstd
 * decompressor and hands that reader to unpack_tar, which walks the tar entries in order. Each
 * entry path is first split into components that stay below the target, then created through one
 * BeneathDirectory opened on the target directory. A file's contents are drained from the
 * TarReader by unpack_file while that entry is current, before the loop asks for the next entry.
 */
#include "vornet_crypt/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/encryption.h"
#include "vornet_crypt/tar_reader.h"
#include "vornet_crypt/zstd_stream.h"

namespace vornet_crypt {

namespace {

using kestrovin::Error;
using kestrovin::Result;

// The entry's components below the directory, or none when the entry is to be skipped.
std::optional<std::vector<std::string>> entry_components(const std::string& path) {
  std::vector<std::string> parts;
  // The loop runs while from <= size, so the piece after the last slash is taken too; e.g.
  // "/a//./b" yields "a", "b", and "a/" yields only "a", its trailing empty piece being dropped.
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    // A ".." anywhere drops the whole entry rather than resolving it, so a path such as
    // "a/../../x" writes nothing at all.
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  // A path made only of slashes and dots names the directory itself and is skipped as well.
  if (parts.empty()) return std::nullopt;
  return parts;
}

Result<void> unpack_file(BeneathDirectory& root, tar::TarReader& reader, const tar::Entry& entry,
                         std::vector<std::string> components) {
  // The components are never empty here because entry_components returns none otherwise; the last
  // one is the file name, and the rest are parents created or reused first.
  std::string name = std::move(components.back());
  components.pop_back();
  auto parent = root.make_directories(components, entry.path);
  if (!parent) return std::unexpected(parent.error());
  auto file = BeneathDirectory::replace_file(*parent, name, entry.path);
  if (!file) return std::unexpected(file.error());
  // out writes through the same descriptor that file holds, and futimens uses that descriptor
  // below.
  File out = File::borrow(file->get());
  // read_contents hands the entry's data to the callback piece by piece; a failed write comes back
  // with the entry's path added and ends the unpacking.
  auto written = reader.read_contents([&](ByteView piece) -> Result<void> {
    auto w = out.write_all(piece);
    if (!w) return std::unexpected(w.error().context("cannot write " + entry.path));
    return {};
  });
  if (!written) return written;
  // An mtime of 0 becomes 1, and the value is capped at the largest int64 before conversion; e.g.
  // a stored 2^64-1 becomes 2^63-1 rather than a negative time.
  std::uint64_t mtime = entry.mtime == 0 ? 1 : entry.mtime;
  // Slot 0 is the access time and slot 1 the modification time; both get the same whole second.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      static_cast<time_t>(std::min<std::uint64_t>(mtime, std::numeric_limits<std::int64_t>::max()));
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::futimens(file->get(), times) != 0)
    return std::unexpected(os_error(errno, "cannot set the modification time of " + entry.path));
  return {};
}

}  // namespace

Result<void> unpack_tar(Reader& tar_stream, const std::filesystem::path& directory, Resolution resolution) {
  std::error_code ec;
  // Creates the target and any missing parents; a directory that already exists is no error.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(Error("cannot create directory " + directory.string() + ": " + ec.message()));
  auto root = BeneathDirectory::open(directory, resolution);
  if (!root) return std::unexpected(root.error());

  tar::TarReader reader(tar_stream);
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    // An empty optional means the archive ended, which finishes the unpacking successfully.
    if (!next->has_value()) return {};
    const tar::Entry& entry = **next;
    auto components = entry_components(entry.path);
    if (!components) continue;
    switch (entry.type) {
      case tar::EntryType::File:
        if (auto done = unpack_file(*root, reader, entry, std::move(*components)); !done) return done;
        break;
      case tar::EntryType::Directory:
        if (auto made = root->make_directories(*components, entry.path); !made) return std::unexpected(made.error());
        break;
      case tar::EntryType::Other:
        // Any other type stops at once, and entries already written stay in place.
        return std::unexpected(Error("unsupported entry type '" + std::string(1, entry.typeflag) + "' for " +
                                     entry.path + " in the report archive"));
    }
  }
}

Result<void> unpack(std::string_view combo_key, SeekableReader& file, const std::filesystem::path& directory) {
  std::array<std::uint8_t, 4> magic;
  if (auto r = read_exact(file, magic); !r) return r;
  // Only version 1 is known, so any other leading four bytes are reported as unrecognizable.
  if (std::memcmp(magic.data(), ARCHIVE_MAGIC_V1, magic.size()) != 0)
    return std::unexpected(Error(UNRECOGNIZABLE_ARCHIVE));
  return unpack_v1(combo_key, file, directory);
}

Result<void> unpack_v1(std::string_view combo_key, SeekableReader& file, const std::filesystem::path& directory) {
  // The decompressor keeps only a view of this plaintext, so plaintext must stay alive until
  // unpack_tar returns, as this local does.
  auto plaintext = encryption::decrypt_v1(combo_key, file);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto decompressor = ZstdDecompressor::create(*plaintext);
  if (!decompressor) return std::unexpected(decompressor.error());
  return unpack_tar(**decompressor, directory);
}

}  // namespace vornet_crypt
