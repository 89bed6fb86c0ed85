/*
 * Tests the binary encoding, decoding and debug text of the call-stack value types: function ids,
 * line info, call sites, call stacks, process ids, fingerprints and line tables. check_binary
 * encodes a value, compares the bytes with a spaced hex string read by hex, decodes it back, and
 * requires the reader to be fully used. Further cases show which malformed inputs fail and with
 * what message, that every strict prefix is rejected, the exact debug() text, and that
 * get_line_number panics on an unresolved offset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "callstack/callstack.h"
#include "callstack/fingerprint.h"
#include "callstack/linetable.h"
#include "core/panics.h"
#include "util/codec.h"

using namespace kestrovin;
using namespace kestrovin::memory::memorytracking;

namespace {

// Skips spaces one at a time; every other position must begin a two-digit hex pair. Double spaces
// in expected strings are there only for readability.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

CallSiteId site(uint64_t f, LineNumberInfo l) { return CallSiteId::new_(FunctionId::new_(f), l); }

Callstack two_frames() {
  // The second frame uses the largest function id and a negative bytecode index, so every encoding
  // meets its boundary values.
  return Callstack::from_vec({site(7, LineNumberInfo::line_number(12)), site(UINT64_MAX, LineNumberInfo::bytecode_index(-1))});
}

// Encodes, compares with the expected bytes, and decodes back to the same value.
template <class T>
void check_binary(const char* name, const T& value, std::string_view expected_hex) {
  auto bytes = codec::to_bytes(value);
  EXPECT_EQ(bytes, hex(expected_hex)) << name;
  codec::Reader r(bytes);
  auto back = T::decode(r);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().display();
  EXPECT_EQ(*back, value) << name;
  // Zero bytes left proves the decoder read exactly what the encoder wrote.
  EXPECT_EQ(r.remaining(), 0u) << name;
}

}  // namespace

// Integers are fixed-width, least-significant byte first, as the 0x0102030405060708 case shows.
// LineNumberInfo is a 4-byte variant index (0 line, 1 bytecode) plus a 4-byte value, so −1 becomes
// FF FF FF FF. Call stacks and line tables start with an 8-byte count. ProcessUid 4242 = 0x1092,
// written as 92 10 00 00.
TEST(CallstackBinaryForm, ValuesByteForByte) {
  check_binary("FunctionId", FunctionId::new_(7), "07 00 00 00 00 00 00 00");
  check_binary("unknown FunctionId", FunctionId::unknown(), "FF FF FF FF FF FF FF FF");
  check_binary("LineNumber", LineNumberInfo::line_number(12), "00 00 00 00 0C 00 00 00");
  check_binary("LineNumber max", LineNumberInfo::line_number(UINT32_MAX), "00 00 00 00 FF FF FF FF");
  check_binary("BytecodeIndex 40", LineNumberInfo::bytecode_index(40), "01 00 00 00 28 00 00 00");
  check_binary("BytecodeIndex -1", LineNumberInfo::bytecode_index(-1), "01 00 00 00 FF FF FF FF");
  check_binary("BytecodeIndex min", LineNumberInfo::bytecode_index(INT32_MIN), "01 00 00 00 00 00 00 80");
  check_binary("CallSiteId", site(0x0102030405060708, LineNumberInfo::line_number(3)),
               "08 07 06 05 04 03 02 01  00 00 00 00 03 00 00 00");
  check_binary("empty Callstack", Callstack(), "00 00 00 00 00 00 00 00");
  check_binary("one-frame Callstack", Callstack::from_vec({site(7, LineNumberInfo::bytecode_index(6))}),
               "01 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00  01 00 00 00  06 00 00 00");
  check_binary("two-frame Callstack", two_frames(),
               "02 00 00 00 00 00 00 00"
               "  07 00 00 00 00 00 00 00  00 00 00 00  0C 00 00 00"
               "  FF FF FF FF FF FF FF FF  01 00 00 00  FF FF FF FF");
  check_binary("ProcessUid", ProcessUid{4242}, "92 10 00 00");
  check_binary("CallstackFingerprint", python::CallstackFingerprint{11, 0x8000000000000001},
               "0B 00 00 00 00 00 00 00  01 00 00 00 00 00 00 80");
  check_binary("Linetable", python::Linetable{{128, 2}, -7}, "02 00 00 00 00 00 00 00  80 02  F9 FF FF FF");
  check_binary("empty Linetable", python::Linetable{}, "00 00 00 00 00 00 00 00  00 00 00 00");
}

// Decoding reads only what the value needs, so a trailing extra byte does not make it fail.
TEST(CallstackBinaryForm, DecoderIgnoresTrailingBytes) {
  auto bytes = codec::to_bytes(two_frames());
  bytes.push_back(0xAB);
  codec::Reader r(bytes);
  auto back = Callstack::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, two_frames());
}

TEST(CallstackBinaryForm, RejectsBadInput) {
  struct Case {
    const char* name;
    std::function<bool(codec::Reader&, std::string&)> decode;  // true when decoding failed
    std::string bytes_hex;
    const char* error_fragment;
  };
  // The type_identity tag chooses T, since a generic lambda's template argument cannot easily be
  // given at the call. The returned lambda captures nothing and fits the std::function field.
  auto fails = []<class T>(std::type_identity<T>) {
    return [](codec::Reader& r, std::string& error) {
      auto v = T::decode(r);
      if (!v) error = v.error().display();
      return !v.has_value();
    };
  };
  // Variant indexes 2 and u32 max fall outside 0..1. A count of all-FF or 2 with one frame present
  // runs out of input. The last line table has its two table bytes but only 2 of the 4 bytes of
  // its line number.
  Case cases[] = {
      {"LineNumberInfo variant 2", fails(std::type_identity<LineNumberInfo>{}), "02 00 00 00 05 00 00 00",
       "variant index 0 <= i < 2"},
      {"LineNumberInfo variant u32 max", fails(std::type_identity<LineNumberInfo>{}), "FF FF FF FF 05 00 00 00",
       "variant index 0 <= i < 2"},
      {"variant 2 inside a call stack", fails(std::type_identity<Callstack>{}),
       "01 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00  02 00 00 00  06 00 00 00", "variant index 0 <= i < 2"},
      {"call-stack count larger than the input", fails(std::type_identity<Callstack>{}),
       "FF FF FF FF FF FF FF FF  07 00 00 00 00 00 00 00  00 00 00 00  06 00 00 00", "end of file"},
      {"call-stack count one more than present", fails(std::type_identity<Callstack>{}),
       "02 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00  06 00 00 00", "end of file"},
      {"line-table byte count larger than the input", fails(std::type_identity<python::Linetable>{}),
       "FF FF FF FF FF FF FF 7F  80 02 00 00 00 00", "end of file"},
      {"line table without its first line", fails(std::type_identity<python::Linetable>{}),
       "02 00 00 00 00 00 00 00  80 02 07 00", "end of file"},
  };
  for (auto& c : cases) {
    auto bytes = hex(c.bytes_hex);
    codec::Reader r(bytes);
    std::string error;
    EXPECT_TRUE(c.decode(r, error)) << c.name;
    EXPECT_NE(error.find(c.error_fragment), std::string::npos) << c.name << ": " << error;
  }

  // Every strict prefix of a valid encoding is an error, never a shorter value.
  auto full = codec::to_bytes(two_frames());
  for (size_t n = 0; n < full.size(); ++n) {
    // n starts at 0, so even empty input must fail rather than decode as an empty Callstack.
    codec::Reader r(full.data(), n);
    EXPECT_FALSE(Callstack::decode(r).has_value()) << "prefix of " << n << " bytes";
  }
  // The fingerprint is a fixed 16 bytes, and each shorter prefix, from 0 to 15 bytes, must fail.
  auto fp = codec::to_bytes(python::CallstackFingerprint{1, 2});
  for (size_t n = 0; n < fp.size(); ++n) {
    codec::Reader r(fp.data(), n);
    EXPECT_FALSE(python::CallstackFingerprint::decode(r).has_value()) << "prefix of " << n << " bytes";
  }
}

// debug() names the type and wraps a single field in parentheses. It lists named fields in braces
// and sequences in brackets. The unknown FunctionId prints as the full u64 maximum.
TEST(CallstackText, DebugForms) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {FunctionId::new_(7).debug(), "FunctionId(7)"},
      {FunctionId::unknown().debug(), "FunctionId(18446744073709551615)"},
      {LineNumberInfo::line_number(12).debug(), "LineNumber(12)"},
      {LineNumberInfo::line_number(UINT32_MAX).debug(), "LineNumber(4294967295)"},
      {LineNumberInfo::bytecode_index(40).debug(), "BytecodeIndex(40)"},
      {LineNumberInfo::bytecode_index(-1).debug(), "BytecodeIndex(-1)"},
      {site(7, LineNumberInfo::bytecode_index(40)).debug(),
       "CallSiteId { function: FunctionId(7), line_number: BytecodeIndex(40) }"},
      {Callstack().debug(), "Callstack { calls: [] }"},
      {two_frames().debug(),
       "Callstack { calls: [CallSiteId { function: FunctionId(7), line_number: LineNumber(12) }, "
       "CallSiteId { function: FunctionId(18446744073709551615), line_number: BytecodeIndex(-1) }] }"},
      {ProcessUid{4242}.debug(), "ProcessUid(4242)"},
      {python::CallstackFingerprint{11, 22}.debug(), "CallstackFingerprint { hash1: 11, hash2: 22 }"},
      {python::Linetable{{128, 2}, 7}.debug(), "Linetable { table: [128, 2], function_line_number: 7 }"},
      {python::Linetable{}.debug(), "Linetable { table: [], function_line_number: 0 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CallstackValues, LineNumberOnlyFromResolvedSites) {
  EXPECT_EQ(LineNumberInfo::line_number(12).get_line_number(), 12u);
  EXPECT_EQ(LineNumberInfo::line_number(UINT32_MAX).get_line_number(), UINT32_MAX);
  // get_line_number works only on the line-number variant. On a bytecode index it throws Panic, so
  // FAIL() runs only if no exception is thrown.
  try {
    (void)LineNumberInfo::bytecode_index(12).get_line_number();
    FAIL() << "an unresolved offset has no line";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "This should never happen.");
  }
  // Same number, different variant: different values.
  EXPECT_NE(LineNumberInfo::line_number(5), LineNumberInfo::bytecode_index(5));
}
