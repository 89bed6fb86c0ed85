#include "vornet_crypt/zstd_stream.h"

#include <zstd.h>

#include <array>

namespace vornet_crypt {

namespace {

using kestrovin::Error;
using kestrovin::Result;

Error zstd_error(std::size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }

constexpr std::size_t OUT_PIECE = 128 * 1024;
// zstd's own default limit (2^27 = 128 MiB), stated here so the bound is explicit.
constexpr int WINDOW_LOG_MAX = 27;

}  // namespace

Result<std::unique_ptr<ZstdCompressor>> ZstdCompressor::create(int level, std::size_t initial_capacity) {
  std::unique_ptr<ZstdCompressor> c(new ZstdCompressor());
  c->ctx_ = ZSTD_createCCtx();
  if (c->ctx_ == nullptr) return std::unexpected(Error("zstd: cannot create a compression context"));
  if (std::size_t rc = ZSTD_CCtx_setParameter(c->ctx_, ZSTD_c_compressionLevel, level); ZSTD_isError(rc))
    return std::unexpected(zstd_error(rc));
  c->out_.reserve(initial_capacity);
  return c;
}

ZstdCompressor::~ZstdCompressor() { ZSTD_freeCCtx(ctx_); }

Result<void> ZstdCompressor::write_all(ByteView bytes) {
  if (finished_) return std::unexpected(Error("zstd: write after the frame ended"));
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  while (in.pos < in.size) {
    std::size_t at = out_.size();
    out_.resize(at + OUT_PIECE);
    ZSTD_outBuffer out{out_.data() + at, OUT_PIECE, 0};
    std::size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_continue);
    out_.resize(at + out.pos);
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  }
  return {};
}

Result<Bytes> ZstdCompressor::finish() {
  if (finished_) return std::unexpected(Error("zstd: frame already ended"));
  finished_ = true;
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    std::size_t at = out_.size();
    out_.resize(at + OUT_PIECE);
    ZSTD_outBuffer out{out_.data() + at, OUT_PIECE, 0};
    std::size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_end);
    out_.resize(at + out.pos);
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    if (rc == 0) break;
  }
  return std::move(out_);
}

Result<std::unique_ptr<ZstdDecompressor>> ZstdDecompressor::create(ByteView compressed) {
  std::unique_ptr<ZstdDecompressor> d(new ZstdDecompressor());
  d->ctx_ = ZSTD_createDCtx();
  if (d->ctx_ == nullptr) return std::unexpected(Error("zstd: cannot create a decompression context"));
  if (std::size_t rc = ZSTD_DCtx_setParameter(d->ctx_, ZSTD_d_windowLogMax, WINDOW_LOG_MAX);
      ZSTD_isError(rc))
    return std::unexpected(zstd_error(rc));
  d->in_ = compressed;
  return d;
}

ZstdDecompressor::~ZstdDecompressor() { ZSTD_freeDCtx(ctx_); }

Result<std::size_t> ZstdDecompressor::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    if (in_pos_ == in_.size() && !frame_open_) return 0;
    ZSTD_inBuffer in{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    frame_open_ = rc != 0;
    if (out.pos > 0) return out.pos;
    // Nothing came out: with input left, go round again; without, the frame was cut short.
    if (in_pos_ == in_.size() && frame_open_)
      return std::unexpected(Error("zstd: the compressed data ends inside a frame"));
  }
}

}  // namespace vornet_crypt
