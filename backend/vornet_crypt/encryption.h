#pragma once
// The per-job key and the chunked encryption of the report archive.
//
// Combo key: base64 text (standard alphabet, no padding) of 39 random bytes, the 32-byte
// ChaCha20-Poly1305 key followed by a 7-byte nonce prefix: always 52 characters, no "=".
//
// Encryption (STREAM, big-endian 32-bit counter): the plaintext is cut into 1,000-byte pieces,
// the last one holding the remaining 1 to 1,000 bytes. Piece i is sealed with ChaCha20-Poly1305
// (RFC 8439, no associated data) under the 12-byte nonce
//
//   bytes 0-6   the nonce prefix
//   bytes 7-10  i, unsigned 32-bit big-endian
//   byte  11    0x01 for the last piece, 0x00 otherwise
//
// and written as its ciphertext followed by the 16-byte tag, so every sealed chunk but the last
// is 1,016 bytes and the last one 17 to 1,016. A non-final chunk never takes counter 2^32 - 1.
// Reordering, truncating or extending the chunk sequence makes decryption fail.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "vornet_crypt/io.h"

namespace vornet_crypt::encryption {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_PREFIX_SIZE = 7;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t PIECE_SIZE = 1000;
// The size of one sealed non-final chunk.
inline constexpr std::size_t CHUNK_SIZE = PIECE_SIZE + TAG_SIZE;
inline constexpr std::size_t COMBO_KEY_LENGTH = 52;

// The decoded combo key. Its bytes are wiped when it goes away.
struct DecodedKey {
  std::array<std::uint8_t, KEY_SIZE> key{};
  std::array<std::uint8_t, NONCE_PREFIX_SIZE> nonce_prefix{};

  DecodedKey() = default;
  DecodedKey(const DecodedKey&) = default;
  DecodedKey& operator=(const DecodedKey&) = default;
  ~DecodedKey();
};

// A new combo key from the operating system's random source.
std::string generate_combo_key();

// Errors: the base64 decoder's message for text that isn't valid unpadded standard base64;
// "Key is too short" when it decodes to fewer than 39 bytes. Bytes after the 39th are ignored.
kestrovin::Result<DecodedKey> decode_combo_key(std::string_view combo_key);

// Seals pieces in order. A cipher or counter failure is "encryption failure".
class StreamEncryptor {
 public:
  explicit StreamEncryptor(const DecodedKey& key, std::uint32_t first_counter = 0)
      : key_(key), counter_(first_counter) {}
  // Seals one piece (at most PIECE_SIZE bytes); after the last piece the encryptor is spent.
  kestrovin::Result<void> seal_next(ByteView piece, bool last, Bytes& out);

 private:
  DecodedKey key_;
  std::uint32_t counter_;
  bool spent_ = false;
};

// The 12-byte nonce of chunk `counter`.
std::array<std::uint8_t, 12> chunk_nonce(const DecodedKey& key, std::uint32_t counter, bool last);

// Encrypts `plaintext` into sealed chunks written to `sink`, one whole write per chunk. An empty
// plaintext writes one final chunk holding only a tag.
kestrovin::Result<void> encrypt_v1(std::string_view combo_key, ByteView plaintext, Writer& sink);

// Decrypts every sealed chunk from the file's current position to its end. The plaintext is
// returned only once the final chunk has been authenticated. Errors: "decryption failure" for a
// non-final chunk, "decryption failure, last chunk" for the final one (also for no chunk at all).
kestrovin::Result<Bytes> decrypt_v1(std::string_view combo_key, SeekableReader& file);

}  // namespace vornet_crypt::encryption
