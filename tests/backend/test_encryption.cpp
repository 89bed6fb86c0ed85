// Combo keys and the sealed chunk sequence, checked byte for byte against libsodium directly.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "vornet_crypt/encryption.h"

using namespace vornet_crypt;
using namespace vornet_crypt::encryption;

namespace {

// sodium_base64_ENCODED_LEN counts a terminating NUL, which bin2base64 writes, so one character is
// dropped afterwards to leave only the base64 text.
std::string encode(const Bytes& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  text.resize(text.size() - 1);
  return text;
}

// Values wrap past 255 because the bytes are uint8_t, so long buffers repeat the pattern.
Bytes counting_bytes(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// A failed encryption is reported with EXPECT rather than ASSERT, so the helper still returns
// whatever was written and the caller's size checks fail instead.
Bytes encrypt(const std::string& key, const Bytes& plaintext) {
  BufferFile out;
  auto done = encrypt_v1(key, plaintext, out);
  EXPECT_TRUE(done) << done.error().display();
  return out.bytes();
}

// Opens one sealed chunk with libsodium under the nonce the format prescribes.
std::optional<Bytes> open_chunk(const Bytes& key39, const uint8_t* chunk, size_t size, uint32_t counter, bool last) {
  // Nonce layout: bytes 0..6 are key bytes 32..38, bytes 7..10 the chunk counter big-endian, byte
  // 11 the final flag; for counter 1 on a final chunk the tail reads 00 00 00 01 01.
  uint8_t nonce[12];
  std::copy_n(key39.begin() + 32, 7, nonce);
  nonce[7] = counter >> 24;
  nonce[8] = counter >> 16;
  nonce[9] = counter >> 8;
  nonce[10] = counter;
  nonce[11] = last ? 1 : 0;
  // The output is sized to the whole sealed chunk; decryption sets n to the plaintext length,
  // which is 16 less for the tag.
  Bytes out(size);
  unsigned long long n = 0;
  // Only the first 32 bytes of key39 are read as the cipher key.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, chunk, size, nullptr, 0, nonce,
                                                key39.data()) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

TEST(ComboKey, IsFiftyTwoCharactersOfUnpaddedBase64ThatDecodeToTheKeyAndPrefix) {
  ASSERT_GE(sodium_init(), 0);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string key = generate_combo_key();
    // 39 bytes in unpadded base64 take 52 characters: thirteen 3-byte groups of four characters
    // each.
    ASSERT_EQ(key.size(), 52u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << key;
    Bytes raw(39);
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), key.data(), key.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    EXPECT_EQ(length, 39u);
    auto decoded = decode_combo_key(key);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->key.begin(), decoded->key.end(), raw.begin()));
    EXPECT_TRUE(std::equal(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end(), raw.begin() + 32));
    seen.insert(key);
  }
  // Twenty distinct keys out of twenty calls.
  EXPECT_EQ(seen.size(), 20u) << "keys come from the random source";
}

TEST(ComboKey, DecodingAcceptsExactlyUnpaddedStandardBase64OfAtLeast39Bytes) {
  // Every encoded key counts up from 1, so the first 39 bytes of k39 and k40 are equal and both
  // should decode to the same key and prefix.
  Bytes forty = counting_bytes(40, 1);
  std::string k38 = encode(counting_bytes(38, 1)), k39 = encode(counting_bytes(39, 1)), k40 = encode(forty);
  ASSERT_EQ(k39.size(), 52u);
  // The 40-byte encoding is 54 characters, so the first '=' sits at offset 54.
  std::string padded = encode(counting_bytes(40, 1)) + "==";
  std::string trailing_bits = k40;  // 54 characters: the last one carries 4 unused bits
  // The last symbol of a 40-byte encoding uses only its top two bits; writing 'B' or 'C' in place
  // of a symbol whose top two bits are zero sets only bits that should be unused.
  trailing_bits.back() = trailing_bits.back() == 'B' ? 'C' : 'B';
  std::string url_safe = encode(Bytes(39, 0xfb));  // "+7" and "/" in the standard alphabet
  // Swapping in the URL-safe alphabet must be rejected at offset 0, where the first replaced
  // character sits.
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');

  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {k39, ""},
      {k40, ""},
      {k38, "Key is too short"},
      {"", "Key is too short"},
      {padded, "Invalid base64: unexpected character at offset 54"},
      {url_safe, "Invalid base64: unexpected character at offset 0"},
      {k39.substr(0, 20) + " " + k39.substr(20), "Invalid base64: unexpected character at offset 20"},
      {k39 + "A", "Invalid base64: invalid input length"},
      {trailing_bits, "Invalid base64: the last symbol has trailing bits set"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_combo_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().display();
      // The expected bytes come from forty for both accepted cases, since counting_bytes gives the
      // same first 39 bytes either way.
      EXPECT_TRUE(std::equal(decoded->key.begin(), decoded->key.end(), forty.begin()));
      EXPECT_TRUE(std::equal(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end(), forty.begin() + 32))
          << "the 40th byte is ignored";
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().display(), c.error) << c.text;
    }
  }
}

// Each chunk holds up to 1000 plaintext bytes plus a 16-byte tag: 1000 bytes seal to one 1016-byte
// chunk, 1001 to 1016 + 17, and 2000 to exactly two full chunks with no empty chunk after them.
TEST(SealedChunks, PiecesOfAThousandBytesWithCounterAndFinalFlagInTheNonce) {
  Bytes key39 = counting_bytes(39, 7);
  std::string key = encode(key39);
  struct Case {
    size_t plaintext;
    std::vector<size_t> chunks;
  } cases[] = {
      {1, {17}},
      {1000, {1016}},
      {1001, {1016, 17}},
      {2000, {1016, 1016}},
      {2001, {1016, 1016, 17}},
  };
  for (const auto& c : cases) {
    Bytes plaintext = counting_bytes(c.plaintext, 3);
    Bytes sealed = encrypt(key, plaintext);
    size_t total = std::accumulate(c.chunks.begin(), c.chunks.end(), size_t{0});
    ASSERT_EQ(sealed.size(), total) << c.plaintext;
    Bytes opened;
    size_t at = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      bool last = i + 1 == c.chunks.size();
      auto piece = open_chunk(key39, sealed.data() + at, c.chunks[i], static_cast<uint32_t>(i), last);
      ASSERT_TRUE(piece) << "chunk " << i << " of " << c.plaintext << " bytes";
      // Opening the same bytes with the final flag inverted must fail, so the flag is bound by the
      // nonce.
      EXPECT_FALSE(open_chunk(key39, sealed.data() + at, c.chunks[i], static_cast<uint32_t>(i), !last))
          << "the final flag is part of the nonce";
      opened.insert(opened.end(), piece->begin(), piece->end());
      at += c.chunks[i];
    }
    EXPECT_EQ(opened, plaintext);

    BufferFile file(sealed);
    auto decrypted = decrypt_v1(key, file);
    ASSERT_TRUE(decrypted) << decrypted.error().display();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST(SealedChunks, DecryptionStartsAtTheFilePosition) {
  std::string key = generate_combo_key();
  Bytes plaintext = counting_bytes(2500);
  // Four leading bytes precede the ciphertext; after seek(4) decrypt_v1 must read from there
  // rather than from the start of the file.
  Bytes file_bytes = {'Q', 'R', 'V', '1'};
  Bytes sealed = encrypt(key, plaintext);
  file_bytes.insert(file_bytes.end(), sealed.begin(), sealed.end());
  BufferFile file(file_bytes);
  ASSERT_TRUE(file.seek(4));
  auto decrypted = decrypt_v1(key, file);
  ASSERT_TRUE(decrypted) << decrypted.error().display();
  EXPECT_EQ(*decrypted, plaintext);
}

TEST(SealedChunks, TheLastCounterValueIsLeftToTheFinalChunk) {
  auto key = decode_combo_key(generate_combo_key());
  ASSERT_TRUE(key);
  Bytes piece(10, 1), out;

  // Starting at counter 0xFFFFFFFE, one non-final chunk uses it; the next non-final chunk would
  // need 0xFFFFFFFF and is refused.
  StreamEncryptor near_end(*key, 0xFFFFFFFEu);
  ASSERT_TRUE(near_end.seal_next(piece, false, out));
  auto refused = near_end.seal_next(piece, false, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "encryption failure");
  // The refused call does not consume a counter value, because the final chunk then gets
  // 0xFFFFFFFF; after that no counter is left, so any further seal fails.
  ASSERT_TRUE(near_end.seal_next(piece, true, out)) << "a final chunk may take 2^32 - 1";

  auto spent = near_end.seal_next(piece, true, out);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().display(), "encryption failure");
}

TEST(SealedChunks, EveryAlterationOfTheSequenceFailsWithTheChunksText) {
  std::string key = generate_combo_key();
  // Chunks of 1016, 1016, 1016 and 516 bytes.
  Bytes sealed = encrypt(key, counting_bytes(3500));
  // 3500 = 3 * 1000 + 500, so the sealed length is 3 * 1016 + 516 = 3564.
  ASSERT_EQ(sealed.size(), 3 * CHUNK_SIZE + 516);
  // Each case mutates its own copy of sealed, leaving the original intact for the others.
  auto with = [&](auto change) {
    Bytes b = sealed;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string key;
    const char* error;
  } cases[] = {
      {"empty", {}, key, "decryption failure, last chunk"},
      {"one byte cut off", with([](Bytes& b) { b.pop_back(); }), key, "decryption failure, last chunk"},
      {"final chunk dropped", with([](Bytes& b) { b.resize(3 * CHUNK_SIZE); }), key, "decryption failure, last chunk"},
      {"one byte appended", with([](Bytes& b) { b.push_back(0); }), key, "decryption failure, last chunk"},
      {"a chunk's worth appended", with([](Bytes& b) { b.insert(b.end(), CHUNK_SIZE, 0); }), key,
       "decryption failure"},
      {"first two chunks swapped",
       with([](Bytes& b) {
         // Chunk 0 now carries bytes sealed under counter 1, so it fails at the first chunk and
         // the error does not mention the last chunk.
         std::swap_ranges(b.begin(), b.begin() + CHUNK_SIZE, b.begin() + CHUNK_SIZE);
       }),
       key, "decryption failure"},
      {"bit flipped in a middle chunk", with([](Bytes& b) { b[CHUNK_SIZE + 5] ^= 0x10; }), key, "decryption failure"},
      {"bit flipped in the final chunk", with([](Bytes& b) { b[b.size() - 1] ^= 0x01; }), key,
       "decryption failure, last chunk"},
      {"wrong key", sealed, generate_combo_key(), "decryption failure"},
      {"final chunk under 17 bytes", with([](Bytes& b) { b.resize(3 * CHUNK_SIZE + 16); }), key,
       "decryption failure, last chunk"},
  };
  // Errors that mention the last chunk arise where the bytes read as the final chunk fail; for
  // example, appending 1016 zeros leaves 4580 = 4 * 1016 + 516 bytes, so the original 516-byte
  // final chunk is read inside a full non-final chunk and the plain error results.
  for (auto& c : cases) {
    BufferFile file(c.bytes);
    auto decrypted = decrypt_v1(c.key, file);
    ASSERT_FALSE(decrypted) << c.name;
    EXPECT_EQ(decrypted.error().display(), c.error) << c.name;
  }
}
