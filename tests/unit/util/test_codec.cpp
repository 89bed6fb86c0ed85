// The codec of tagged unions, on a small union of its own: the index and the alternative's
// bytes, alternatives without a binary form refused by name before anything is written, and the
// decoder's range of indices.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "util/codec.h"

using namespace kestrovin;

namespace {

// Encodes its two u32 fields in order; decode stops at the first failed read and passes that error
// on.
struct Point {
  static constexpr std::string_view NAME = "Point";
  uint32_t x = 0, y = 0;
  template <class Sink>
  void encode(Sink& s) const {
    s.u32(x);
    s.u32(y);
  }
  static Result<Point> decode(codec::Reader& r) {
    auto x = r.u32();
    if (!x) return std::unexpected(x.error());
    auto y = r.u32();
    if (!y) return std::unexpected(y.error());
    return Point{*x, *y};
  }
};

// Writes no bytes, so its encoding is the index alone.
struct Empty {
  static constexpr std::string_view NAME = "Empty";
  template <class Sink>
  void encode(Sink&) const {}
  static Result<Empty> decode(codec::Reader&) { return Empty{}; }
};

// ENCODABLE counts two of the three alternatives, leaving this one out.
struct Local {  // no binary form
  static constexpr std::string_view NAME = "Local";
};

using Shape = std::variant<Point, Empty, Local>;
using Codec = codec::TaggedUnion<Shape>;
static_assert(Codec::ENCODABLE == 2);

// A refusal fails the calling test, but the bytes written so far are still returned.
std::vector<uint8_t> encode(const Shape& shape) {
  std::vector<uint8_t> out;
  codec::Writer writer(out);
  auto written = Codec::encode(shape, writer, "Shape");
  EXPECT_TRUE(written.has_value()) << written.error().display();
  return out;
}

}  // namespace

TEST(TaggedUnion, IndexThenTheAlternativesBytesAndBack) {
  // The index and each field take 4 little-endian bytes: Point{1,2} is index 0, then 1, then 2,
  // twelve bytes in all.
  EXPECT_EQ(encode(Point{1, 2}), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(encode(Empty{}), (std::vector<uint8_t>{1, 0, 0, 0}));
  std::vector<uint8_t> bytes = encode(Point{7, 9});
  bytes.push_back(0xAA);  // left in the reader
  codec::Reader reader(bytes);
  auto decoded = Codec::decode(reader);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  ASSERT_EQ(decoded->index(), 0u);
  EXPECT_EQ(std::get<Point>(*decoded).y, 9u);
  // Decoding takes only the union's own bytes and leaves the trailing 0xAA.
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(TaggedUnion, AlternativesWithoutABinaryFormAndUnknownIndices) {
  std::vector<uint8_t> out;
  codec::Writer writer(out);
  auto refused = Codec::encode(Shape(Local{}), writer, "Shape");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "the enum variant Shape::Local cannot be serialized");
  EXPECT_TRUE(out.empty());

  // Index 2 is past the encodable range 0..1; {0,0,0,0,1} has Point's index but only one byte of
  // x; {0,0} is short of the index itself.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {{2, 0, 0, 0}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {{0, 0, 0, 0, 1}, "io error: unexpected end of file"},
      {{0, 0}, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    codec::Reader reader(c.bytes);
    auto decoded = Codec::decode(reader);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), c.error);
  }
  // NAMES still covers Local, at its variant index 2.
  EXPECT_EQ(Codec::NAMES[2], "Local");
}
