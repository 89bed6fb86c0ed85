/*
 * Implements the channel's error kinds, the byte budget that all connections share, and the reader
 * that cuts frames out of one connection's stream. A caller hands each read to `feed`, then calls
 * `next` until it returns none. Frames that lie whole in the fed bytes come back as spans into
 * those bytes, with no copy. Only a partial frame is copied into the reader's own buffer:
 * `reserve` grows that buffer on the heap below 64 KiB and mapped above, and `release` frees it.
 * Each growth and each release is charged to or given back to the budget, when there is one.
 */
#include "ipc/framing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/os_error.h"
#include "util/startup_stderr.h"

namespace kestrovin::ipc {

// Only ECONNRESET and EPIPE get kinds of their own, so `is_connection_closed` treats them as the
// peer leaving; any other number is Other and gets reported.
ChannelError ChannelError::from_errno(int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == ECONNRESET) kind = ErrorKind::ConnectionReset;
  if (err == EPIPE) kind = ErrorKind::BrokenPipe;
  return ChannelError(kind, Error(util::os_error_text(err)));
}

bool is_connection_closed(const ChannelError& error) {
  switch (error.kind()) {
    case ErrorKind::ConnectionReset:
    case ErrorKind::BrokenPipe:
    case ErrorKind::UnexpectedEof:
      return true;
    case ErrorKind::Other:
    case ErrorKind::WriteZero:
      return false;
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return false;
}

bool BufferBudget::take(size_t bytes) noexcept {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Written as `bytes > limit_ - used` so the sum can't overflow, and the subtraction can't
    // underflow because `used` never passes the limit. Example: limit 100, used 90, bytes 20 gives
    // 20 > 10, so false. A failed exchange reloads `used`, so the check is repeated against the
    // latest count.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BufferBudget::give_back(size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

namespace {

// Buffers of this size and more are mapped: freeing them gives their memory back to the system
// at once, where the heap would keep it.
constexpr size_t MAP_FROM = 64 * 1024;
// The least the own buffer holds once it holds anything.
constexpr size_t MIN_CAPACITY = 256;

size_t page_rounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

FrameReader::~FrameReader() { release(); }

void FrameReader::release() {
  if (buffer_ == nullptr) return;
  if (mapped_)
    ::munmap(buffer_, capacity_);
  else
    std::free(buffer_);
  // The budget was charged exactly `capacity_` in total, because `reserve` charges each growth as
  // `bytes - capacity_`.
  if (budget_ != nullptr) budget_->give_back(capacity_);
  buffer_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
  begin_ = end_ = 0;
}

std::expected<void, ChannelError> FrameReader::reserve(size_t bytes) {
  const bool map = bytes >= MAP_FROM;
  if (map) bytes = page_rounded(bytes);
  // Only the growth is charged. Callers only ask for more than `capacity_`, so the difference is
  // positive.
  if (budget_ != nullptr && !budget_->take(bytes - capacity_)) {
    return std::unexpected(ChannelError::other(
        Error("the children's connections would hold more than " + std::to_string(budget_->limit() >> 20) +
              " MiB of unfinished messages; this connection is closed")));
  }
  const size_t held = end_ - begin_;
  // Compacting first puts the held bytes at offset 0. The heap-to-mapped copy below copies `held`
  // bytes from the buffer's start, so it is right only after this move.
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  void* grown = nullptr;
  // A mapped buffer never returns to the heap: a growth asks for more than `capacity_`, which is
  // already at least MAP_FROM.
  if (!map) {
    grown = std::realloc(buffer_, bytes);
  } else if (mapped_) {
    grown = ::mremap(buffer_, capacity_, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) grown = nullptr;
  } else {
    grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) {
      grown = nullptr;
    } else if (buffer_ != nullptr) {
      std::memcpy(grown, buffer_, held);
      std::free(buffer_);
    }
  }
  if (grown == nullptr) {
    // On failure the old, compacted buffer is still held and the charge for the growth is
    // returned, so budget, buffer and `capacity_` still agree.
    if (budget_ != nullptr) budget_->give_back(bytes - capacity_);
    return std::unexpected(ChannelError::other(Error("no memory for an unfinished message of " +
                                                     std::to_string(bytes) + " bytes")));
  }
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_ = bytes;
  mapped_ = map;
  return {};
}

std::expected<void, ChannelError> FrameReader::append(std::span<const uint8_t> bytes, size_t bound) {
  if (bytes.empty()) return {};
  const size_t needed = end_ - begin_ + bytes.size();
  // Example: a frame of 1000 bytes arriving in reads of 300, 300 and 400. The first read gets
  // max(300, min(256, 1000)) = 300, the second max(600, min(600, 1000)) = 600, and the third
  // max(1000, min(1200, 1000)) = 1000.
  if (needed > capacity_) {
    // Doubling keeps the copies few for a frame that arrives in many reads; the frame's own
    // length bounds it, so a frame's buffer is never much more than that frame.
    if (auto grown = reserve(std::max(needed, std::min(std::max(2 * capacity_, MIN_CAPACITY), bound))); !grown)
      return grown;
  } else if (end_ + bytes.size() > capacity_) {
    // There is room in total but not after `end_`, so the held bytes slide to the front instead of
    // the buffer growing.
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(buffer_ + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return {};
}

std::expected<uint32_t, ChannelError> FrameReader::check(const uint8_t* header) const {
  uint32_t length;
  uint32_t descriptors;
  // The fields are read with memcpy in host order, which also avoids unaligned loads from a header
  // at any offset in the fed bytes.
  std::memcpy(&length, header, 4);
  std::memcpy(&descriptors, header + 4, 4);
  if (descriptors != 0) {
    return std::unexpected(ChannelError::other(
        Error("frame announces " + std::to_string(descriptors) + " file descriptors; none are ever passed")));
  }
  if (length > max_payload_) {
    return std::unexpected(ChannelError::other(Error("frame announces a payload of " + std::to_string(length) +
                                                     " bytes, more than the limit of " +
                                                     std::to_string(max_payload_))));
  }
  return length;
}

// This overwrites `input_`: bytes of an earlier feed that `next` has not used up and `keep_rest`
// has not kept are dropped.
void FrameReader::feed(std::span<const uint8_t> bytes) { input_ = bytes; }

std::expected<std::optional<std::span<const uint8_t>>, ChannelError> FrameReader::next() {
  // The frame handed out last came from the own buffer and was the last thing in it.
  if (buffer_ != nullptr && begin_ == end_) release();

  if (begin_ < end_) {
    // A frame begun earlier: complete it from the new bytes first.
    auto take = [&](size_t want, size_t bound) -> std::expected<bool, ChannelError> {
      const size_t have = end_ - begin_;
      if (have >= want) return true;
      const size_t n = std::min(want - have, input_.size());
      if (auto appended = append(input_.first(n), bound); !appended) return std::unexpected(appended.error());
      input_ = input_.subspan(n);
      return have + n >= want;
    };
    // The frame's length isn't known yet, so the buffer may grow toward the largest frame allowed.
    // The second take is bounded by the frame's own total.
    auto header_complete = take(FRAME_HEADER_SIZE, FRAME_HEADER_SIZE + size_t{max_payload_});
    if (!header_complete) return std::unexpected(std::move(header_complete).error());
    if (!*header_complete) return std::nullopt;
    auto length = check(buffer_ + begin_);
    if (!length) return std::unexpected(std::move(length).error());
    const size_t total = FRAME_HEADER_SIZE + *length;
    auto frame_complete = take(total, total);
    if (!frame_complete) return std::unexpected(std::move(frame_complete).error());
    if (!*frame_complete) return std::nullopt;
    std::span<const uint8_t> payload(buffer_ + begin_ + FRAME_HEADER_SIZE, *length);
    // If this frame emptied the buffer, the next call releases it.
    begin_ += total;
    return payload;
  }

  // Fast path: a whole frame in the fed bytes is returned in place. Example: a header announcing 9
  // bytes gives a total of 17, and the frame is handed out once at least 17 bytes are fed.
  if (input_.size() >= FRAME_HEADER_SIZE) {
    auto length = check(input_.data());
    if (!length) return std::unexpected(std::move(length).error());
    const size_t total = FRAME_HEADER_SIZE + *length;
    if (input_.size() >= total) {
      std::span<const uint8_t> payload = input_.subspan(FRAME_HEADER_SIZE, *length);
      input_ = input_.subspan(total);
      return payload;
    }
    // Unfinished: keep what there is, in a buffer no larger than the frame.
    if (auto kept = append(input_, total); !kept) return std::unexpected(std::move(kept).error());
  } else if (auto kept = append(input_, FRAME_HEADER_SIZE + size_t{max_payload_}); !kept) {
    return std::unexpected(std::move(kept).error());
  }
  // Every fed byte is now either handed out or kept, so none is returned.
  input_ = {};
  return std::nullopt;
}

std::expected<void, ChannelError> FrameReader::keep_rest() {
  if (buffer_ != nullptr && begin_ == end_) release();
  // No length is checked here, so the bound doesn't limit doubling; the budget still caps the
  // growth.
  if (auto kept = append(input_, SIZE_MAX); !kept) return kept;
  input_ = {};
  return {};
}

std::string socket_path(const std::string& ipc_directory) {
  std::string path = ipc_directory;
  // "dir/" and "dir" both give "dir/memory.sock".
  if (path.empty() || path.back() != '/') path += '/';
  return path + SOCKET_FILE_NAME;
}

void print_error_line(const std::string& line) noexcept { (void)startup_stderr::write(line); }

}  // namespace kestrovin::ipc
