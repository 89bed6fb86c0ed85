/*
 * Checks the binary form and the debug text of `TrackingCommandEnum`. Each golden case is encoded,
 * measured, appended to a buffer and decoded back, and the same cases are then cut to every
 * shorter length. Further tests feed hand-built inputs with a bad variant index, bad UTF-8 or
 * oversized length prefixes, and try to encode commands that carry reply senders. `same_command`
 * and `decode_all` serve the round-trip and rejection tests. `golden_cases` is rebuilt for each
 * test that uses it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "memory/commands.h"

#include "byte_and_child_helpers.h"

using namespace kestrovin;
using namespace kestrovin::memory::api;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::LineNumberInfo;

using kestrovin::testing::hex;

namespace {

// Commands compare by variant and, where the command has a value form, by value.
bool same_command(const TrackingCommandEnum& a, const TrackingCommandEnum& b) {
  // Alternatives with different indices are never equal, and checking the index first guarantees
  // that `b.get_if<C>()` below finds the same alternative and is not null.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& left) {
        using C = std::decay_t<decltype(left)>;
        // An alternative with no `==` counts as unequal, so a golden case of such a type would
        // always fail the round-trip check instead of passing unchecked.
        if constexpr (std::equality_comparable<C>)
          return left == *b.get_if<C>();
        else
          return false;
      },
      a.variant());
}

// Decodes one command from the start of the bytes. Because the reader is local, any trailing bytes
// are silently ignored here, so tests that care about leftovers build their own reader.
Result<TrackingCommandEnum> decode_all(const std::vector<uint8_t>& bytes) {
  codec::Reader reader(bytes);
  return TrackingCommandEnum::decode(reader);
}

RegisterFunctionCommand function_command(std::string filename, std::string function) {
  return RegisterFunctionCommand{FunctionId{7}, std::move(filename), std::move(function),
                                 python::Linetable{{128, 2}, 7}};
}

// `bytes` is spaced hex text turned into bytes by `hex`; the spaces only group fields for the
// reader of the test.
struct GoldenCase {
  const char* name;
  TrackingCommandEnum command;
  std::string bytes;
};

// Shared by the round-trip and truncation tests, so any case added here is also checked for every
// one of its shorter prefixes.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  cases.push_back({"AddAllocation",
                   AddAllocationCommand{ProcessUid{0x01020304}, {0x1112131415161718, 0x2122232425262728},
                                        0x3132333435363738, 0x4142434445464748},
                   "00 00 00 00  04 03 02 01  18 17 16 15 14 13 12 11  28 27 26 25 24 23 22 21"
                   "  38 37 36 35 34 33 32 31  48 47 46 45 44 43 42 41"});
  cases.push_back({"RemoveAllocation", RemoveAllocationCommand{ProcessUid{5}, 0x1000},
                   "01 00 00 00  05 00 00 00  00 10 00 00 00 00 00 00"});
  cases.push_back({"AddMmap", AddMmapCommand{ProcessUid{5}, {1, 2}, 0x7f0000000000, 0x200000},
                   "02 00 00 00  05 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"
                   "  00 00 00 00 00 7f 00 00  00 00 20 00 00 00 00 00"});
  cases.push_back({"RemoveMmap", RemoveMmapCommand{ProcessUid{5}, 0x7f0000000000, 0x1000},
                   "03 00 00 00  05 00 00 00  00 00 00 00 00 7f 00 00  00 10 00 00 00 00 00 00"});
  cases.push_back({"RegisterFunction", function_command("a.py", "f"),
                   "04 00 00 00  07 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00 61 2e 70 79"
                   "  01 00 00 00 00 00 00 00 66  02 00 00 00 00 00 00 00 80 02  07 00 00 00"});
  // Empty names and an empty line table still encode, and must round-trip to empty values.
  cases.push_back({"RegisterFunction with empty names",
                   RegisterFunctionCommand{FunctionId{7}, "", "", python::Linetable{{}, 0}},
                   "04 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                   "  00 00 00 00 00 00 00 00  00 00 00 00"});
  cases.push_back({"RegisterCallstack",
                   RegisterCallstackCommand{
                       {3, 4}, Callstack::from_vec({CallSiteId{FunctionId{7}, LineNumberInfo::bytecode_index(6)}})},
                   "05 00 00 00  03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00"
                   "  01 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00  01 00 00 00  06 00 00 00"});
  // A call stack with no frames must round-trip as an empty `Callstack`.
  cases.push_back({"RegisterCallstack empty", RegisterCallstackCommand{{3, 4}, Callstack{}},
                   "05 00 00 00  03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"});
  cases.push_back({"Reset", ResetCommand{}, "06 00 00 00"});
  cases.push_back({"Noop", TrackingCommandEnum::noop(Noop{0x0102030405060708}), "07 00 00 00  08 07 06 05 04 03 02 01"});
  cases.push_back({"RemapMmap", RemapMmapCommand{ProcessUid{5}, {1, 2}, 0x7f0000000000, 0x1000, 0x7f1000000000, 0x3000},
                   "08 00 00 00  05 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"
                   "  00 00 00 00 00 7f 00 00  00 10 00 00 00 00 00 00"
                   "  00 00 00 00 10 7f 00 00  00 30 00 00 00 00 00 00"});
  return cases;
}

}  // namespace

// Each golden case must agree on four paths: `encoded_size`, `to_bytes`, appending through
// `write_to`, and `decode`, which must consume exactly its bytes.
TEST(TrackingCommandBinaryForm, GoldenBytesRoundTripAndExactSize) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    auto expected = hex(c.bytes);

    // The size is compared with the golden length on its own, not with `to_bytes`, so a size
    // computation that drifts from the writer fails here.
    auto size = c.command.encoded_size();
    ASSERT_TRUE(size.has_value()) << size.error().display();
    EXPECT_EQ(*size, expected.size());

    auto bytes = c.command.to_bytes();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(*bytes, expected);

    // Appending keeps what the buffer held.
    std::vector<uint8_t> buffer = {0xAA};
    // `write_to` appends after the existing byte instead of replacing the buffer, so the result is
    // one byte longer than the command.
    ASSERT_TRUE(c.command.write_to(buffer).has_value());
    ASSERT_EQ(buffer.size(), 1 + expected.size());
    EXPECT_EQ(buffer[0], 0xAA);

    codec::Reader reader(expected);
    auto decoded = TrackingCommandEnum::decode(reader);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Both debug texts are printed on a mismatch, because `same_command` only says whether they
    // differ.
    EXPECT_TRUE(same_command(*decoded, c.command)) << decoded->debug() << " vs " << c.command.debug();
    EXPECT_EQ(reader.remaining(), 0u) << "the decoder must consume exactly the command";
  }
}

// Encoded lengths of the commands without strings or call stacks, taken from default-constructed
// values.
TEST(TrackingCommandBinaryForm, SizesOfFixedCommands) {
  EXPECT_EQ(TrackingCommandEnum(AddAllocationCommand{}).to_bytes()->size(), 40u);
  EXPECT_EQ(TrackingCommandEnum(RemoveAllocationCommand{}).to_bytes()->size(), 16u);
  EXPECT_EQ(TrackingCommandEnum(AddMmapCommand{}).to_bytes()->size(), 40u);
  EXPECT_EQ(TrackingCommandEnum(RemoveMmapCommand{}).to_bytes()->size(), 24u);
  EXPECT_EQ(TrackingCommandEnum(ResetCommand{}).to_bytes()->size(), 4u);
  EXPECT_EQ(TrackingCommandEnum::noop(Noop{}).to_bytes()->size(), 12u);
  EXPECT_EQ(TrackingCommandEnum(RemapMmapCommand{}).to_bytes()->size(), 56u);
}

// `keep` runs from 0 (empty input) up to one byte short of the whole command. Every such prefix
// must fail, and none may decode as a shorter command.
TEST(TrackingCommandBinaryForm, EveryTruncationIsRejected) {
  for (const auto& c : golden_cases()) {
    auto bytes = hex(c.bytes);
    for (size_t keep = 0; keep < bytes.size(); ++keep) {
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(keep) + " bytes");
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);
      auto decoded = decode_all(cut);
      ASSERT_FALSE(decoded.has_value());
      // The exact message is pinned, so a short input must be reported as end of file and not as
      // some other decoding error.
      EXPECT_EQ(decoded.error().display(), "io error: unexpected end of file");
    }
  }
}

// Decoding stops after one command: the two bytes after the reset tag stay in the reader for the
// next decode.
TEST(TrackingCommandBinaryForm, BytesAfterTheCommandAreLeftUnread) {
  auto bytes = hex("06 00 00 00  ff ff");
  codec::Reader reader(bytes);
  auto decoded = TrackingCommandEnum::decode(reader);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_NE(decoded->get_if<ResetCommand>(), nullptr);
  EXPECT_EQ(reader.remaining(), 2u);
}

// Index 9 is the first value out of range, matching the bound `i < 9` in the message. The index is
// shown in decimal as an unsigned 32-bit value, and the case with 10 is rejected at its index even
// though more bytes follow.
TEST(TrackingCommandBinaryForm, VariantIndicesOutsideTheEncodableOnesAreRejected) {
  struct Case {
    const char* bytes;
    const char* index_text;
  } cases[] = {
      {"09 00 00 00", "9"},
      {"0a 00 00 00  00 00 00 00 00 00 00 00", "10"},
      {"0b 00 00 00", "11"},
      {"ff ff ff ff", "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = decode_all(hex(c.bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(),
              std::string("invalid value: integer `") + c.index_text + "`, expected variant index 0 <= i < 9");
  }
}

// The value of a noop is not checked: zero, one and the maximum all decode and keep their value.
TEST(TrackingCommandBinaryForm, NoopWithAnyValueIsAccepted) {
  for (uint64_t value : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    std::vector<uint8_t> bytes = hex("07 00 00 00");
    // Appends the 64-bit value with the least significant byte first, after the four tag bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    auto decoded = decode_all(bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_NE(decoded->get_if<Noop>(), nullptr);
    EXPECT_EQ(decoded->get_if<Noop>()->value, value);
  }
}

// Bad UTF-8 in either string field must fail the whole decode. Only the substring is matched,
// since the rest of the message is not fixed by this test.
TEST(TrackingCommandBinaryForm, InvalidUtf8TextIsRejected) {
  // filename "\xff", function "f"
  auto bytes = hex(
      "04 00 00 00  07 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00 ff"
      "  01 00 00 00 00 00 00 00 66  00 00 00 00 00 00 00 00  00 00 00 00");
  auto decoded = decode_all(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().display().find("invalid UTF-8"), std::string::npos) << decoded.error().display();

  // The same with a surrogate in the function name.
  bytes = hex(
      "04 00 00 00  07 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00 61"
      "  03 00 00 00 00 00 00 00 ed a0 80  00 00 00 00 00 00 00 00  00 00 00 00");
  decoded = decode_all(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().display().find("invalid UTF-8"), std::string::npos) << decoded.error().display();
}

// Each length prefix claims far more than the input holds. The decoder must fail with end of file
// when the bytes run out, instead of first reserving the claimed amount, which for 2^62 bytes
// could not succeed.
TEST(TrackingCommandBinaryForm, CountsBeyondTheInputAreErrorsNotReservations) {
  const char* cases[] = {
      // filename claims 2^62 bytes
      "04 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00 00 00 00 40  61 62",
      // function claims u64::MAX bytes
      "04 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  ff ff ff ff ff ff ff ff",
      // line table claims 2^40 bytes
      "04 00 00 00  07 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
      "  00 00 00 00 00 01 00 00",
      // call stack claims 2^59 call sites
      "05 00 00 00  03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 08",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto decoded = decode_all(hex(c));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), "io error: unexpected end of file");
  }
}

TEST(TrackingCommandBinaryForm, ReplyCarryingCommandsCannotBeEncoded) {
  // Each `reply_channel` gives a sender and a receiver; the receivers stay in scope for the whole
  // test while the senders move into commands.
  auto [dump_tx, dump_rx] = util::reply_channel<DumpReply>();
  auto [mem_tx, mem_rx] = util::reply_channel<AllocatedMemory>();
  struct Case {
    TrackingCommandEnum command;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({DumpCommand{JobReport{}, std::move(dump_tx)},
                   "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized"});
  cases.push_back({GetCurrentAllocatedMemoryCommand{std::move(mem_tx)},
                   "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized"});
  // Made by the parent's side of the channel itself: no child can send one.
  cases.push_back({ProcessEndedCommand{ProcessUid{77}},
                   "the enum variant TrackingCommandEnum::ProcessEndedCommand cannot be serialized"});
  // All three entry points, `encoded_size`, `write_to` and `encode`, must refuse with the same
  // message naming the variant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto size = c.command.encoded_size();
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().display(), c.text);

    std::vector<uint8_t> out = {1, 2, 3};
    auto written = c.command.write_to(out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), c.text);
    // A refused command must leave the buffer exactly as it was, with no partial write of a tag.
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "nothing may be written";

    // A `SizeCounter` given to a failing `encode` still counts zero, so the refusal comes before
    // any byte is counted.
    codec::SizeCounter counter;
    EXPECT_FALSE(c.command.encode(counter).has_value());
    EXPECT_EQ(counter.size(), 0u);
  }
}

// `debug` shows the variant name wrapping the command's own text, with each field named and shown
// in braces.
TEST(TrackingCommandDebugText, EveryVariant) {
  auto [dump_tx, dump_rx] = util::reply_channel<DumpReply>();
  auto [mem_tx, mem_rx] = util::reply_channel<AllocatedMemory>();
  struct Case {
    TrackingCommandEnum command;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({AddAllocationCommand{ProcessUid{4242}, {1, 2}, 4096, 1048576},
                   "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(4242), callstack_fingerprint: "
                   "CallstackFingerprint { hash1: 1, hash2: 2 }, address: 4096, size: 1048576 })"});
  cases.push_back({RemoveAllocationCommand{ProcessUid{4242}, 4096},
                   "RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(4242), address: 4096 })"});
  cases.push_back({AddMmapCommand{ProcessUid{1}, {18446744073709551615u, 0}, 8192, 65536},
                   "AddMmapCommand(AddMmapCommand { pid: ProcessUid(1), callstack_fingerprint: CallstackFingerprint { "
                   "hash1: 18446744073709551615, hash2: 0 }, address: 8192, size: 65536 })"});
  cases.push_back({RemoveMmapCommand{ProcessUid{1}, 8192, 4096},
                   "RemoveMmapCommand(RemoveMmapCommand { pid: ProcessUid(1), address: 8192, size: 4096 })"});
  cases.push_back({function_command("dir/a \"b\"\\c\n\t.py", "f\x01\x7f\xc2\x85é"),
                   "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(7), filename: "
                   "\"dir/a \\\"b\\\"\\\\c\\n\\t.py\", function: \"f\\u{1}\\u{7f}\\u{85}é\", linetable: Linetable { "
                   "table: [128, 2], function_line_number: 7 } })"});
  cases.push_back({RegisterCallstackCommand{
                       {3, 4}, Callstack::from_vec({CallSiteId{FunctionId{7}, LineNumberInfo::bytecode_index(40)},
                                                    CallSiteId{FunctionId{8}, LineNumberInfo::line_number(12)}})},
                   "RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: CallstackFingerprint { hash1: 3, "
                   "hash2: 4 }, callstack: Callstack { calls: [CallSiteId { function: FunctionId(7), line_number: "
                   "BytecodeIndex(40) }, CallSiteId { function: FunctionId(8), line_number: LineNumber(12) }] } })"});
  cases.push_back({ResetCommand{}, "ResetCommand(ResetCommand)"});
  cases.push_back({TrackingCommandEnum::noop(Noop{9}), "Noop(Noop { value: 9 })"});
  cases.push_back({RemapMmapCommand{ProcessUid{1}, {3, 4}, 8192, 4096, 65536, 12288},
                   "RemapMmapCommand(RemapMmapCommand { pid: ProcessUid(1), callstack_fingerprint: CallstackFingerprint "
                   "{ hash1: 3, hash2: 4 }, old_address: 8192, old_size: 4096, new_address: 65536, new_size: 12288 })"});
  // The job report shows as `CurrentJob {}` and a sender only as `Sender`, without any channel
  // state.
  cases.push_back({DumpCommand{JobReport{}, std::move(dump_tx)},
                   "DumpCommand(DumpCommand { current_job: CurrentJob {}, sender: Sender })"});
  cases.push_back({GetCurrentAllocatedMemoryCommand{std::move(mem_tx)},
                   "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { sender: Sender })"});
  // Built with only a pid, the two flags of `ProcessEndedCommand` default to false.
  cases.push_back({ProcessEndedCommand{ProcessUid{4242}},
                   "ProcessEndedCommand(ProcessEndedCommand { pid: ProcessUid(4242), others_waiting: false, "
                   "held_back_by_open_files: false })"});
  cases.push_back({ProcessEndedCommand{ProcessUid{4242}, true, true},
                   "ProcessEndedCommand(ProcessEndedCommand { pid: ProcessUid(4242), others_waiting: true, "
                   "held_back_by_open_files: true })"});
  for (const auto& c : cases) EXPECT_EQ(c.command.debug(), c.text);
}

TEST(TrackingCommandDebugText, TextEscapes) {
  struct Case {
    std::string text;
    std::string debug;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"it's", "\"it's\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\r\x1b", "\"\\r\\u{1b}\""},
      {"ünïcode ✓", "\"ünïcode ✓\""},
  };
  // Every case, including the empty string, must come back with surrounding quotes.
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.text), c.debug);
}
