#pragma once
// Streaming zstd over memory: a compressor that collects one frame in a byte buffer, and a
// decompressor that reads a frame out of a byte buffer. Single-threaded: zstd's worker threads
// are never switched on (the library starts no threads of its own outside the spawner).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/result.h"
#include "vornet_crypt/io.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace vornet_crypt {

// Bytes kept in a private anonymous mapping of a fixed size: a page takes memory only once it is
// written, and gives it back when discarded or when the mapping goes.
class Reservation {
 public:
  Reservation() = default;
  static kestrovin::Result<Reservation> map(std::size_t capacity);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  ByteView bytes() const { return {base_, size_}; }
  // Appends; the caller keeps within the capacity.
  void append(ByteView bytes);
  // Gives back the whole pages below `offset`; their bytes read as zeros afterwards.
  void discard_below(std::size_t offset);
  // Unmaps: the reservation is empty afterwards.
  void release();

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class ZstdCompressor : public Writer {
 public:
  // A compressor at `level` with no other parameter set (no content checksum), whose output
  // buffer starts with room for `initial_capacity` bytes.
  //
  // Input of at most `gather_limit` bytes in all is only kept, and compressed in one go by
  // `finish` with its size known: zstd then sizes its window and match tables to the input, not
  // to any input (at level 19, about 9 MiB instead of 85 MiB for half a megabyte), and the frame
  // records its content size. Once the input passes the limit, the compressor streams: what was
  // kept goes in first, then the rest as it comes. A limit of 0 streams from the start.
  static kestrovin::Result<std::unique_ptr<ZstdCompressor>> create(int level, std::size_t initial_capacity,
                                                                   std::size_t gather_limit = 0);
  ~ZstdCompressor() override;

  kestrovin::Result<void> write_all(ByteView bytes) override;
  kestrovin::Result<void> flush() override { return {}; }
  // Ends the frame and hands over the compressed bytes; the compressor is spent afterwards and
  // holds no memory of zstd's or of the kept input any more.
  kestrovin::Result<Bytes> finish();

 private:
  ZstdCompressor() = default;
  kestrovin::Result<void> stream(ByteView bytes);
  kestrovin::Result<void> start_streaming();
  kestrovin::Result<Bytes> compress_gathered();
  void free_context();

  ZSTD_CCtx_s* ctx_ = nullptr;
  Reservation gathered_;
  bool gathering_ = false;
  Bytes out_;
  bool finished_ = false;
};

// Decompresses zstd frames held in memory. The window is limited to zstd's default maximum
// (128 MiB), so a frame header cannot ask for more (nor can a single-segment frame's content
// size, which stands for its window).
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
