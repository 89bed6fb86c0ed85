// The whole report of a large job, as the memory state thread writes it when the job finishes:
// a 60 s job with 20 Python threads (and two libraries' native threads) sampled every 47 ms and
// 5,000 distinct allocation stacks live at the peak. Budget: the report takes at most 2 s beyond
// the zstd compression of its files.
//
//   bench_report_job [--runs N] [--seconds S] [--threads T] [--stacks K] [--generation-only 1]
//                    [--phase-memory 1] [--level L]
//       (defaults: 5 runs, 60 s, 20 threads, 5,000 stacks, level 1; medians printed)
//
// --level is the archive's zstd level: 1 as for a report that is only written locally, 19 as for
// one that is uploaded (whose compression then takes most of a minute).
//
// --generation-only 1 writes into a sink that only counts: the generation alone, in seconds
// instead of minutes, for finding where it goes.
//
// Each run, on fresh samples of the same job, stores the report as the state thread does (the
// archive in a temporary file, then unpacked into a report directory) and splits the time:
//   compression  inside the archive's add_file: tar and zstd at the level
//   generation   the rest of the writer: report.json, what the interpreter is asked
//                (`report::ask_interpreter`) and `report::write_report` (graphs, charts, page,
//                source lines)
//   finish       ending the archive: the last of the compression, encryption, the file write
//   unpack       decryption, decompression and the report directory's files
// Beyond compression = generation + finish + unpack (finish counted whole, to be safe). Subtracting
// two whole runs instead would drown the figure in the noise of a 40 s compression at level 19. A report
// whose tar stream stays within ARCHIVE_GATHER_LIMIT (a short job's) is compressed in finish
// alone, so there compression reads 0 and beyond holds all of it.
//
// Memory: the process's peak resident memory (ru_maxrss), the job's own data included;
// bench/overhead/report_exit.py compares it across two builds. --phase-memory 1 prints instead
// each phase's peak above the resident memory at its start (writing, that is generation and
// compression; finish; unpack), resetting the peak before each phase through
// /proc/self/clear_refs, which also resets the process's ru_maxrss.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job/current_job.h"
#include "performance/sampler.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "vornet_crypt/io.h"
#include "vornet_crypt/unpack.h"
#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/encryption.h"

using namespace kestrovin;
using namespace kestrovin::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The sampler's time moves only when it sleeps, by exactly what it asks for: the job's ticks
// follow each other as fast as the sampler can take them. Past the job's length each sleep also
// takes a real millisecond, so the few ticks taken before the stop is noticed don't matter.
class JobClock final : public performance::SamplerClock {
 public:
  explicit JobClock(std::chrono::nanoseconds length) : end_(START + length) {}
  std::chrono::nanoseconds now() noexcept override { return std::chrono::nanoseconds(now_.load()); }
  void sleep_for(std::chrono::nanoseconds d) noexcept override {
    const int64_t next = now_.fetch_add(d.count()) + d.count();
    if (next > end_.count()) {
      reached_end_.store(true);
      ::usleep(1000);
    }
  }
  bool reached_end() const { return reached_end_.load(); }

 private:
  static constexpr std::chrono::nanoseconds START{1s};
  std::chrono::nanoseconds end_;
  std::atomic<int64_t> now_{START.count()};
  std::atomic<bool> reached_end_{false};
};

// A Python call stack of the job's program: `depth` frames from the functions of the memory side
// (so the source lines come from the same files), picked from `seed`.
Callstack python_stack(uint64_t seed, size_t depth) {
  std::mt19937_64 random(seed);
  std::vector<CallSiteId> calls;
  for (size_t i = 0; i < depth; ++i)
    calls.push_back(CallSiteId{FunctionId{random() % FUNCTIONS},
                               LineNumberInfo::line_number(static_cast<uint32_t>(1 + random() % 400))});
  return Callstack::from_vec(std::move(calls));
}

// Each thread works through phases of about 2 s, each in one of 40 places of its own, mostly
// running, sometimes waiting; two native libraries keep a few threads busy and a few waiting.
performance::ProcessSampler job_threads(size_t threads) {
  auto stacks = std::make_shared<std::vector<Callstack>>();
  for (uint64_t s = 0; s < threads * 40; ++s) stacks->push_back(python_stack(s, 8 + s % 25));
  auto tick = std::make_shared<uint64_t>(0);
  return [stacks, tick, threads](performance::SystemInformation&) {
    performance::ProcessPerformanceSample sample;
    sample.pid = performance::ProcessUid{4242};
    const uint64_t k = (*tick)++;
    for (uint64_t t = 0; t < threads; ++t) {
      const uint64_t place = (k / 40 + t * 7 + (k % 5 == 0 ? 1 : 0)) % 40;
      const auto status = (k + t) % 4 == 0 ? performance::ThreadStatus::Waiting : performance::ThreadStatus::Running;
      sample.python_thread_callstacks.push_back({1000 + t, (*stacks)[t * 40 + place], status});
    }
    for (uint64_t library : {FUNCTIONS + 1, FUNCTIONS + 2}) {
      performance::StatusCounts counts;
      counts.counts = {static_cast<float>(2 + k % 3), static_cast<float>(3), 0.0f, 0.0f};
      sample.native_threads.emplace(FunctionId{library}, counts);
    }
    return sample;
  };
}

// A sampler that has taken every tick of a job of `length` and has been stopped and joined.
performance::PerformanceTracker sampled_job(std::chrono::nanoseconds length, size_t threads) {
  auto clock = std::make_shared<JobClock>(length);
  auto sampler = performance::PerformanceTracker::new_({clock, job_threads(threads), nullptr});
  while (!clock->reached_end()) ::usleep(1000);
  sampler.stop();
  sampler.join();
  return sampler;
}

// Forwards to the archive and keeps the time spent inside it: the compression.
class TimedSink final : public vornet_crypt::Archiver {
 public:
  explicit TimedSink(vornet_crypt::Archiver& inner) : inner_(inner) {}
  Result<void> add_file(std::string_view path, std::string_view contents) override {
    const auto start = std::chrono::steady_clock::now();
    auto added = inner_.add_file(path, contents);
    inside += std::chrono::steady_clock::now() - start;
    ++files;
    bytes += contents.size();
    return added;
  }
  Result<void> finish() override { return inner_.finish(); }
  std::chrono::duration<double> inside{0};
  size_t files = 0, bytes = 0;

 private:
  vornet_crypt::Archiver& inner_;
};

const std::string REPORT_JSON =
    R"({"id":"bench","start_time_secs_since_epoch":1700000000.0,"duration_ms":60000.0,"peak_memory_kb":1.0,)"
    R"("report_json_file_format_version":1})";

// As the job does it: what only the interpreter knows is asked first.
Result<void> write_whole_report(memory::api::TrackerState& state, performance::PerformanceTracker& sampler,
                                vornet_crypt::Archiver& sink) {
  const auto interpreter_lines = report::ask_interpreter(state);
  if (auto added = sink.add_file("report.json", REPORT_JSON); !added) return added;
  return report::write_report(state, sampler, sink, "bench", std::chrono::system_clock::now() - 60s,
                              interpreter_lines);
}

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 if missing.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

bool PHASE_MEMORY = false;

// With --phase-memory 1, the phase's peak resident memory above the resident memory at its start,
// in MiB; otherwise, or when the kernel doesn't let the peak be reset, NaN.
double peak_above_start_mib(auto&& work) {
  if (!PHASE_MEMORY) {
    work();
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const long start = status_kib("VmRSS");
  work();
  const long peak = status_kib("VmHWM");
  if (!reset || start < 0 || peak < 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(peak - start) / 1024.0;
}

double process_peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void check(const Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int seconds = 60;
  size_t threads = 20, stacks = 5000;
  bool generation_only = false;
  int level = vornet_crypt::ARCHIVE_LOCAL_COMPRESSION_LEVEL;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::stoi(argv[i + 1]);
    else if (option == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (option == "--threads") threads = std::stoul(argv[i + 1]);
    else if (option == "--stacks") stacks = std::stoul(argv[i + 1]);
    else if (option == "--generation-only") generation_only = std::string(argv[i + 1]) == "1";
    else if (option == "--phase-memory") PHASE_MEMORY = std::string(argv[i + 1]) == "1";
    else if (option == "--level") level = std::stoi(argv[i + 1]);
  }
  ensure_python();
  auto state = large_job(stacks);
  state.tracker.functions.add_function(FunctionId{FUNCTIONS + 1}, "/usr/lib/libopenblas.so.0", "libopenblas.so.0");
  state.tracker.functions.add_function(FunctionId{FUNCTIONS + 2}, "/usr/lib/libgomp.so.1", "libgomp.so.1");
  if (generation_only) {
    // Also the thread's CPU time, which other work on a shared machine disturbs less.
    const auto cpu_seconds = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::vector<double> generation, cpu;
    for (int run = 0; run < runs; ++run) {
      auto sampler = sampled_job(std::chrono::seconds(seconds), threads);
      CountingArchiver sink;
      const double cpu_before = cpu_seconds();
      const double peak = peak_above_start_mib(
          [&] { generation.push_back(seconds_of([&] { check(write_whole_report(state, sampler, sink), "write"); })); });
      cpu.push_back(cpu_seconds() - cpu_before);
      std::printf("run %d: generation %.3f s, %.3f s CPU (%.1f MiB)\n", run + 1, generation.back(), cpu.back(),
                  static_cast<double>(sink.bytes) / 1048576.0);
      if (PHASE_MEMORY) std::printf("run %d: peak above the start: generation %.1f MiB\n", run + 1, peak);
    }
    std::printf("medians of %d runs: generation %.3f s, %.3f s CPU\n", runs, median(generation), median(cpu));
    return 0;
  }

  std::string made = (fs::temp_directory_path() / "kestrovin-bench-job-XXXXXX").string();
  const fs::path dir = ::mkdtemp(made.data());
  std::vector<double> compression, generation, finishing, unpacking, beyond;
  std::vector<double> writing_mib, finish_mib, unpack_mib;
  size_t files = 0, bytes = 0, archive_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    auto sampler = sampled_job(std::chrono::seconds(seconds), threads);
    const std::string key = vornet_crypt::encryption::generate_combo_key();
    const fs::path archive_path = dir / "report.qrv";
    const int fd = ::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    vornet_crypt::File file = vornet_crypt::File::own(fd);
    double writer = 0, finish = 0, unpack = 0, inside = 0;
    {
      vornet_crypt::BufferedWriter destination(file);
      auto archive = vornet_crypt::ArchiverV1::new_(destination, key, level);
      if (!archive) check(std::unexpected(archive.error()), "archive");
      TimedSink sink(**archive);
      writing_mib.push_back(peak_above_start_mib(
          [&] { writer = seconds_of([&] { check(write_whole_report(state, sampler, sink), "write"); }); }));
      inside = sink.inside.count();
      files = sink.files;
      bytes = sink.bytes;
      finish_mib.push_back(
          peak_above_start_mib([&] { finish = seconds_of([&] { check((*archive)->finish(), "finish"); }); }));
    }
    archive_bytes = fs::file_size(archive_path);
    const fs::path out = dir / ("report-" + std::to_string(run));
    unpack_mib.push_back(peak_above_start_mib([&] {
      unpack = seconds_of([&] {
        check(file.seek(0), "rewind");
        check(vornet_crypt::unpack(key, file, out), "unpack");
      });
    }));
    compression.push_back(inside);
    generation.push_back(writer - inside);
    finishing.push_back(finish);
    unpacking.push_back(unpack);
    beyond.push_back(writer - inside + finish + unpack);
    std::printf("run %d: compression %.3f s, generation %.3f s, finish %.3f s, unpack %.3f s, beyond %.3f s\n",
                run + 1, inside, writer - inside, finish, unpack, beyond.back());
    if (PHASE_MEMORY)
      std::printf("run %d: peak above the start: writing %.1f MiB, finish %.1f MiB, unpack %.1f MiB\n", run + 1,
                  writing_mib.back(), finish_mib.back(), unpack_mib.back());
    fs::remove_all(out);
  }
  fs::remove_all(dir);

  std::printf("\nreport of a %d s job, %zu Python threads, %zu allocation stacks: %zu files, %.1f MiB "
              "(archive %.1f MiB)\n",
              seconds, threads, stacks, files, static_cast<double>(bytes) / 1048576.0,
              static_cast<double>(archive_bytes) / 1048576.0);
  std::printf("medians of %d runs:\n", runs);
  std::printf("  compression (tar + zstd level %2d)             %8.3f s\n", level, median(compression));
  std::printf("  generation (report.json + write_report)       %8.3f s\n", median(generation));
  std::printf("  finish (end of frame, encryption, file)       %8.3f s\n", median(finishing));
  std::printf("  unpack (decrypt, decompress, write files)     %8.3f s\n", median(unpacking));
  std::printf("  beyond compression                            %8.3f s   budget 2.000 s: %s\n", median(beyond),
              median(beyond) <= 2.0 ? "within" : "OVER");
  if (PHASE_MEMORY)
    std::printf("  peak memory above the start: writing %.1f MiB, finish %.1f MiB, unpack %.1f MiB\n",
                median(writing_mib), median(finish_mib), median(unpack_mib));
  else
    std::printf("  process peak (ru_maxrss)                      %8.1f MiB\n", process_peak_mib());
  return 0;
}
