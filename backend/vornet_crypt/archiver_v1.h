#pragma once
// The report sink that writes the encrypted report archive, version 1:
//
//   offset  length        content
//        0       4        magic "QRV1"
//        4  rest of file  sealed chunks (encryption.h), back to back, nothing after the last
//
// The sealed plaintext is one zstd frame (level 19, no other parameter, so no content
// checksum) of a tar stream of the report files (tar_writer.h). The archive is built in memory;
// the destination receives nothing before `finish`, and then the magic and every chunk in one
// pass.

#include <memory>
#include <string>

#include "vornet_crypt/archiver.h"
#include "vornet_crypt/io.h"
#include "vornet_crypt/tar_writer.h"
#include "vornet_crypt/zstd_stream.h"

namespace vornet_crypt {

inline constexpr char ARCHIVE_MAGIC_V1[4] = {'Q', 'R', 'V', '1'};
inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 19;
inline constexpr std::size_t ARCHIVE_BUFFER_CAPACITY = 1'000'000;

class ArchiverV1 : public Archiver {
 public:
  // The sink over `destination`, which the caller opened and keeps owning (it must outlive the
  // sink). Fails only when the compressor can't be made.
  static kestrovin::Result<std::unique_ptr<ArchiverV1>> new_(Writer& destination, std::string combo_key);
  ~ArchiverV1() override;

  // The file's mtime is the moment it is added. A refused path appends nothing; the sink stays
  // usable.
  kestrovin::Result<void> add_file(std::string_view path, std::string_view contents) override;
  kestrovin::Result<void> finish() override;

  // The same with a given mtime (whole seconds since the Unix epoch).
  kestrovin::Result<void> add_file_with_mtime(std::string_view path, std::string_view contents, std::uint64_t mtime);

 private:
  ArchiverV1(Writer& destination, std::string combo_key, std::unique_ptr<ZstdCompressor> compressor);

  Writer& destination_;
  std::string combo_key_;
  std::unique_ptr<ZstdCompressor> compressor_;
  tar::TarWriter tar_;
  bool finished_ = false;
};

}  // namespace vornet_crypt
