// The channel's byte format and its framing: the messages byte for byte, the frame around them,
// and how a receiver cuts frames out of whatever pieces the socket delivers, including bytes
// that no child of ours would send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/framing.h"
#include "ipc/messages.h"

#include "byte_and_child_helpers.h"

using namespace kestrovin;
using namespace kestrovin::ipc;
using memory::api::AddAllocationCommand;
using memory::api::DumpCommand;
using memory::api::ResetCommand;
using memory::memorytracking::ProcessUid;

using kestrovin::testing::hex;

namespace {

template <class Message>
std::vector<uint8_t> frame_of(const Message& message) {
  std::vector<uint8_t> out;
  auto framed = append_frame(out, message);
  EXPECT_TRUE(framed.has_value()) << framed.error().display();
  return out;
}

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& frame) {
  return std::vector<uint8_t>(frame.begin() + FRAME_HEADER_SIZE, frame.end());
}

// A frame with this payload, whatever the payload holds.
std::vector<uint8_t> raw_frame(const std::vector<uint8_t>& payload, uint32_t descriptors = 0) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u32(static_cast<uint32_t>(payload.size()));
  w.u32(descriptors);
  w.raw(payload.data(), payload.size());
  return out;
}

performance::ProcessPerformanceSample empty_sample(uint64_t pid) {
  performance::ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{pid};
  return sample;
}

// Feeds `bytes` to the reader in pieces of `piece` bytes, each read into the same scratch memory
// (as the parent does for every connection), and collects every payload. With `keep`, the rest of
// each piece is kept after the first frame out of it (as a child does between two requests).
std::vector<std::vector<uint8_t>> cut(FrameReader& reader, const std::vector<uint8_t>& bytes, size_t piece,
                                      bool keep = false) {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> scratch(piece);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at), n, scratch.begin());
    reader.feed(std::span<const uint8_t>(scratch.data(), n));
    while (true) {
      auto frame = reader.next();
      EXPECT_TRUE(frame.has_value());
      if (!frame || !*frame) break;
      payloads.emplace_back((*frame)->begin(), (*frame)->end());
      if (keep) {
        EXPECT_TRUE(reader.keep_rest().has_value());
        break;  // the scratch is reused now; what is left of it is the reader's
      }
    }
    std::fill(scratch.begin(), scratch.end(), 0xEE);
  }
  // Frames kept whole in the reader's own buffer.
  while (true) {
    auto frame = reader.next();
    EXPECT_TRUE(frame.has_value());
    if (!frame || !*frame) break;
    payloads.emplace_back((*frame)->begin(), (*frame)->end());
  }
  return payloads;
}

// A frame announcing `announced` bytes with `sent` of them.
std::vector<uint8_t> unfinished_frame(uint32_t announced, size_t sent) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u32(announced);
  w.u32(0);
  out.resize(out.size() + sent, 0x33);
  return out;
}

}  // namespace

TEST(ChannelMessages, GoldenFrames) {
  // A sample request: the 8-byte header announcing 9, then the id and the trailing true.
  EXPECT_EQ(frame_of(RunCommandInChild::new_(5)),
            hex("09 00 00 00 00 00 00 00   05 00 00 00 00 00 00 00 01"));

  // The answer with a sample that has no threads: 37 bytes of payload.
  auto response = frame_of(MessageFromChild(Response{0x0102030405060708, empty_sample(4242)}));
  EXPECT_EQ(payload_of(response), hex("01 00 00 00  08 07 06 05 04 03 02 01  92 10 00 00 00 00 00 00"
                                      "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  01"));
  EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + 8), hex("25 00 00 00 00 00 00 00"));

  // A forwarded command: variant 0, then the command's own form.
  EXPECT_EQ(frame_of(MessageFromChild(UpdateFromChild{ResetCommand{}})),
            hex("09 00 00 00 00 00 00 00   00 00 00 00  06 00 00 00  01"));
}

TEST(ChannelMessages, PayloadsRoundTripAndIgnoreTrailingBytes) {
  AddAllocationCommand allocation{ProcessUid{77}, {1, 2}, 0x1000, 1 << 20};
  auto update = payload_of(frame_of(MessageFromChild(UpdateFromChild{allocation})));
  update.push_back(0xEE);  // after the pair: ignored
  auto decoded = decode_payload<MessageFromChild>(update);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  auto* got = std::get_if<UpdateFromChild>(&decoded->variant());
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got->command.get_if<AddAllocationCommand>(), nullptr);
  EXPECT_EQ(*got->command.get_if<AddAllocationCommand>(), allocation);

  performance::ProcessPerformanceSample sample = empty_sample(9);
  sample.python_thread_callstacks.push_back({123, {}, performance::ThreadStatus::Waiting});
  auto answer = decode_payload<MessageFromChild>(payload_of(frame_of(MessageFromChild(Response{7, sample}))));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  auto* response = std::get_if<Response>(&answer->variant());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->command_id, 7u);
  EXPECT_EQ(response->response, sample);

  auto request = decode_payload<RunCommandInChild>(hex("2a 00 00 00 00 00 00 00 01 ff ff"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->command_id, 42u);
}

TEST(ChannelMessages, PayloadsThatDoNotDecode) {
  struct Case {
    const char* name;
    bool from_child;  // a MessageFromChild, else a RunCommandInChild
    std::string payload;
    std::string error;
  } cases[] = {
      {"unknown variant", true, "02 00 00 00  01", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"response cut in its id", true, "01 00 00 00  07 00 00",
       "invalid length 0, expected struct variant MessageFromChild::Response with 2 elements"},
      {"response cut in its sample", true, "01 00 00 00  07 00 00 00 00 00 00 00  09 00",
       "invalid length 0, expected struct ProcessPerformanceSample with 3 elements"},
      {"update with a command only a parent makes", true, "00 00 00 00  09 00 00 00  01",
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"update cut in its command", true, "00 00 00 00  00 00 00 00  05 00", "io error: unexpected end of file"},
      {"message without its trailing boolean", true, "00 00 00 00  06 00 00 00", "io error: unexpected end of file"},
      {"boolean that is not one", true, "00 00 00 00  06 00 00 00  07",
       "invalid value: integer `7`, expected a boolean"},
      {"empty payload", true, "", "io error: unexpected end of file"},
      {"request cut short", false, "05 00 00", "invalid length 0, expected struct RunCommandInChild with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hex(c.payload);
    std::string error = c.from_child ? decode_payload<MessageFromChild>(bytes).error().display()
                                     : decode_payload<RunCommandInChild>(bytes).error().display();
    EXPECT_EQ(error, c.error);
  }
}

TEST(ChannelMessages, ACommandThatCannotCrossProcessesIsNotFramed) {
  auto [reply_sender, reply_receiver] = util::reply_channel<memory::api::DumpReply>();
  std::vector<uint8_t> out = {0xAA};
  auto framed = append_frame(out, MessageFromChild(UpdateFromChild{DumpCommand{{}, std::move(reply_sender)}}));
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error().display(), "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  EXPECT_EQ(out, std::vector<uint8_t>{0xAA});
}

TEST(FrameReader, FramesComeOutWholeHoweverTheBytesArrive) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> expected;
  for (uint64_t id = 0; id < 50; ++id) {
    auto frame = id % 3 == 0 ? frame_of(MessageFromChild(Response{id, empty_sample(id)}))
                             : frame_of(RunCommandInChild::new_(id));
    expected.push_back(payload_of(frame));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // A payload larger than one read, split over several, and a small frame after it.
  std::vector<uint8_t> big(3 * 65536 + 5, 0x5A);
  auto big_frame = raw_frame(big);
  expected.push_back(big);
  stream.insert(stream.end(), big_frame.begin(), big_frame.end());
  auto last = frame_of(RunCommandInChild::new_(99));
  expected.push_back(payload_of(last));
  stream.insert(stream.end(), last.begin(), last.end());

  for (bool keep : {false, true}) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8}, size_t{17}, size_t{4096}, size_t{65536}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + (keep ? ", rest kept" : ""));
      FrameReader reader;
      EXPECT_EQ(cut(reader, stream, piece, keep), expected);
      EXPECT_EQ(reader.buffered(), 0u);
      // Nothing is held once every frame is out.
      ASSERT_FALSE(*reader.next());
      EXPECT_EQ(reader.capacity(), 0u);
    }
  }
}

TEST(FrameReader, HeadersThatCannotBeAcceptedEndTheConnectionBeforeThePayload) {
  struct Case {
    const char* name;
    std::string header;
    std::string error;
  } cases[] = {
      {"length above the limit", "01 00 00 04  00 00 00 00",
       "frame announces a payload of 67108865 bytes, more than the limit of 67108864"},
      {"largest length", "ff ff ff ff  00 00 00 00",
       "frame announces a payload of 4294967295 bytes, more than the limit of 67108864"},
      {"descriptors", "01 00 00 00  01 00 00 00", "frame announces 1 file descriptors; none are ever passed"},
  };
  for (const auto& c : cases) {
    for (size_t split : {size_t{8}, size_t{3}}) {  // the header in one read, or begun in an earlier one
      SCOPED_TRACE(std::string(c.name) + ", first read of " + std::to_string(split));
      FrameReader reader;
      auto header = hex(c.header);
      reader.feed(std::span<const uint8_t>(header).first(split));
      std::expected<std::optional<std::span<const uint8_t>>, ChannelError> frame = reader.next();
      if (split < header.size()) {
        ASSERT_TRUE(frame.has_value());
        reader.feed(std::span<const uint8_t>(header).subspan(split));
        frame = reader.next();
      }
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().display(), c.error);
      EXPECT_FALSE(is_connection_closed(frame.error()));
      // Nothing of the announced length was set aside.
      EXPECT_LE(reader.capacity(), 256u);
    }
  }
}

// An unfinished frame is all a reader keeps, in a buffer that follows the bytes that came (never
// the announced length) and goes when the frame is out.
TEST(FrameReader, OnlyAnUnfinishedFrameIsKeptAndOnlyWhileItIs) {
  FrameReader reader;
  std::vector<uint8_t> whole = frame_of(RunCommandInChild::new_(1));
  reader.feed(whole);
  ASSERT_TRUE(*reader.next());
  EXPECT_FALSE(*reader.next());
  EXPECT_EQ(reader.capacity(), 0u) << "whole frames are handed out where they were read";

  const uint32_t announced = 64u << 20;  // exactly the limit: accepted, waits for 64 MiB
  std::vector<uint8_t> read = unfinished_frame(announced, 65536 - 8);
  size_t received = read.size();
  reader.feed(read);
  EXPECT_FALSE(*reader.next());
  read.assign(65536, 0x44);
  for (int i = 0; i < 20; ++i) {
    reader.feed(read);
    received += read.size();
    ASSERT_TRUE(reader.next().has_value());
    EXPECT_LE(reader.capacity(), 2 * received + 4096);
  }
  EXPECT_EQ(reader.buffered(), received);

  // The rest of the frame, then a whole small one in the same read.
  std::vector<uint8_t> rest(FRAME_HEADER_SIZE + announced - received, 0x55);
  rest.insert(rest.end(), whole.begin(), whole.end());
  reader.feed(rest);
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value() && *frame);
  EXPECT_EQ((*frame)->size(), announced);
  EXPECT_LE(reader.capacity(), size_t{announced} + 4096 + FRAME_HEADER_SIZE);
  frame = reader.next();
  ASSERT_TRUE(frame.has_value() && *frame);
  EXPECT_EQ(payload_of(whole), std::vector<uint8_t>((*frame)->begin(), (*frame)->end()));
  EXPECT_EQ(reader.capacity(), 0u) << "the large buffer went with its frame";
}

TEST(FrameReader, ReadersSharingABudgetStayWithinIt) {
  BufferBudget budget(1 << 20);
  std::vector<uint8_t> read = unfinished_frame(1 << 20, 400 << 10);
  const std::string refused = "the children's connections would hold more than 1 MiB of unfinished messages; "
                              "this connection is closed";
  {
    FrameReader first(&budget);
    first.feed(read);
    ASSERT_TRUE(first.next().has_value());
    EXPECT_EQ(budget.in_use(), first.capacity());
    EXPECT_GE(budget.in_use(), 400u << 10);

    FrameReader second(&budget);
    second.feed(read);
    ASSERT_TRUE(second.next().has_value());
    EXPECT_EQ(budget.in_use(), first.capacity() + second.capacity());

    // The third would pass the budget: it gets an error and holds nothing.
    FrameReader third(&budget);
    third.feed(read);
    auto over = third.next();
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), refused);
    EXPECT_FALSE(is_connection_closed(over.error()));
    EXPECT_EQ(third.capacity(), 0u);
    EXPECT_LE(budget.in_use(), budget.limit());

    // So does a reader whose own frame grows past what is left.
    read.assign(200 << 10, 0x66);
    second.feed(read);
    auto grown = second.next();
    ASSERT_FALSE(grown.has_value());
    EXPECT_EQ(grown.error().display(), refused);
    EXPECT_LE(budget.in_use(), budget.limit());
  }
  EXPECT_EQ(budget.in_use(), 0u) << "every reader gives its buffer back";
}

TEST(ChannelErrors, WhichOnesMeanThePeerHasGone) {
  struct Case {
    ChannelError error;
    bool closed;
    std::string text;
  } cases[] = {
      {ChannelError::from_errno(ECONNRESET), true, "Connection reset by peer (os error 104)"},
      {ChannelError::from_errno(EPIPE), true, "Broken pipe (os error 32)"},
      {ChannelError::could_not_read(), true, "could not read"},
      {ChannelError::could_not_send(), false, "could not send"},
      {ChannelError::from_errno(EAGAIN), false, "Resource temporarily unavailable (os error 11)"},
      {ChannelError::from_errno(ENOENT), false, "No such file or directory (os error 2)"},
      {ChannelError::other(Error("invalid value")), false, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_connection_closed(c.error), c.closed);
    EXPECT_EQ(c.error.display(), c.text);
  }
}
