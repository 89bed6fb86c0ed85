// Cost of archiving a report: tar + zstd level 19 (the floor the format sets) against the whole
// sink (tar + zstd + encryption + file writes) and unpacking (decryption + decompression +
// tar reading + file writes). Budget: encryption and unpacking add at most 10 % to the
// level-19 compression time.
//
//   bench_archive [--mb N] [--runs N]     (defaults: a 50 MB report, 3 runs; medians printed)
//
// The report is SVG-like text from a fixed seed: flame-graph frames with titles, coordinates
// and colours, spread over files the way a real report is.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/encryption.h"
#include "vornet_crypt/tar_writer.h"
#include "vornet_crypt/unpack.h"
#include "vornet_crypt/zstd_stream.h"

namespace fs = std::filesystem;
using namespace vornet_crypt;

namespace {

// One generated report file: its path inside the archive and its contents.
struct ReportFile {
  std::string path;
  std::string contents;
};

// Produces at least `bytes` bytes of flame-graph-like SVG, identical for the same seed since
// mt19937 is fully specified by the standard; the output overshoots by at most one line plus the
// closing tag.
std::string svg_like(size_t bytes, unsigned seed) {
  std::mt19937 engine(seed);
  auto rng = [&] { return static_cast<unsigned>(engine()); };
  std::vector<std::string> names;
  const char* verbs[] = {"load", "parse", "process", "render", "compute", "merge", "fetch", "encode", "sort", "flush"};
  const char* nouns[] = {"batch", "frame", "record", "matrix", "chunk", "index", "table", "graph", "token", "row"};
  // 10 verbs, 10 nouns and 5 suffixes give 500 names, such as "load_batch" and "load_batch1".
  for (const char* v : verbs)
    for (const char* n : nouns)
      for (int k = 0; k < 5; ++k) names.push_back(std::string(v) + "_" + n + (k ? std::to_string(k) : ""));
  const char* files[] = {"app/main.py", "app/worker.py", "lib/numeric.py", "lib/io/reader.py", "site-packages/x/core.py"};
  std::string out = "<?xml version=\"1.0\" standalone=\"no\"?><svg version=\"1.1\" width=\"1200\">\n";
  char line[512];
  while (out.size() < bytes) {
    // Coordinates are drawn in ten-thousandths of a percent and printed as two parts; e.g. x =
    // 123456 prints as "12.3456%".
    const std::string& name = names[rng() % names.size()];
    unsigned samples = rng() % 100000, depth = rng() % 60, x = rng() % 1000000, w = rng() % 20000;
    int n = std::snprintf(line, sizeof line,
                          "<g><title>%s (%s:%u) (%u samples, %u.%02u%%)</title><rect x=\"%u.%04u%%\" y=\"%u\" "
                          "width=\"%u.%04u%%\" height=\"15\" fill=\"rgb(%u,%u,%u)\" fg:x=\"%u\" fg:w=\"%u\"/>"
                          "<text x=\"%u.%04u%%\" y=\"%u.50\">%.12s..</text></g>\n",
                          name.c_str(), files[rng() % 5], rng() % 900 + 1, samples, samples / 1000, samples % 100,
                          x / 10000, x % 10000, 1200 - depth * 16, w / 10000, w % 10000, 200 + rng() % 56,
                          rng() % 230, rng() % 55, x, w, x / 10000, x % 10000 + 25, 1200 - depth * 16 + 10,
                          name.c_str());
    out.append(line, static_cast<size_t>(n));
  }
  out += "</svg>\n";
  return out;
}

// Splits `total` the way a report is spread: 30 % for each memory graph, 20 % for performance, 2 %
// for each of ten thread graphs and 2 % for the index page, about 102 % in all; e.g. --mb 50 gives
// 15, 15, 10, ten of 1 and 1 MB.
std::vector<ReportFile> make_report(size_t total) {
  std::vector<ReportFile> files;
  files.push_back({"report.json", R"({"id":"bench","start_time_secs_since_epoch":1700000000.0})"});
  files.push_back({"peak-memory.svg", svg_like(total * 3 / 10, 1)});
  files.push_back({"peak-memory-reversed.svg", svg_like(total * 3 / 10, 2)});
  files.push_back({"performance.svg", svg_like(total / 5, 3)});
  for (int t = 1; t <= 10; ++t)
    files.push_back({"performance/thread-" + std::to_string(t) + ".svg", svg_like(total / 50, 10 + t)});
  files.push_back({"index.html", "<html>" + svg_like(total / 50, 99) + "</html>"});
  return files;
}

// Wall time of one call of `work`, on the steady clock so that changes to the system clock do not
// skew it.
double seconds_of(auto&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value after sorting; with an even count, the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Any failure prints the step and the error, then ends the program with status 1.
void check(const kestrovin::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  int runs = 3;
  // Options are read in pairs: an unknown option is ignored, and a last argument without a value
  // is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--mb") mb = std::stoul(argv[i + 1]);
    else if (opt == "--runs") runs = std::stoi(argv[i + 1]);
  }
  // A megabyte here is 10^6 bytes, matching the division by 1e6 in the output.
  auto report = make_report(mb * 1000 * 1000);
  size_t bytes = 0;
  for (const auto& f : report) bytes += f.contents.size();
  // One key serves every run, for both archiving and unpacking.
  std::string key = encryption::generate_combo_key();
  std::string templ = (fs::temp_directory_path() / "kestrovin-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the template is a mutable string.
  fs::path dir = mkdtemp(templ.data());

  std::vector<double> compress, archive, encrypt, unpack_all, decrypt;
  size_t compressed_size = 0;
  for (int run = 0; run < runs; ++run) {
    // The floor (the same tar stream through zstd level 19 into memory) and the whole sink into
    // a file, as a report is stored, in alternating order: both are dominated by the same
    // compression, so machine noise must not favour one.
    Bytes compressed;
    fs::path archive_path = dir / "report.qrv";
    // Uses the archive's own level and buffer capacity with no gather limit, so it streams from
    // the start; its frame is kept for the encryption timing below.
    auto floor = [&] {
      compress.push_back(seconds_of([&] {
        auto z = ZstdCompressor::create(ARCHIVE_COMPRESSION_LEVEL, ARCHIVE_BUFFER_CAPACITY);
        tar::TarWriter tar(**z);
        for (const auto& f : report) check(tar.append_file(f.path, 1700000000, as_bytes(f.contents)), "tar");
        check(tar.finish(), "tar");
        compressed = std::move(*(*z)->finish());
      }));
    };
    auto sink = [&] {
      archive.push_back(seconds_of([&] {
        // The archive is rewritten from an empty file each run, through a buffered writer, as a
        // stored report is.
        int fd = ::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        File file = File::own(fd);
        BufferedWriter destination(file);
        auto archiver = ArchiverV1::new_(destination, key);
        for (const auto& f : report) check((*archiver)->add_file(f.path, f.contents), "add_file");
        check((*archiver)->finish(), "finish");
      }));
    };
    if (run % 2 == 0) {
      floor();
      sink();
    } else {
      sink();
      floor();
    }
    compressed_size = compressed.size();
    // Encryption alone is timed on the floor's frame, written into memory and kept apart from file
    // writes.
    encrypt.push_back(seconds_of([&] {
      BufferFile out;
      check(encryption::encrypt_v1(key, compressed, out), "encrypt");
    }));

    decrypt.push_back(seconds_of([&] {
      int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
      File file = File::own(fd);
      // Skips the four magic bytes, as decrypt_v1 expects, so that only decryption is timed.
      check(file.seek(4), "seek");
      if (!encryption::decrypt_v1(key, file)) std::exit(1);
    }));
    // Each run unpacks into its own directory and removes it afterwards, so no run writes over
    // earlier files.
    fs::path out = dir / ("out-" + std::to_string(run));
    unpack_all.push_back(seconds_of([&] {
      int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
      File file = File::own(fd);
      // Times the whole path: magic check, decryption, decompression, tar reading and writing
      // every file.
      check(unpack(key, file, out), "unpack");
    }));
    fs::remove_all(out);
  }
  fs::remove_all(dir);

  // Setting BENCH_ARCHIVE_SAMPLES prints each run's floor and sink times, to show the noise behind
  // the medians.
  if (std::getenv("BENCH_ARCHIVE_SAMPLES"))
    for (size_t i = 0; i < compress.size(); ++i) std::printf("run %zu: floor %.3f s, sink %.3f s\n", i, compress[i], archive[i]);
  double c = median(compress), a = median(archive), e = median(encrypt), u = median(unpack_all),
         d = median(decrypt);
  double c_min = *std::min_element(compress.begin(), compress.end());
  double a_min = *std::min_element(archive.begin(), archive.end());
  std::printf("report: %.1f MB in %zu files, compressed to %.2f MB; %d runs, medians (minimums)\n", bytes / 1e6,
              report.size(), compressed_size / 1e6, runs);
  std::printf("  tar + zstd level 19 (floor)        %8.3f s (%.3f)\n", c, c_min);
  std::printf("  whole sink into a file             %8.3f s (%.3f)\n", a, a_min);
  std::printf("    of which encryption              %8.3f s\n", e);
  std::printf("  unpacking into a directory         %8.3f s\n", u);
  std::printf("    of which decryption              %8.3f s\n", d);
  // The budget compares encryption plus unpacking with the floor; e.g. e = 0.2 s and u = 0.8 s
  // against c = 20 s make 5 %.
  std::printf("  added work: encryption + unpacking %8.3f s = %.2f %% of the floor (budget 10 %%)\n", e + u,
              100.0 * (e + u) / c);
  // The fastest runs, as the least disturbed, estimate what the sink adds beyond compression; the
  // sign is kept because noise can make the difference negative.
  std::printf("  cross-check: sink - floor, minimums %7.3f s = %+.2f %% of the floor (noise of two level-19 runs)\n",
              a_min - c_min, 100.0 * (a_min - c_min) / c_min);
  return 0;
}
