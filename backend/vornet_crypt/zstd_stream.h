#pragma once
// Streaming zstd over memory: a compressor that collects one frame in a byte buffer, and a
// decompressor that reads a frame out of a byte buffer. Single-threaded: zstd's worker threads
// are never switched on (the library starts no threads of its own outside the spawner).

#include <memory>

#include "util/result.h"
#include "vornet_crypt/io.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace vornet_crypt {

class ZstdCompressor : public Writer {
 public:
  // A compressor at `level` with no other parameter set (no content checksum), whose output
  // buffer starts with room for `initial_capacity` bytes.
  static kestrovin::Result<std::unique_ptr<ZstdCompressor>> create(int level, std::size_t initial_capacity);
  ~ZstdCompressor() override;

  kestrovin::Result<void> write_all(ByteView bytes) override;
  kestrovin::Result<void> flush() override { return {}; }
  // Ends the frame and hands over the compressed bytes; the compressor is spent afterwards.
  kestrovin::Result<Bytes> finish();

 private:
  ZstdCompressor() = default;
  ZSTD_CCtx_s* ctx_ = nullptr;
  Bytes out_;
  bool finished_ = false;
};

// Decompresses zstd frames held in memory. The window is limited to zstd's default maximum
// (128 MiB), so a frame header cannot ask for more.
class ZstdDecompressor : public Reader {
 public:
  static kestrovin::Result<std::unique_ptr<ZstdDecompressor>> create(ByteView compressed);
  ~ZstdDecompressor() override;

  // An input that ends inside a frame is an error.
  kestrovin::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  ZstdDecompressor() = default;
  ZSTD_DCtx_s* ctx_ = nullptr;
  ByteView in_;
  std::size_t in_pos_ = 0;
  bool frame_open_ = false;  // inside a frame that has not ended yet
};

}  // namespace vornet_crypt
