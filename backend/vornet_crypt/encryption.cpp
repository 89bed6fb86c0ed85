/*
 * Generates and decodes the combo key and encrypts or decrypts a byte stream as a sequence of
 * ChaCha20-Poly1305 chunks. decode_combo_key turns the base64 text into a DecodedKey, and
 * StreamEncryptor and decrypt_v1 both build each chunk's nonce from it with chunk_nonce.
 * encrypt_v1 cuts the plaintext into pieces, seals each with one StreamEncryptor and writes every
 * chunk to the sink in turn. decrypt_v1 reads chunks back from a seekable reader and opens them
 * with the same counter sequence. A chunk is treated as final when the file has no bytes left
 * after it.
 */
#include "vornet_crypt/encryption.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace vornet_crypt::encryption {

namespace {

using kestrovin::Error;
using kestrovin::Result;

// The decoded length of a combo key is 32 key bytes plus 7 prefix bytes, 39 in all. Unpadded
// base64 writes these as exactly 52 characters, 13 groups of 3 bytes.
constexpr std::size_t COMBO_KEY_BYTES = KEY_SIZE + NONCE_PREFIX_SIZE;

// Runs sodium_init once per process, however many threads call it. Every function below that uses
// the library calls this first.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when the OS random source is unusable; randombytes_buf then aborts, which is
    // the library's own policy for having no randomness at all.
    if (sodium_init() < 0) return;
  });
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why libsodium refused the text. The key's characters never go into the message.
std::string base64_error(std::string_view text) {
  // Reports the first cause it finds. A character outside the standard alphabet is reported by its
  // offset only, so "AB=C" gives offset 2. Next comes a length of 1 modulo 4. Otherwise the
  // trailing bits are blamed, the only refusal left.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_base64_char(text[i])) return "Invalid base64: unexpected character at offset " + std::to_string(i);
  if (text.size() % 4 == 1) return "Invalid base64: invalid input length";
  return "Invalid base64: the last symbol has trailing bits set";
}

}  // namespace

// Wipes both arrays with sodium_memzero so that the key bytes are not left behind in released
// memory.
DecodedKey::~DecodedKey() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

std::string generate_combo_key() {
  ensure_sodium();
  // The 32 key bytes go first and the 7 prefix bytes after them, the order in which
  // decode_combo_key splits them back out.
  std::array<std::uint8_t, COMBO_KEY_BYTES> bytes;
  randombytes_buf(bytes.data(), KEY_SIZE);
  randombytes_buf(bytes.data() + KEY_SIZE, NONCE_PREFIX_SIZE);
  // The encoded length from sodium_base64_ENCODED_LEN includes room for a terminating NUL. The
  // string is therefore one byte longer than 52 characters until the resize below.
  std::string text(sodium_base64_ENCODED_LEN(COMBO_KEY_BYTES, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  text.resize(COMBO_KEY_LENGTH);  // drops the terminating NUL
  // Wipes the raw bytes so that only the base64 text leaves the function.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

Result<DecodedKey> decode_combo_key(std::string_view combo_key) {
  ensure_sodium();
  // Unpadded base64 holds at most 3 bytes per 4 characters.
  Bytes decoded(combo_key.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignored characters and no end pointer: anything but the alphabet (padding included),
  // a length of 1 modulo 4 and non-zero trailing bits are all refused.
  if (sodium_base642bin(decoded.data(), decoded.size(), combo_key.data(), combo_key.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != combo_key.data() + combo_key.size()) {
    // The buffer may hold part of a decoded key even when decoding fails, so it is wiped before
    // the error returns.
    sodium_memzero(decoded.data(), decoded.size());
    return std::unexpected(Error(base64_error(combo_key)));
  }
  // This is checked after decoding, so well-formed but short text gets this message rather than a
  // base64 one.
  if (length < COMBO_KEY_BYTES) {
    sodium_memzero(decoded.data(), decoded.size());
    return std::unexpected(Error("Key is too short"));
  }
  DecodedKey key;
  std::copy_n(decoded.begin(), KEY_SIZE, key.key.begin());
  std::copy_n(decoded.begin() + KEY_SIZE, NONCE_PREFIX_SIZE, key.nonce_prefix.begin());
  sodium_memzero(decoded.data(), decoded.size());
  return key;
}

// Example: counter 258 (0x00000102) with last false gives the prefix in bytes 0-6, then 00 00 01
// 02, then a final 00.
std::array<std::uint8_t, 12> chunk_nonce(const DecodedKey& key, std::uint32_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce.begin());
  nonce[7] = static_cast<std::uint8_t>(counter >> 24);
  nonce[8] = static_cast<std::uint8_t>(counter >> 16);
  nonce[9] = static_cast<std::uint8_t>(counter >> 8);
  nonce[10] = static_cast<std::uint8_t>(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// out is resized to the piece plus the tag, then cut to the length the cipher reports, so a
// 1,000-byte piece gives 1,016 bytes. A refused call leaves both the counter and the spent state
// unchanged.
Result<void> StreamEncryptor::seal_next(ByteView piece, bool last, Bytes& out) {
  // The counter's last value belongs to a final chunk only, so no nonce is ever used twice.
  if (spent_ || piece.size() > PIECE_SIZE || (!last && counter_ == std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(Error("encryption failure"));
  auto nonce = chunk_nonce(key_, counter_, last);
  out.resize(piece.size() + TAG_SIZE);
  unsigned long long sealed = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &sealed, piece.data(), piece.size(), nullptr, 0, nullptr,
                                                nonce.data(), key_.key.data()) != 0)
    return std::unexpected(Error("encryption failure"));
  out.resize(static_cast<std::size_t>(sealed));
  // The counter advances only after a successful seal, which keeps counter i tied to the i-th
  // chunk written. After the last piece is sealed, every later call fails.
  if (last) spent_ = true;
  else ++counter_;
  return {};
}

// Example: 2,500 bytes go out as pieces of 1,000, 1,000 and 500, which become chunks of 1,016,
// 1,016 and 516 bytes. They take counters 0, 1 and 2, and only the third is marked last.
Result<void> encrypt_v1(std::string_view combo_key, ByteView plaintext, Writer& sink) {
  auto key = decode_combo_key(combo_key);
  if (!key) return std::unexpected(key.error());
  StreamEncryptor encryptor(*key);
  Bytes chunk;
  chunk.reserve(CHUNK_SIZE);
  std::size_t at = 0;
  for (;;) {
    // For an empty plaintext, n is 0 and last is true on the first pass, so the loop still seals
    // one empty final piece.
    std::size_t n = std::min(PIECE_SIZE, plaintext.size() - at);
    bool last = at + n == plaintext.size();
    if (auto sealed = encryptor.seal_next(plaintext.subspan(at, n), last, chunk); !sealed) return sealed;
    // A failed write returns at once; chunks already written stay in the sink.
    if (auto written = sink.write_all(chunk); !written) return written;
    if (last) return {};
    at += n;
  }
}

Result<Bytes> decrypt_v1(std::string_view combo_key, SeekableReader& file) {
  auto key = decode_combo_key(combo_key);
  if (!key) return std::unexpected(key.error());

  // On a File, end_position moves the read offset to the end. The start is therefore taken first
  // and restored before any chunk is read.
  auto start = file.position();
  if (!start) return std::unexpected(start.error());
  auto end = file.end_position();
  if (!end) return std::unexpected(end.error());
  if (auto back = file.seek(*start); !back) return std::unexpected(back.error());
  // A start past the end counts as no bytes left instead of wrapping around.
  std::uint64_t remaining = *end > *start ? *end - *start : 0;

  Bytes plaintext;
  // The file's size bounds the plaintext; reserving it saves the regrowth of a large report.
  plaintext.reserve(static_cast<std::size_t>(remaining / CHUNK_SIZE * PIECE_SIZE + PIECE_SIZE));
  std::array<std::uint8_t, CHUNK_SIZE> chunk;
  std::array<std::uint8_t, PIECE_SIZE> piece;
  std::uint32_t counter = 0;
  for (;;) {
    // The bytes left in the file decide which chunk is last; nothing read from the chunk does.
    // Suppose a file is cut at a chunk boundary. Its new last chunk was sealed with flag 0 but is
    // opened under a nonce with flag 1, so it fails.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, remaining));
    auto got = read_up_to(file, std::span(chunk).first(want));
    if (!got) return std::unexpected(got.error());
    remaining -= std::min<std::uint64_t>(*got, remaining);
    bool last = remaining == 0;
    unsigned long long opened = 0;
    // Every non-final chunk must be exactly 1,016 bytes, so a short read before the end fails
    // here. With no bytes at all, got is 0 and last is true, so the size test fails and the
    // last-chunk error is returned.
    bool ok = *got >= TAG_SIZE && (last || *got == CHUNK_SIZE) &&
              (last || counter != std::numeric_limits<std::uint32_t>::max());
    if (ok) {
      auto nonce = chunk_nonce(*key, counter, last);
      ok = crypto_aead_chacha20poly1305_ietf_decrypt(piece.data(), &opened, nullptr, chunk.data(), *got, nullptr, 0,
                                                     nonce.data(), key->key.data()) == 0;
    }
    if (!ok) return std::unexpected(Error(last ? "decryption failure, last chunk" : "decryption failure"));
    // The plaintext leaves the function only after the final chunk opens, so no part of it is
    // returned on a failure.
    plaintext.insert(plaintext.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(opened));
    if (last) return plaintext;
    ++counter;
  }
}

}  // namespace vornet_crypt::encryption
