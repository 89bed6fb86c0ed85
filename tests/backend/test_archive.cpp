// The report archive end to end: written through the sink, checked against the zstd and tar
// commands, unpacked again; tampered and hostile archives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/encryption.h"
#include "vornet_crypt/tar_writer.h"
#include "vornet_crypt/unpack.h"
#include "vornet_crypt/zstd_stream.h"

using namespace vornet_crypt;
using backend_test::read_file;
using backend_test::TempDir;
using backend_test::tree;
using backend_test::write_file;
namespace fs = std::filesystem;

namespace {

struct OpenFile {
  File file;
  explicit OpenFile(const fs::path& path, int flags = O_RDWR | O_CREAT | O_TRUNC)
      : file(File::own(::open(path.c_str(), flags | O_CLOEXEC, 0600))) {}
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

uint64_t now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Encrypts a hand-made tar stream into a complete version-1 archive at `path`.
void write_archive_of_tar(const fs::path& path, const std::string& key, const std::string& tar_stream) {
  auto compressor = ZstdCompressor::create(3, 0);
  ASSERT_TRUE(compressor);
  ASSERT_TRUE((*compressor)->write_all(as_bytes(tar_stream)));
  auto compressed = (*compressor)->finish();
  ASSERT_TRUE(compressed);
  OpenFile out(path);
  ASSERT_TRUE(out.file.write_all(as_bytes("QRV1")));
  ASSERT_TRUE(encryption::encrypt_v1(key, *compressed, out.file));
}

// A tar header made by hand, so names the writer refuses can be tested.
std::string raw_entry(const std::string& name, const std::string& contents, char typeflag = '0',
                      const std::string& linkname = "") {
  tar::Header h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(reinterpret_cast<char*>(h.data()) + 124, 12, "%011llo", static_cast<unsigned long long>(contents.size()));
  std::snprintf(reinterpret_cast<char*>(h.data()) + 136, 12, "%011o", 1'650'000'000u);
  h[156] = static_cast<uint8_t>(typeflag);
  std::memcpy(h.data() + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
  std::memcpy(h.data() + 257, "ustar  ", 8);
  std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%07o", tar::header_checksum(h));
  std::string entry(h.begin(), h.end());
  entry += contents;
  entry += std::string((512 - contents.size() % 512) % 512, '\0');
  return entry;
}

std::string end_blocks() { return std::string(1024, '\0'); }

}  // namespace

TEST(ReportArchive, RoundTripKeepsBytesDirectoriesAndTheMomentEachFileWasAdded) {
  TempDir tmp;
  std::string key = encryption::generate_combo_key();
  struct File_ {
    std::string path;
    std::string contents;
    uint64_t before = 0, after = 0;
  };
  std::vector<File_> files = {
      {"report.json", R"({"id":"job","report_json_file_format_version":1})"},
      {"index.html", std::string(200'000, 'h')},
      {"peak-memory.svg", "<svg>" + std::string(5000, 'm') + "</svg>"},
      {"performance/timeline_axis.svg", "<svg/>"},
      {"performance/thread-1.svg", random_bytes(3'000'000, 1)},  // many chunks, poorly compressible
      {"performance/nativethreads-2.json", "[]"},
      {"empty.prof", ""},
      {"a/b/c/deep.txt", "deep"},
  };
  {
    OpenFile archive(tmp.path / "report.qrv");
    auto sink = ArchiverV1::new_(archive.file, key);
    ASSERT_TRUE(sink);
    for (auto& f : files) {
      f.before = now_secs();
      auto added = (*sink)->add_file(f.path, f.contents);
      ASSERT_TRUE(added) << f.path << ": " << added.error().display();
      f.after = now_secs();
    }
    EXPECT_EQ(fs::file_size(tmp.path / "report.qrv"), 0u) << "nothing reaches the destination before finish";
    auto finished = (*sink)->finish();
    ASSERT_TRUE(finished) << finished.error().display();
  }

  OpenFile archive(tmp.path / "report.qrv", O_RDONLY);
  mode_t mask = ::umask(0);
  ::umask(mask);
  auto unpacked = unpack(key, archive.file, tmp.path / "out");
  ASSERT_TRUE(unpacked) << unpacked.error().display();

  EXPECT_TRUE(fs::is_directory(tmp.path / "out" / "performance"));
  for (const auto& f : files) {
    fs::path p = tmp.path / "out" / f.path;
    ASSERT_TRUE(fs::is_regular_file(p)) << f.path;
    struct stat st;  // before the read below touches the access time
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(read_file(p), f.contents) << f.path;
    EXPECT_GE(static_cast<uint64_t>(st.st_mtime), f.before) << f.path;
    EXPECT_LE(static_cast<uint64_t>(st.st_mtime), f.after) << f.path;
    EXPECT_EQ(st.st_atime, st.st_mtime) << f.path;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "no permission bits come from the archive";
  }
  EXPECT_EQ(tree(tmp.path / "out").size(), files.size() + 4) << "plus performance/, a/, a/b/, a/b/c/";
}

TEST(ReportArchive, PlaintextIsOneZstdFrameOfATarStreamThatTheStandardToolsRead) {
  if (!backend_test::have_command("zstd") || !backend_test::have_command("tar"))
    GTEST_SKIP() << "needs the zstd and tar commands";
  TempDir tmp;
  std::string key = encryption::generate_combo_key();
  {
    OpenFile archive(tmp.path / "report.qrv");
    auto sink = ArchiverV1::new_(archive.file, key);
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)->add_file("report.json", "{\"id\":\"x\"}"));
    ASSERT_TRUE((*sink)->add_file("performance/thread-1.svg", std::string(600, 's')));
    ASSERT_TRUE((*sink)->add_file(std::string(100, 'L'), "long name"));
    ASSERT_TRUE((*sink)->finish());
  }
  OpenFile archive(tmp.path / "report.qrv", O_RDONLY);
  char magic[4];
  ASSERT_EQ(::read(archive.file.fd(), magic, 4), 4);
  EXPECT_EQ(std::string(magic, 4), "QRV1");
  auto plaintext = encryption::decrypt_v1(key, archive.file);
  ASSERT_TRUE(plaintext) << plaintext.error().display();
  ASSERT_GE(plaintext->size(), 5u);
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->begin() + 4), "\x28\xb5\x2f\xfd") << "zstd frame magic";
  EXPECT_EQ((*plaintext)[4] & 0x04, 0) << "no content checksum";
  write_file(tmp.path / "plain.tar.zst", std::string(plaintext->begin(), plaintext->end()));

  std::string dir = tmp.path.string();
  auto [zrc, zout] = backend_test::run("zstd -q -d -c '" + dir + "/plain.tar.zst' > '" + dir + "/plain.tar' && echo ok");
  ASSERT_EQ(zrc, 0);
  EXPECT_EQ(zout, "ok\n");
  auto [trc, listing] = backend_test::run("tar -tf '" + dir + "/plain.tar'");
  ASSERT_EQ(trc, 0);
  EXPECT_EQ(listing, "report.json\nperformance/thread-1.svg\n" + std::string(100, 'L') + "\n");
  auto [xrc, contents] = backend_test::run("tar -xOf '" + dir + "/plain.tar' performance/thread-1.svg");
  ASSERT_EQ(xrc, 0);
  EXPECT_EQ(contents, std::string(600, 's'));
  std::string tar_bytes = read_file(tmp.path / "plain.tar");
  ASSERT_GE(tar_bytes.size(), 1024u);
  EXPECT_EQ(tar_bytes.substr(tar_bytes.size() - 1024), end_blocks());
}

// The length of the tar stream of these files: a header and the padded contents each, then the
// two closing blocks.
size_t tar_length(const std::vector<std::pair<std::string, std::string>>& files) {
  size_t n = 1024;
  for (const auto& [path, contents] : files) n += 512 + (contents.size() + 511) / 512 * 512;
  return n;
}

// `n` bytes of a random block of a prime length repeated: level 19 gets through it quickly, and
// no two pieces of the compressor's feeding size at different places are alike.
std::string repeated_random(size_t n, unsigned seed) {
  const std::string block = random_bytes(100'003, seed);
  std::string s;
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

TEST(ReportArchive, ASmallReportIsOneFrameRecordingItsSizeAndALargeOneIsOneStreamedFrame) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files small = {
      {"report.json", R"({"id":"job","report_json_file_format_version":1})"},
      {"index.html", "<html>" + repeated_random(420'000, 1) + "</html>"},
      {"performance/thread-1.svg", "<svg>" + std::string(9000, 't') + "</svg>"},
  };
  Files large = small;
  large.emplace_back("performance/thread-2.svg", repeated_random(ARCHIVE_GATHER_LIMIT, 2));
  struct Case {
    const char* name;
    const Files& files;
    bool size_recorded;
  } cases[] = {
      {"a report below the limit", small, true},
      {"a report past the limit", large, false},
  };
  // The archive that is uploaded and the one only unpacked here: the same format, read alike.
  for (const int level : {ARCHIVE_COMPRESSION_LEVEL, ARCHIVE_LOCAL_COMPRESSION_LEVEL}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + ", level " + std::to_string(level));
      TempDir tmp;
      const std::string key = encryption::generate_combo_key();
      BufferFile archive;
      {
        auto sink = ArchiverV1::new_(archive, key, level);
        ASSERT_TRUE(sink);
        EXPECT_EQ((*sink)->level(), level);
        for (const auto& [path, contents] : tc.files) ASSERT_TRUE((*sink)->add_file(path, contents));
        auto finished = (*sink)->finish();
        ASSERT_TRUE(finished) << finished.error().display();
      }

      ASSERT_TRUE(archive.seek(4));
      auto plaintext = encryption::decrypt_v1(key, archive);
      ASSERT_TRUE(plaintext);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(plaintext->data(), plaintext->size()), plaintext->size())
          << "exactly one frame";
      EXPECT_EQ((*plaintext)[4] & 0x04, 0) << "no content checksum";
      const unsigned long long content = ZSTD_getFrameContentSize(plaintext->data(), plaintext->size());
      if (tc.size_recorded) {
        EXPECT_EQ(content, tar_length(tc.files));
        // Compressed in one go at that level, with no other parameter: zstd's own one-call
        // compression of the same tar stream gives the same frame.
        Bytes tar(content);
        ASSERT_EQ(ZSTD_decompress(tar.data(), tar.size(), plaintext->data(), plaintext->size()), content);
        Bytes expected_frame(ZSTD_compressBound(tar.size()));
        const size_t n = ZSTD_compress(expected_frame.data(), expected_frame.size(), tar.data(), tar.size(), level);
        ASSERT_FALSE(ZSTD_isError(n));
        expected_frame.resize(n);
        EXPECT_TRUE(*plaintext == expected_frame) << "the frame of level " << level;
      } else {
        EXPECT_GT(tar_length(tc.files), ARCHIVE_GATHER_LIMIT);
        EXPECT_EQ(content, ZSTD_CONTENTSIZE_UNKNOWN);
      }

      ASSERT_TRUE(archive.seek(0));
      auto unpacked = unpack(key, archive, tmp.path / "out");
      ASSERT_TRUE(unpacked) << unpacked.error().display();
      std::map<std::string, std::string> expected = {{"performance", "dir"}};
      for (const auto& [path, contents] : tc.files) expected[path] = contents;
      EXPECT_TRUE(tree(tmp.path / "out") == expected);
    }
  }
}

TEST(ZstdCompressor, InputUpToTheLimitIsCompressedWithItsSizeAndPastItStreamedAlwaysAsOneFrame) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> writes;
    bool size_recorded;
  } cases[] = {
      {"nothing written", 1000, {}, true},
      {"the limit in one write", 1000, {1000}, true},
      {"the limit in several writes", 1000, {600, 0, 400}, true},
      {"one byte past the limit", 1000, {600, 401, 30}, false},
      {"a first write past the limit", 1000, {1001}, false},
      {"kept bytes fed in several pieces", 300'000, {299'999, 2, 50'000}, false},
      {"no limit", 0, {10, 20}, false},
  };
  for (const auto& tc : cases) {
    size_t total = 0;
    for (size_t n : tc.writes) total += n;
    const std::string input = random_bytes(total, 7);
    auto compressor = ZstdCompressor::create(3, 0, tc.limit);
    ASSERT_TRUE(compressor) << tc.name;
    size_t at = 0;
    for (size_t n : tc.writes) {
      ASSERT_TRUE((*compressor)->write_all(as_bytes(std::string_view(input).substr(at, n)))) << tc.name;
      at += n;
    }
    auto frame = (*compressor)->finish();
    ASSERT_TRUE(frame) << tc.name;
    EXPECT_FALSE((*compressor)->write_all(as_bytes("late"))) << tc.name;
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size()) << tc.name;
    EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()),
              tc.size_recorded ? total : ZSTD_CONTENTSIZE_UNKNOWN)
        << tc.name;

    auto decompressor = ZstdDecompressor::create(*frame);
    ASSERT_TRUE(decompressor) << tc.name;
    std::string output(total + 1, '\0');
    auto got = read_up_to(**decompressor, std::span(reinterpret_cast<uint8_t*>(output.data()), output.size()));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().display();
    output.resize(*got);
    EXPECT_TRUE(output == input) << tc.name;
  }
}

TEST(ZstdDecompressor, AFrameAskingForMoreThan128MiBOfWindowIsRefusedWhateverItsForm) {
  const Bytes magic = {0x28, 0xb5, 0x2f, 0xfd};
  const Bytes empty_last_block = {0x01, 0x00, 0x00};
  auto frame = [&](Bytes header) {
    Bytes f = magic;
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), empty_last_block.begin(), empty_last_block.end());
    return f;
  };
  const std::string too_large = "zstd: Frame requires too much memory for decoding";
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;  // empty: decodes to nothing
  } cases[] = {
      // Window descriptor: exponent in the high five bits, the window is 2^(10 + exponent).
      {"a window of 128 MiB", frame({0x00, 17 << 3}), ""},
      {"a window of 256 MiB", frame({0x00, 18 << 3}), too_large},
      // Single segment: the content size, here in four bytes, is the window.
      {"a single segment of 128 MiB and a byte", frame({0xa0, 0x01, 0x00, 0x00, 0x08}), too_large},
      {"a single segment of 4 GiB", frame({0xa0, 0xff, 0xff, 0xff, 0xff}), too_large},
  };
  for (const auto& tc : cases) {
    auto decompressor = ZstdDecompressor::create(tc.frame);
    ASSERT_TRUE(decompressor) << tc.name;
    std::array<uint8_t, 64> buffer;
    auto got = (*decompressor)->read(buffer);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().display();
      EXPECT_EQ(*got, 0u) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().display(), tc.error) << tc.name;
    }
  }
}

TEST(ReportArchive, ASinkDroppedOrFailingWritesNothingAndStaysUsableAfterARefusedPath) {
  BufferFile destination;
  {
    auto sink = ArchiverV1::new_(destination, encryption::generate_combo_key());
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)->add_file("report.json", "{}"));
    auto refused = (*sink)->add_file("../outside", "x");
    EXPECT_FALSE(refused);
    EXPECT_TRUE((*sink)->add_file("index.html", "<html/>"));
  }
  EXPECT_TRUE(destination.bytes().empty());

  // A key that can't be decoded fails in finish, after the magic and before any chunk; a second
  // finish is refused.
  BufferFile other;
  auto sink = ArchiverV1::new_(other, "too-short");
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->add_file("report.json", "{}"));
  auto finished = (*sink)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(), "Invalid base64: unexpected character at offset 3");
  EXPECT_EQ(std::string(other.bytes().begin(), other.bytes().end()), "QRV1");
  EXPECT_FALSE((*sink)->finish());
  EXPECT_FALSE((*sink)->add_file("late", "x"));
}

TEST(ReportArchive, TamperedArchivesFailWithTheirTextAndWriteNothing) {
  TempDir tmp;
  std::string key = encryption::generate_combo_key();
  BufferFile good;
  {
    auto sink = ArchiverV1::new_(good, key);
    ASSERT_TRUE(sink);
    // Poorly compressible, so the chunk area holds several chunks.
    ASSERT_TRUE((*sink)->add_file("report.json", random_bytes(5000, 9)));
    ASSERT_TRUE((*sink)->finish());
  }
  const Bytes& g = good.bytes();
  ASSERT_GT(g.size(), 4 + 3 * encryption::CHUNK_SIZE);
  auto changed = [&](auto change) {
    Bytes b = g;
    change(b);
    return b;
  };
  Bytes plain_tar;
  {
    std::string t = raw_entry("report.json", "{}") + end_blocks();
    plain_tar.assign(t.begin(), t.end());
  }
  Bytes plain_zstd = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x00, 0x01, 0x00, 0x00};
  const size_t c = encryption::CHUNK_SIZE;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string key;
    std::string error;
  } cases[] = {
      {"one byte cut off", changed([](Bytes& b) { b.pop_back(); }), key, "decryption failure, last chunk"},
      {"bytes appended", changed([](Bytes& b) { b.insert(b.end(), {1, 2, 3}); }), key,
       "decryption failure, last chunk"},
      {"two non-final chunks swapped",
       changed([&](Bytes& b) { std::swap_ranges(b.begin() + 4, b.begin() + 4 + c, b.begin() + 4 + c); }), key,
       "decryption failure"},
      {"one bit flipped", changed([&](Bytes& b) { b[4 + c + 100] ^= 0x08; }), key, "decryption failure"},
      {"the wrong key", g, encryption::generate_combo_key(), "decryption failure"},
      {"empty chunk area", Bytes{'Q', 'R', 'V', '1'}, key, "decryption failure, last chunk"},
      {"a plain tar file", plain_tar, key, UNRECOGNIZABLE_ARCHIVE},
      {"a plain zstd file", plain_zstd, key, UNRECOGNIZABLE_ARCHIVE},
      {"a magic in lower case", changed([](Bytes& b) { b[0] = 'q'; }), key, UNRECOGNIZABLE_ARCHIVE},
      {"shorter than the magic", Bytes{'Q', 'R'}, key, "unexpected end of file"},
  };
  for (const auto& tc : cases) {
    TempDir sandbox;
    write_file(sandbox.path / "archive", std::string(tc.bytes.begin(), tc.bytes.end()));
    auto before = tree(sandbox.path);
    OpenFile archive(sandbox.path / "archive", O_RDONLY);
    auto unpacked = unpack(tc.key, archive.file, sandbox.path / "out");
    ASSERT_FALSE(unpacked) << tc.name;
    EXPECT_EQ(unpacked.error().display(), tc.error) << tc.name;
    EXPECT_EQ(tree(sandbox.path), before) << tc.name << ": nothing is written";
  }
}

TEST(ReportArchive, HostileEntriesStayInsideTheDirectory) {
  struct Case {
    const char* name;
    std::string tar;
    std::string error;                         // empty: unpacking succeeds
    std::map<std::string, std::string> wrote;  // what appears below out/ (besides the prepared links)
  } cases[] = {
      {"parent components are skipped", raw_entry("../x", "evil") + raw_entry("a/../../y", "evil") +
                                            raw_entry("ok.txt", "fine") + end_blocks(),
       "", {{"ok.txt", "fine"}}},
      {"absolute paths land inside", raw_entry("/abs/file", "in") + raw_entry("./dot/./f", "d") + end_blocks(), "",
       {{"abs", "dir"}, {"abs/file", "in"}, {"dot", "dir"}, {"dot/f", "d"}}},
      {"a parent through a link that leads out", raw_entry("escape/pwned", "evil") + end_blocks(),
       "refusing to unpack escape/pwned: its directory lies outside", {}},
      {"a parent through an absolute link", raw_entry("absolute/pwned", "evil") + end_blocks(),
       "refusing to unpack absolute/pwned: its directory lies outside", {}},
      {"a parent through a chain of links that climbs out", raw_entry("climb/pwned", "evil") + end_blocks(),
       "refusing to unpack climb/pwned: its directory lies outside", {}},
      {"a link that stays inside is followed", raw_entry("inside/kept", "good") + end_blocks(), "",
       {{"sub/kept", "good"}}},
      {"an entry named like a link replaces the link, not its target",
       raw_entry("victim", "replaced") + end_blocks(), "", {{"victim", "replaced"}}},
      {"link entries are refused", raw_entry("newlink", "", '2', "../outside") + end_blocks(),
       "unsupported entry type '2' for newlink in the report archive", {}},
      {"hard link entries are refused", raw_entry("hard", "", '1', "../outside/secret") + end_blocks(),
       "unsupported entry type '1' for hard in the report archive", {}},
  };
  for (Resolution resolution : {Resolution::OpenAt2, Resolution::Walk}) {
    for (const auto& tc : cases) {
      std::string label = std::string(tc.name) + (resolution == Resolution::Walk ? " (walk)" : " (openat2)");
      TempDir sandbox;
      fs::path out = sandbox.path / "out";
      fs::create_directories(out / "sub");
      fs::create_directories(sandbox.path / "outside");
      write_file(sandbox.path / "outside" / "secret", "secret");
      fs::create_directory_symlink("../outside", out / "escape");
      fs::create_directory_symlink(sandbox.path / "out" / "sub", out / "absolute");
      fs::create_directory_symlink("sub/..", out / "climb0");
      fs::create_directory_symlink("climb0/..", out / "climb");
      fs::create_directory_symlink("sub", out / "inside");
      fs::create_symlink("../outside/secret", out / "victim");
      auto prepared = tree(sandbox.path);

      BufferFile stream(Bytes(tc.tar.begin(), tc.tar.end()));
      auto unpacked = unpack_tar(stream, out, resolution);
      if (tc.error.empty()) {
        EXPECT_TRUE(unpacked) << label << ": " << unpacked.error().display();
      } else {
        ASSERT_FALSE(unpacked) << label;
        EXPECT_EQ(unpacked.error().display().substr(0, tc.error.size()), tc.error) << label;
      }
      auto after = tree(sandbox.path);
      EXPECT_EQ(read_file(sandbox.path / "outside" / "secret"), "secret") << label;
      std::map<std::string, std::string> added;
      for (const auto& [path, what] : after) {
        auto was = prepared.find(path);
        if (was == prepared.end() || was->second != what) added[path] = what;
      }
      for (const auto& [path, what] : prepared)
        if (!after.contains(path) && path != "out/victim") added["removed " + path] = what;
      std::map<std::string, std::string> expected;
      for (const auto& [path, what] : tc.wrote) expected["out/" + path] = what;
      EXPECT_EQ(added, expected) << label;
    }
  }
}

TEST(ReportArchive, UnpackingReplacesFilesOfTheSameNameAndLeavesTheRest) {
  TempDir tmp;
  std::string key = encryption::generate_combo_key();
  {
    OpenFile archive(tmp.path / "a.qrv");
    auto sink = ArchiverV1::new_(archive.file, key);
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)->add_file("index.html", "new"));
    ASSERT_TRUE((*sink)->finish());
  }
  fs::create_directories(tmp.path / "out");
  write_file(tmp.path / "out" / "index.html", "old, and longer than the new one");
  ::chmod((tmp.path / "out" / "index.html").c_str(), 0400);
  write_file(tmp.path / "out" / "notes.txt", "mine");
  OpenFile archive(tmp.path / "a.qrv", O_RDONLY);
  auto unpacked = unpack(key, archive.file, tmp.path / "out");
  ASSERT_TRUE(unpacked) << unpacked.error().display();
  EXPECT_EQ(read_file(tmp.path / "out" / "index.html"), "new");
  EXPECT_EQ(read_file(tmp.path / "out" / "notes.txt"), "mine");
}

TEST(ReportArchive, AHostileArchiveThroughTheWholeReader) {
  TempDir tmp;
  std::string key = encryption::generate_combo_key();
  write_archive_of_tar(tmp.path / "a.qrv",
                       key, raw_entry("../../escaped", "x") + raw_entry("link/pwned", "x") + end_blocks());
  fs::create_directories(tmp.path / "sandbox" / "out");
  fs::create_directories(tmp.path / "outside");
  fs::create_directory_symlink(tmp.path / "outside", tmp.path / "sandbox" / "out" / "link");
  OpenFile archive(tmp.path / "a.qrv", O_RDONLY);
  auto unpacked = unpack(key, archive.file, tmp.path / "sandbox" / "out");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().display(), "refusing to unpack link/pwned: its directory lies outside " +
                                            (tmp.path / "sandbox" / "out").string());
  EXPECT_TRUE(fs::is_empty(tmp.path / "outside"));
  EXPECT_FALSE(fs::exists(tmp.path / "escaped"));
}
