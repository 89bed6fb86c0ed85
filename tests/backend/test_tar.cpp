// The tar stream of the report archive: header bytes field by field, path rules, numeric
// forms, and the reader against the writer and against hand-made headers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "backend_test_support.h"
#include "vornet_crypt/tar_reader.h"
#include "vornet_crypt/tar_writer.h"

using namespace vornet_crypt;
using namespace vornet_crypt::tar;

namespace {

// Copies raw header bytes, NULs included, so each expectation compares a whole fixed-width field
// and catches stray bytes past the text.
std::string field(const Header& h, size_t offset, size_t length) {
  return std::string(reinterpret_cast<const char*>(h.data()) + offset, length);
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// The checksum computed independently: every byte, the chksum field as spaces.
unsigned sum_with_blank_chksum(const uint8_t* block) {
  unsigned sum = 0;
  // The tar checksum counts the eight-byte chksum field at offsets 148 to 155 as spaces (32 each),
  // whatever it holds. Because of this, the sum can be taken before or after that field is filled
  // in.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : block[i];
  return sum;
}

std::string octal(uint64_t v, int digits) {
  char buf[32];
  // Pads the octal form with zeros to `digits` places, so octal(600, 11) gives "00000001130". A
  // larger value would print more digits and fail to match a fixed-width field.
  std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Writes each file with the same mtime, then finishes the stream. Failures are only EXPECTed, so a
// test still gets the bytes that were written and can report its own mismatch.
std::string stream_of(std::initializer_list<std::pair<std::string, std::string>> files, uint64_t mtime) {
  BufferFile out;
  TarWriter writer(out);
  for (const auto& [path, contents] : files) {
    auto added = writer.append_file(path, mtime, as_bytes(contents));
    EXPECT_TRUE(added) << path << ": " << added.error().display();
  }
  EXPECT_TRUE(writer.finish());
  return std::string(out.bytes().begin(), out.bytes().end());
}

}  // namespace

TEST(TarHeader, EveryFieldOfARegularFileHeader) {
  struct Case {
    std::string path;
    uint64_t size;
    std::string name_field;
  } cases[] = {
      {"report.json", 1, "report.json" + zeros(89)},
      {std::string(100, 'p'), 100, std::string(100, 'p')},  // fills the field, no NUL
      {"performance/thread-1.svg", 600, "performance/thread-1.svg" + zeros(76)},
  };
  const uint64_t mtime = 1'700'000'000;
  for (const auto& c : cases) {
    auto header = make_header(c.path, c.size, mtime);
    ASSERT_TRUE(header) << c.path;
    const Header& h = *header;
    EXPECT_EQ(field(h, 0, 100), c.name_field);
    // Offsets 100 to 123 hold mode, uid and gid, eight bytes each.
    EXPECT_EQ(field(h, 100, 24), zeros(24)) << "mode, uid and gid are zero bytes";
    // The size takes 11 octal digits and a NUL.
    EXPECT_EQ(field(h, 124, 12), octal(c.size, 11) + zeros(1));
    EXPECT_EQ(field(h, 136, 12), "14524770400" + zeros(1));
    // The stored checksum takes 7 octal digits and a NUL, so it must match the sum recomputed over
    // the finished header.
    EXPECT_EQ(field(h, 148, 8), octal(sum_with_blank_chksum(h.data()), 7) + zeros(1));
    EXPECT_EQ(h[156], 0) << "typeflag";
    EXPECT_EQ(field(h, 157, 100), zeros(100)) << "linkname";
    // This is the GNU-style "ustar", two spaces and NUL, not the POSIX "ustar\0" "00" that the
    // reader test at the end builds by hand.
    EXPECT_EQ(field(h, 257, 8), std::string("ustar  \0", 8)) << "magic and version";
    // Everything after the magic stays zero, including the prefix field at 345. Long paths are
    // therefore never split into prefix and name.
    EXPECT_EQ(field(h, 265, 247), zeros(247));
  }
  // Worked example: 600 = 1*512 + 1*64 + 3*8, which is octal 1130, zero-padded to 11 digits.
  EXPECT_EQ(field(*make_header("a", 600, 0), 124, 12), std::string("00000001130\0", 12));
}

TEST(TarStream, EntriesArePaddedToBlocksAndEndWithTwoZeroBlocks) {
  const uint64_t mtime = 1'600'000'000;
  struct Case {
    std::string contents;
    size_t padding;
  } cases[] = {{"x", 511}, {std::string(512, 'y'), 0}, {std::string(600, 'z'), 424}, {"", 0}};
  for (const auto& c : cases) {
    std::string stream = stream_of({{"f", c.contents}}, mtime);
    // The stream is one header, the contents, the padding, then two zero blocks of 512 bytes.
    ASSERT_EQ(stream.size(), 512 + c.contents.size() + c.padding + 1024) << c.contents.size();
    EXPECT_EQ(stream.substr(0, 512), field(*make_header("f", c.contents.size(), mtime), 0, 512));
    EXPECT_EQ(stream.substr(512, c.contents.size()), c.contents);
    EXPECT_EQ(stream.substr(512 + c.contents.size()), zeros(c.padding + 1024));
  }
}

// Paths are normalised before they are stored: "." components, repeated slashes and a trailing
// slash are dropped. A path is refused if it is empty, absolute, climbs with "..", holds a NUL, or
// is longer than 100 bytes once normalised.
TEST(TarHeader, PathRules) {
  std::string hundred(100, 'n');
  struct Case {
    std::string path;
    std::string stored;  // empty: refused
  } cases[] = {
      {"report.json", "report.json"},
      {"./performance/./timeline_axis.svg", "performance/timeline_axis.svg"},
      {"performance//thread-2.svg", "performance/thread-2.svg"},
      {"dir/", "dir"},
      {"./" + hundred, hundred},  // measured once written
      {hundred, hundred},
      {hundred + "x", ""},
      {"", ""},
      {".", ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto header = make_header(c.path, 0, 0);
    if (c.stored.empty()) {
      EXPECT_FALSE(header) << c.path;
    } else {
      ASSERT_TRUE(header) << c.path << ": " << header.error().display();
      EXPECT_EQ(field(*header, 0, 100), c.stored + zeros(100 - c.stored.size()));
    }
  }
}

// A refused path writes no bytes. A later append still works.
TEST(TarStream, ARefusedPathAppendsNothingAndTheWriterGoesOn) {
  BufferFile out;
  TarWriter writer(out);
  EXPECT_FALSE(writer.append_file("../escape", 0, as_bytes("bad")));
  EXPECT_TRUE(out.bytes().empty());
  ASSERT_TRUE(writer.append_file("ok", 0, as_bytes("fine")));
  // 512 header bytes plus "fine" and 508 bytes of padding give 1024. No end blocks follow, because
  // finish was not called.
  EXPECT_EQ(out.bytes().size(), 1024u);
}

TEST(TarHeader, LargeValuesTakeTheBase256Form) {
  // Eleven octal digits reach at most 8^11 - 1, which is "77777777777". From 2^33 on, the field
  // switches to base-256.
  const uint64_t limit = uint64_t{1} << 33;  // 8^11
  auto below = make_header("f", 0, limit - 1);
  EXPECT_EQ(field(*below, 136, 12), std::string("77777777777\0", 12));
  auto at = make_header("f", limit, limit + 5);
  // In base-256, the lead byte 0x80 marks the form and the value follows big-endian in the
  // remaining eleven bytes. 2^33 is 0x200000000, so its five low bytes come after six zeros. mtime
  // 2^33 + 5 differs only in the last byte.
  std::string expected_size = "\x80" + zeros(6) + std::string("\x02\x00\x00\x00\x00", 5);
  std::string expected_mtime = "\x80" + zeros(6) + std::string("\x02\x00\x00\x00\x05", 5);
  EXPECT_EQ(field(*at, 124, 12), expected_size);
  EXPECT_EQ(field(*at, 136, 12), expected_mtime);
  EXPECT_EQ(field(*at, 148, 8), octal(sum_with_blank_chksum(at->data()), 7) + zeros(1));
}

// Milliseconds are truncated to whole seconds. Negative values and NaN become 0. Infinity and
// values beyond the uint64 range saturate to its maximum.
TEST(TarHeader, MtimeFromMilliseconds) {
  struct Case {
    double millis;
    uint64_t seconds;
  } cases[] = {
      {1'700'000'000'999.0, 1'700'000'000},
      {999.0, 0},
      {-5000.0, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
      {1e30, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(mtime_from_millis(c.millis), c.seconds) << c.millis;
}

// The 70000-byte entry spans many blocks, and it is never read. The next call to next() must skip
// its contents and padding to land on the "e" header.
TEST(TarReader, ReadsBackWhatTheWriterWrote) {
  std::string stream = stream_of({{"report.json", "{}"}, {"performance/a.svg", std::string(70000, 'a')}, {"e", ""}},
                                 1'234'567'890);
  BufferFile in(Bytes(stream.begin(), stream.end()));
  TarReader reader(in);
  struct Want {
    std::string path;
    size_t size;
  } wants[] = {{"report.json", 2}, {"performance/a.svg", 70000}, {"e", 0}};
  for (const auto& w : wants) {
    auto entry = reader.next();
    ASSERT_TRUE(entry && entry->has_value()) << w.path;
    EXPECT_EQ((*entry)->path, w.path);
    EXPECT_EQ((*entry)->size, w.size);
    EXPECT_EQ((*entry)->mtime, 1'234'567'890u);
    EXPECT_EQ((*entry)->type, EntryType::File);
    if (w.path == "report.json") {  // the others are skipped unread
      std::string got;
      ASSERT_TRUE(reader.read_contents([&](ByteView piece) -> kestrovin::Result<void> {
        got.append(piece.begin(), piece.end());
        return {};
      }));
      EXPECT_EQ(got, "{}");
    }
  }
  // After the last entry, the two zero blocks yield an empty optional, not an error.
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(TarReader, RefusesDamagedHeadersAndTruncatedStreams) {
  // The good stream is 512 bytes of header, 700 of contents, 324 of padding and 1024 of end
  // blocks, 2560 bytes in all. The cuts below fall inside the header (100), the contents (512 to
  // 1211), the padding (1212 to 1535), and exactly before the end blocks (1536).
  std::string good = stream_of({{"f", std::string(700, 'f')}}, 1);
  auto damaged = [&](auto change) {
    std::string s = good;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"name byte changed", damaged([](std::string& s) { s[0] = 'g'; }), "tar archive header has a wrong checksum"},
      {"checksum not octal", damaged([](std::string& s) { s[150] = '9'; }), "tar archive header has a wrong checksum"},
      {"cut inside the contents", good.substr(0, 900), "tar archive is truncated"},
      {"cut inside the padding", good.substr(0, 1300), "tar archive is truncated"},
      {"no end blocks", good.substr(0, 1536), "tar archive is truncated"},
      {"cut inside a header", good.substr(0, 100), "tar archive is truncated"},
  };
  for (const auto& c : cases) {
    BufferFile in(Bytes(c.stream.begin(), c.stream.end()));
    TarReader reader(in);
    kestrovin::Result<std::optional<Entry>> entry;
    // Reads entries until an error or the end of the archive. Every damaged case must end in an
    // error, not in a clean end.
    do entry = reader.next();
    while (entry && entry->has_value());
    ASSERT_FALSE(entry) << c.name;
    EXPECT_EQ(entry.error().display(), c.error) << c.name;
  }
}

// Builds a POSIX ustar header by hand. The reader must join the prefix at 345 with the name, read
// the base-256 size, and accept a checksum stored as six digits, a NUL and a space.
TEST(TarReader, PosixPrefixFieldAndBase256Size) {
  Header h{};
  std::memcpy(h.data(), "file.txt", 8);
  std::memcpy(h.data() + 345, "deep/dir", 8);
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  h[124] = 0x80;
  h[135] = 3;  // size 3 in base-256
  std::memcpy(h.data() + 136, "00000000001", 11);
  h[156] = '0';
  // The sum is taken before the chksum field is written. This is valid only because the helper
  // counts that field as spaces.
  std::string sum = octal(sum_with_blank_chksum(h.data()), 6);
  std::memcpy(h.data() + 148, sum.data(), 6);
  h[154] = 0;
  h[155] = ' ';  // the traditional "digits, NUL, space" form
  std::string stream(h.begin(), h.end());
  // The three content bytes are padded to one block, followed by the two end blocks.
  stream += "abc" + zeros(509) + zeros(1024);
  BufferFile in(Bytes(stream.begin(), stream.end()));
  TarReader reader(in);
  auto entry = reader.next();
  ASSERT_TRUE(entry && entry->has_value()) << (entry ? "" : entry.error().display());
  EXPECT_EQ((*entry)->path, "deep/dir/file.txt");
  EXPECT_EQ((*entry)->size, 3u);
  EXPECT_EQ((*entry)->mtime, 1u);
}
