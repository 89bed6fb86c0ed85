/*
 * Implements the version-1 sink: added files go through the tar writer into the compressor as they
 * come, and finish ends the tar stream, takes the compressed frame, and writes the magic, then the
 * sealed chunks, to the destination before flushing it. The key is wiped when creation fails, when
 * the sink is destroyed, and at the end of finish on every path.
 */
#include "vornet_crypt/archiver_v1.h"

#include <sodium.h>

#include "vornet_crypt/encryption.h"

namespace vornet_crypt {

using kestrovin::Error;
using kestrovin::Result;

namespace {

// Zeroes the bytes first, because clear alone would leave them in the string's buffer.
void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

}  // namespace

Result<std::unique_ptr<ArchiverV1>> ArchiverV1::new_(Writer& destination, std::string combo_key, int level) {
  auto compressor = ZstdCompressor::create(level, ARCHIVE_BUFFER_CAPACITY, ARCHIVE_GATHER_LIMIT);
  if (!compressor) {
    wipe(combo_key);
    return std::unexpected(compressor.error());
  }
  return std::unique_ptr<ArchiverV1>(new ArchiverV1(destination, std::move(combo_key), std::move(*compressor), level));
}

ArchiverV1::ArchiverV1(Writer& destination, std::string combo_key, std::unique_ptr<ZstdCompressor> compressor,
                       int level)
    : destination_(destination), combo_key_(std::move(combo_key)), compressor_(std::move(compressor)),
      tar_(*compressor_), level_(level) {}

ArchiverV1::~ArchiverV1() { wipe(combo_key_); }

Result<void> ArchiverV1::add_file(std::string_view path, std::string_view contents) {
  return add_file_with_mtime(path, contents, tar::now_mtime());
}

Result<void> ArchiverV1::add_file_with_mtime(std::string_view path, std::string_view contents, std::uint64_t mtime) {
  if (finished_) return std::unexpected(Error("the report archive is already finished"));
  return tar_.append_file(path, mtime, as_bytes(contents));
}

Result<void> ArchiverV1::finish() {
  // finished_ is set before any step, so a finish that fails cannot be tried again.
  if (finished_) return std::unexpected(Error("the report archive is already finished"));
  finished_ = true;
  // Whatever happens below, the buffer and the key go with this call.
  struct Release {
    ArchiverV1& self;
    ~Release() {
      self.compressor_.reset();
      wipe(self.combo_key_);
    }
  } release{*this};

  // Early returns still run Release, which drops the compressor and wipes the key.
  if (auto ended = tar_.finish(); !ended) return ended;
  auto compressed = compressor_->finish();
  if (!compressed) return std::unexpected(compressed.error());
  compressor_.reset();
  if (auto w = destination_.write_all(as_bytes(std::string_view(ARCHIVE_MAGIC_V1, 4))); !w) return w;
  if (auto e = encryption::encrypt_v1(combo_key_, *compressed, destination_); !e) return e;
  return destination_.flush();
}

}  // namespace vornet_crypt
