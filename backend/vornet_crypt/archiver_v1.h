#pragma once
// The report sink that writes the encrypted report archive, version 1:
//
//   offset  length        content
//        0       4        magic "QRV1"
//        4  rest of file  sealed chunks (encryption.h), back to back, nothing after the last
//
// The sealed plaintext is one zstd frame (no parameter but the level, so no content checksum) of
// a tar stream of the report files (tar_writer.h). An archive that leaves the machine is
// compressed at level 19; one that is only unpacked here at once, at level 1: level 19 takes
// seconds for a report of a few MiB, while the user waits at the program's exit, and nobody sees
// what it saves. Either is read back the same way. The archive is built in memory;
// the destination receives nothing before `finish`, and then the magic and every chunk in one
// pass.
//
// A tar stream of at most ARCHIVE_GATHER_LIMIT bytes, as most reports are, is kept as it is and
// compressed in one go by `finish`, so zstd sizes its tables to it and the frame records its
// content size; a larger one is compressed as it comes (zstd_stream.h).

#include <memory>
#include <string>

#include "vornet_crypt/archiver.h"
#include "vornet_crypt/io.h"
#include "vornet_crypt/tar_writer.h"
#include "vornet_crypt/zstd_stream.h"

namespace vornet_crypt {

inline constexpr char ARCHIVE_MAGIC_V1[4] = {'Q', 'R', 'V', '1'};
inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 19;
inline constexpr int ARCHIVE_LOCAL_COMPRESSION_LEVEL = 1;
inline constexpr std::size_t ARCHIVE_BUFFER_CAPACITY = 1'000'000;
// Told the input's size, zstd at level 19 takes a window and match tables for that size: 9 MiB
// for half a megabyte, 48 MiB for 4 MiB. From 4 MiB on the window is the full 8 MiB and the
// tables as large as for a stream of unknown length (about 85 MiB with the window), so keeping
// the input would gain nothing and only cost its own memory.
inline constexpr std::size_t ARCHIVE_GATHER_LIMIT = 4 * 1024 * 1024;

class ArchiverV1 : public Archiver {
 public:
  // The sink over `destination`, which the caller opened and keeps owning (it must outlive the
  // sink), compressing at `level`. Fails only when the compressor can't be made.
  static kestrovin::Result<std::unique_ptr<ArchiverV1>> new_(Writer& destination, std::string combo_key,
                                                             int level = ARCHIVE_COMPRESSION_LEVEL);
  ~ArchiverV1() override;

  // The file's mtime is the moment it is added. A refused path appends nothing; the sink stays
  // usable.
  kestrovin::Result<void> add_file(std::string_view path, std::string_view contents) override;
  kestrovin::Result<void> finish() override;

  // The same with a given mtime (whole seconds since the Unix epoch).
  kestrovin::Result<void> add_file_with_mtime(std::string_view path, std::string_view contents, std::uint64_t mtime);

  int level() const { return level_; }

 private:
  ArchiverV1(Writer& destination, std::string combo_key, std::unique_ptr<ZstdCompressor> compressor, int level);

  Writer& destination_;
  std::string combo_key_;
  std::unique_ptr<ZstdCompressor> compressor_;
  tar::TarWriter tar_;
  int level_;
  bool finished_ = false;
};

}  // namespace vornet_crypt
