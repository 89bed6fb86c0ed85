/*
 * Wraps zstd for use over memory. ZstdCompressor either keeps its input in a Reservation up to the
 * gather limit and compresses it with one ZSTD_compress2 call in finish, or, once the input
 * outgrows the limit, feeds the kept bytes and every later write through ZSTD_compressStream2. Its
 * output is appended to out_ in OUT_PIECE steps, and finish ends the frame and hands out_ over.
 * ZstdDecompressor reads a view of compressed bytes through ZSTD_decompressStream, tracking the
 * input position and whether a frame is still open so that cut-short input is told apart from a
 * clean end. Callers write with write_all, then call finish once.
 */
#include "vornet_crypt/zstd_stream.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vornet_crypt {

namespace {

using kestrovin::Error;
using kestrovin::Result;

Error zstd_error(std::size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }

// Output grows by this much before each streaming call and is trimmed to what zstd wrote
// afterwards, so out_ holds only frame bytes.
constexpr std::size_t OUT_PIECE = 128 * 1024;
// The kept input goes to the streaming compressor in pieces of this size.
constexpr std::size_t FEED_PIECE = 128 * 1024;
// zstd's own default limit (2^27 = 128 MiB), stated here so the bound is explicit.
constexpr int WINDOW_LOG_MAX = 27;

}  // namespace

Result<Reservation> Reservation::map(std::size_t capacity) {
  Reservation r;
  // A capacity of 0 maps nothing and returns an empty reservation, which leaves no room for any
  // append.
  if (capacity == 0) return r;
  void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(os_error(errno, "cannot reserve memory for the report archive"));
  r.base_ = static_cast<std::uint8_t*>(base);
  r.capacity_ = capacity;
  return r;
}

Reservation::Reservation(Reservation&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  // Without this check, release() would unmap the very mapping that is then taken over.
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Reservation::append(ByteView bytes) {
  if (bytes.empty()) return;
  std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Reservation::discard_below(std::size_t offset) {
  // Rounds down to whole pages; with 4096-byte pages, an offset of 10000 gives back 8192 bytes,
  // and the partial page stays until a later call or the unmap.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole_pages = offset / page * page;
  // Should the kernel refuse, the pages merely stay until the mapping goes.
  if (whole_pages > 0) ::madvise(base_, whole_pages, MADV_DONTNEED);
}

void Reservation::release() {
  // Unmaps the full capacity, the size the mapping was made with, not just the bytes appended.
  if (base_ != nullptr) ::munmap(base_, capacity_);
  base_ = nullptr;
  capacity_ = size_ = 0;
}

Result<std::unique_ptr<ZstdCompressor>> ZstdCompressor::create(int level, std::size_t initial_capacity,
                                                               std::size_t gather_limit) {
  std::unique_ptr<ZstdCompressor> c(new ZstdCompressor());
  c->ctx_ = ZSTD_createCCtx();
  if (c->ctx_ == nullptr) return std::unexpected(Error("zstd: cannot create a compression context"));
  if (std::size_t rc = ZSTD_CCtx_setParameter(c->ctx_, ZSTD_c_compressionLevel, level); ZSTD_isError(rc))
    return std::unexpected(zstd_error(rc));
  // With a limit of 0, no reservation is made and gathering_ stays false, so the first write
  // already streams.
  if (gather_limit > 0) {
    auto reserved = Reservation::map(gather_limit);
    if (!reserved) return std::unexpected(reserved.error());
    c->gathered_ = std::move(*reserved);
    c->gathering_ = true;
  }
  c->out_.reserve(initial_capacity);
  return c;
}

ZstdCompressor::~ZstdCompressor() { free_context(); }

void ZstdCompressor::free_context() {
  ZSTD_freeCCtx(ctx_);
  ctx_ = nullptr;
}

Result<void> ZstdCompressor::write_all(ByteView bytes) {
  if (finished_) return std::unexpected(Error("zstd: write after the frame ended"));
  if (gathering_) {
    // Subtracting size from capacity keeps the check within range since size never passes
    // capacity; a write that would pass the limit by even one byte switches to streaming and is
    // then streamed in full after the kept bytes.
    if (bytes.size() <= gathered_.capacity() - gathered_.size()) {
      gathered_.append(bytes);
      return {};
    }
    if (auto started = start_streaming(); !started) return started;
  }
  return stream(bytes);
}

Result<void> ZstdCompressor::stream(ByteView bytes) {
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // One call may take only part of the input when the output piece fills, so the loop adds another
  // OUT_PIECE of room each round until zstd has taken everything; with ZSTD_e_continue zstd may
  // keep some of it buffered inside the context until finish flushes it.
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

Result<void> ZstdCompressor::start_streaming() {
  // Cleared before feeding, so later writes go straight to stream even if this call fails
  // part-way.
  gathering_ = false;
  // The compressor copies its input into a window of its own: fed a piece at a time, with each
  // piece's pages given back once fed, the kept bytes and that copy overlap by one piece at most.
  const ByteView kept = gathered_.bytes();
  for (std::size_t at = 0; at < kept.size(); at += FEED_PIECE) {
    const std::size_t n = std::min(FEED_PIECE, kept.size() - at);
    if (auto fed = stream(kept.subspan(at, n)); !fed) return fed;
    // Gives back the pages of bytes already fed; e.g. after the first 128 KiB piece, with
    // 4096-byte pages, all 32 of its pages go.
    gathered_.discard_below(at + n);
  }
  gathered_.release();
  return {};
}

Result<Bytes> ZstdCompressor::compress_gathered() {
  const ByteView kept = gathered_.bytes();
  const std::size_t bound = ZSTD_compressBound(kept.size());
  // Not zero-filled, so only the pages the frame is written to take memory.
  auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  // One call with the whole input: zstd takes its size as known and records it in the frame.
  const std::size_t rc = ZSTD_compress2(ctx_, frame.get(), bound, kept.data(), kept.size());
  // The kept input and the context are freed before the result is checked, so finish leaves no
  // zstd memory behind whether or not compression succeeded.
  gathered_.release();
  free_context();
  if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  // Only the rc bytes actually written are copied, often far fewer than the bound.
  out_.assign(frame.get(), frame.get() + rc);
  return std::move(out_);
}

Result<Bytes> ZstdCompressor::finish() {
  if (finished_) return std::unexpected(Error("zstd: frame already ended"));
  finished_ = true;
  // Input that never passed the limit, including no input at all, takes the one-call path.
  if (gathering_) return compress_gathered();
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    std::size_t at = out_.size();
    out_.resize(at + OUT_PIECE);
    ZSTD_outBuffer out{out_.data() + at, OUT_PIECE, 0};
    // ZSTD_e_end with no new input flushes what the context holds and closes the frame; zstd
    // returns how much is still left to flush, so the loop adds room until that reaches 0.
    std::size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_end);
    out_.resize(at + out.pos);
    if (ZSTD_isError(rc)) {
      free_context();
      return std::unexpected(zstd_error(rc));
    }
    if (rc == 0) break;
  }
  free_context();
  return std::move(out_);
}

Result<std::unique_ptr<ZstdDecompressor>> ZstdDecompressor::create(ByteView compressed) {
  std::unique_ptr<ZstdDecompressor> d(new ZstdDecompressor());
  d->ctx_ = ZSTD_createDCtx();
  if (d->ctx_ == nullptr) return std::unexpected(Error("zstd: cannot create a decompression context"));
  if (std::size_t rc = ZSTD_DCtx_setParameter(d->ctx_, ZSTD_d_windowLogMax, WINDOW_LOG_MAX);
      ZSTD_isError(rc))
    return std::unexpected(zstd_error(rc));
  // Only a view is kept, so the compressed bytes must outlive the decompressor.
  d->in_ = compressed;
  return d;
}

ZstdDecompressor::~ZstdDecompressor() { ZSTD_freeDCtx(ctx_); }

Result<std::size_t> ZstdDecompressor::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    // A read returns 0 only when all input was taken and no frame is open, so empty input reads as
    // empty.
    if (in_pos_ == in_.size() && !frame_open_) return 0;
    ZSTD_inBuffer in{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    // zstd returns 0 once a frame is fully decoded and flushed; if input remains, the next frame
    // is started on a later round of this loop.
    frame_open_ = rc != 0;
    // Returns as soon as anything came out, even less than the buffer holds; callers read again
    // for the rest.
    if (out.pos > 0) return out.pos;
    // Nothing came out: with input left, go round again; without, the frame was cut short.
    if (in_pos_ == in_.size() && frame_open_)
      return std::unexpected(Error("zstd: the compressed data ends inside a frame"));
  }
}

}  // namespace vornet_crypt
