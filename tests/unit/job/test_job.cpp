// The job's own parts that need no running profiler: the summary's JSON, the report writer's
// file set and order, the file URL and the browser opener, and a job's life (finish, duration,
// summary). Starting and finishing jobs through the module is covered by the integration tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/panics.h"
#include "forked.h"
#include "job/browser.h"
#include "job/current_job.h"
#include "memory/tracker_state.h"
#include "memory_archiver.h"
#include "perf_support.h"
#include "performance/sampler.h"
#include "python_env.h"
#include "report/page_values.h"
#include "report/report.h"

using namespace kestrovin;
using namespace std::chrono_literals;
using kestrovin::testing::FailingArchiver;
using kestrovin::testing::MemoryArchiver;
using memory::memorytracking::ProcessUid;

namespace {

// ---- report.json ---------------------------------------------------------------------------------

TEST(JobMetadata, CompactJsonWithFieldsInOrderAndFloatsAsFloats) {
  // Each case pairs metadata with the exact compact JSON it must give: whole numbers must print
  // with a trailing ".0" and keys must keep one fixed order, so a byte-for-byte comparison catches
  // either going wrong.
  struct Case {
    const char* name;
    job::JobMetadata metadata;
    const char* json;
  } cases[] = {
      {"typical", {"nightly", 1700000000, 1500, 2048, 1},
       R"({"id":"nightly","start_time_secs_since_epoch":1700000000.0,"duration_ms":1500.0,"peak_memory_kb":2048.0,)"
       R"("report_json_file_format_version":1})"},
      {"zeros", {"unknown", 0, 0, 0, 1},
       R"({"id":"unknown","start_time_secs_since_epoch":0.0,"duration_ms":0.0,"peak_memory_kb":0.0,)"
       R"("report_json_file_format_version":1})"},
      {"markup, quotes and non-ASCII stay text", {"<a & \"b\"> \\ é\n", 1, 2, 3, 1},
       R"({"id":"<a & \"b\"> \\ é\n","start_time_secs_since_epoch":1.0,"duration_ms":2.0,"peak_memory_kb":3.0,)"
       R"("report_json_file_format_version":1})"},
  };
  // `to_json` returns an expected value, so an encoding failure shows its error text under the
  // case's name instead of a bare mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = c.metadata.to_json();
    ASSERT_TRUE(json.has_value()) << json.error().display();
    EXPECT_EQ(*json, c.json);
  }
}

// ---- a job's life --------------------------------------------------------------------------------

TEST(CurrentJob, FinishSetsTheEndOnceAndStopsTheSampler) {
  // A second finish panics, which marks profiling broken for the whole process: in a child.
  auto outcome = kestrovin::testing::in_child([]() -> std::string {
    // `before` is read ahead of `new_` so the start time can be checked not to precede the call;
    // checks append text to `failures` instead of asserting because only the returned string
    // leaves the child, and an empty one means every check passed.
    const auto before = std::chrono::system_clock::now();
    job::CurrentJob current = job::CurrentJob::new_();
    std::string failures;
    if (current.is_empty()) failures += "new job is empty; ";
    // The key's length is checked and nothing about its content.
    if (current.combo_key().size() != 52) failures += "combo key of " + std::to_string(current.combo_key().size());
    if (current.start_time() < before) failures += "start before the call; ";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(current.start_time().time_since_epoch());
    if (current.start_time_secs_since_epoch() != static_cast<uint64_t>(secs.count())) failures += "start secs; ";
    // After `finish` the duration must be frozen: it is read, then read again 5 ms later, and the
    // two must be equal.
    current.finish();
    const auto duration = current.duration_so_far();
    std::this_thread::sleep_for(5ms);
    if (current.duration_so_far() != duration) failures += "duration grows after the end; ";
    // The sampler thread is gone: joining again returns at once.
    current.sampler().join();
    // A second `finish` must throw a `Panic` whose message starts with "assertion failed: ";
    // `rfind` at position 0 is a prefix test.
    try {
      current.finish();
      failures += "a second finish did not panic; ";
    } catch (const Panic& p) {
      if (p.message().rfind("assertion failed: ", 0) != 0) failures += "panic text " + p.message();
    }
    return failures;
  });
  // Status 0 means the child ran to the end; its stderr is shown if not.
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.failures, "");
}

// One finished job serves every case, so its start and duration are fixed and `ms` can be computed
// once.
TEST(CurrentJob, SummaryOfAJob) {
  job::CurrentJob current = job::CurrentJob::new_();
  current.finish();
  // `duration_ms` must equal the duration truncated to whole milliseconds by `duration_cast`, as a
  // double.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(current.duration_so_far()).count();
  struct Case {
    const char* name;
    std::optional<std::string> id;
    uint64_t peak_kb;
    std::string expected_id;
  } cases[] = {
      {"no id", std::nullopt, 2048, "unknown"},
      {"an id", "batch-7", 0, "batch-7"},
      {"an id that is not UTF-8", std::string("caf\xE9!"), 1, "caf\xEF\xBF\xBD!"},
  };
  // `set_job_id` replaces the id each round: none falls back to "unknown", and the lone 0xE9 byte,
  // not valid UTF-8, comes back as the three-byte replacement character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current.set_job_id(c.id);
    // The peak passes straight through as a double, e.g. 2048 becomes 2048.0, while start and
    // duration come from the job.
    const job::JobMetadata m = current.metadata(c.peak_kb);
    EXPECT_EQ(m.id, c.expected_id);
    EXPECT_EQ(m.peak_memory_kb, static_cast<double>(c.peak_kb));
    EXPECT_EQ(m.duration_ms, static_cast<double>(ms));
    EXPECT_EQ(m.start_time_secs_since_epoch, static_cast<double>(current.start_time_secs_since_epoch()));
    EXPECT_EQ(m.report_json_file_format_version, 1u);
    EXPECT_TRUE(m.to_json().has_value());
  }
}

// Neither `finish` nor `generate_and_upload_report` returns anything to check on an empty job; the
// test passes if both return.
TEST(CurrentJob, AnEmptyJobHasNothingToFinishOrReport) {
  job::CurrentJob empty;
  EXPECT_TRUE(empty.is_empty());
  empty.finish();
  memory::api::TrackerState state;
  job::generate_and_upload_report(std::move(empty), state);
  // Moving leaves the source empty and the target owning the job; `taken` is finished so its
  // sampler is stopped before the test ends.
  job::CurrentJob moved_from = job::CurrentJob::new_();
  job::CurrentJob taken = std::move(moved_from);
  EXPECT_TRUE(moved_from.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(taken.is_empty());
  taken.finish();
}

// ---- the report writer -----------------------------------------------------------------------------

// Time moves only when the sampler sleeps, by exactly what it asks for: ticks follow each other
// as fast as the test thread lets them, each a full period apart on this clock.
class RushingClock final : public performance::SamplerClock {
 public:
  // `now` reads the counter as nanoseconds and `sleep_for` only adds the request to it without
  // blocking, so consecutive ticks come a full period apart on this clock at no real cost.
  std::chrono::nanoseconds now() noexcept override { return std::chrono::nanoseconds(now_.load()); }
  void sleep_for(std::chrono::nanoseconds d) noexcept override { now_.fetch_add(d.count()); }

 private:
  // Atomic because the sampler thread advances it while other threads may read it; it starts at
  // one second.
  std::atomic<int64_t> now_{1'000'000'000};
};

// Two Python threads of this process, always in `main`, counted per tick.
class TwoThreads {
 public:
  // The closure runs on the sampler's thread each tick, builds a sample for pid 4242 with threads
  // 11 and 12 both at frame {1, 3}, then counts the tick under the mutex and wakes any waiter.
  performance::ProcessSampler sampler() {
    return [this](performance::SystemInformation&) {
      performance::ProcessPerformanceSample sample;
      sample.pid = performance::ProcessUid{4242};
      for (uint64_t thread : {11, 12}) {
        sample.python_thread_callstacks.push_back(
            {thread, kestrovin::testing::stack_of({{1, 3}}), performance::ThreadStatus::Running});
      }
      std::lock_guard lock(mutex_);
      ++ticks_;
      changed_.notify_all();
      return sample;
    };
  }
  // The predicate form returns at once if `n` ticks already happened and survives spurious
  // wakeups.
  void wait_for_ticks(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ticks_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t ticks_ = 0;
};

// Members are built in declaration order, so `threads` exists before `sampler` takes the closure
// that points into it, and `sampler` is destroyed first.
struct WrittenJob {
  memory::api::TrackerState state;
  TwoThreads threads;
  performance::PerformanceTracker sampler =
      performance::PerformanceTracker::new_({std::make_shared<RushingClock>(), threads.sampler(), nullptr});

  // Registers function 1 as `main` in /src/app.py, records a 3 MiB allocation (3 << 20 = 3145728
  // bytes) for pid 4242 on that callstack, then waits for three ticks and stops and joins the
  // tracker, so every write sees a fixed set of samples.
  WrittenJob() {
    kestrovin::testing::ensure_python();
    state.tracker.functions.add_function(memory::memorytracking::FunctionId{1}, "/src/app.py", "main");
    const uint32_t id = state.tracker.get_callstack_id(kestrovin::testing::stack_of({{1, 3}}));
    state.tracker.add_allocation(ProcessUid{4242}, 0x1000, 3 << 20, id);
    threads.wait_for_ticks(3);
    sampler.stop();
    sampler.join();
  }

  // The title holds markup characters on purpose, and the start is two seconds back.
  Result<void> write(vornet_crypt::Archiver& sink) {
    return report::write_report(state, sampler, sink, "job <1>", std::chrono::system_clock::now() - 2s,
                                report::ask_interpreter(state));
  }
};

// Paths come out in the order the archiver received them, which is the order the tests below
// check.
std::vector<std::string> names(const MemoryArchiver& sink) {
  std::vector<std::string> out;
  for (const auto& [path, contents] : sink.files()) out.push_back(path);
  return out;
}

TEST(ReportWriter, MemoryFilesThenPerformanceFilesThenThePage) {
  WrittenJob job;
  MemoryArchiver sink;
  const std::string before = report::rfc3339(std::chrono::system_clock::now());
  auto written = job.write(sink);
  const std::string after = report::rfc3339(std::chrono::system_clock::now());
  ASSERT_TRUE(written.has_value()) << written.error().display();

  const std::vector<std::string> files = names(sink);
  // Nine or more keeps `begin() + 3` and `end() - 1` inside the list before they are used.
  ASSERT_GE(files.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(files.begin(), files.begin() + 3),
              ::testing::ElementsAre("peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"));
  EXPECT_EQ(files.back(), "index.html");
  for (const char* performance_file : {"performance.prof", "performance.svg", "performance-reversed.svg",
                                       "performance/timeline_axis.svg", "performance/thread-1.svg",
                                       "performance/thread-2.svg"}) {
    EXPECT_THAT(std::vector<std::string>(files.begin() + 3, files.end() - 1), ::testing::Contains(performance_file));
  }
  // The memory profile line: path:line, function in brackets, then bytes, 3 << 20 = 3145728.
  EXPECT_EQ(sink.file("peak-memory.prof"), "/src/app.py:3 (main) 3145728");

  const std::string page = sink.file("index.html");
  // The title must appear HTML-escaped.
  EXPECT_THAT(page, ::testing::HasSubstr("job &lt;1&gt;"));
  EXPECT_THAT(page, ::testing::HasSubstr("performance/thread-1.svg"));
  EXPECT_THAT(page, ::testing::HasSubstr("performance/thread-2.svg"));
  // The page's finish time is when report writing started.
  const std::string marker = "Kestrovin Profiling Report (";
  const size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string finish = page.substr(at + marker.size(), before.size());
  EXPECT_LE(before, finish);
  EXPECT_GE(after, finish);
}

// A full write first counts the files, so the last case can refuse exactly the final file, the
// page.
TEST(ReportWriter, TheFirstRefusedFileEndsIt) {
  size_t all_files = 0;
  {
    WrittenJob job;
    MemoryArchiver sink;
    ASSERT_TRUE(job.write(sink).has_value());
    all_files = sink.files().size();
  }
  // `fail_at` is 1-based: the archiver refuses file number `fail_at` and keeps the ones before it,
  // hence `fail_at - 1` kept. File 4 is the first after the three memory files, and only its error
  // gets the flamegraph prefix.
  struct Case {
    const char* name;
    size_t fail_at;
    const char* error;
  } cases[] = {
      {"the first memory graph", 1, "disk full"},
      {"the first performance file", 4, "Failed to dump flamegraphs: disk full"},
      {"the page", all_files, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenJob job;
    FailingArchiver sink(c.fail_at);
    auto written = job.write(sink);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), c.error);
    EXPECT_EQ(sink.kept.files().size(), c.fail_at - 1);
  }
}

// ---- the browser ------------------------------------------------------------------------------------

TEST(Browser, FileUrls) {
  // Only absolute paths give a URL; `/` stays, while space, `#`, `?`, `=`, `%`, `&`, quotes, angle
  // brackets and every non-ASCII byte are percent-encoded byte by byte, e.g. é as %C3%A9 and a raw
  // 0xFF as %FF.
  struct Case {
    const char* path;
    std::optional<std::string> url;
  } cases[] = {
      {"/tmp/report/index.html", "file:///tmp/report/index.html"},
      {"/tmp/my report/index.html", "file:///tmp/my%20report/index.html"},
      {"/r/#1?x=%&y/é.html", "file:///r/%231%3Fx%3D%25%26y/%C3%A9.html"},
      {"/r/\xFF\"<'>", "file:///r/%FF%22%3C%27%3E"},
      {"/", "file:///"},
      {"relative/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(job::browser::file_url(c.path), c.url);
  }
}

// A stand-in opener on PATH: tells the test (through a FIFO) how it was called, then waits for
// the test to let it end, so the test sees it running after `open` has returned. Built with an
// exit status, it ends at once with that status instead.
class FakeOpener {
 public:
  // `mkdtemp` makes a private directory holding two FIFOs and an `xdg-open` script; the script
  // writes "argument count|first argument" into `called` and then blocks reading `gate`. With an
  // exit status it only exits. The directory goes in front of PATH so this script is found first;
  // `%%` in the format becomes `%`.
  explicit FakeOpener(std::optional<int> exit_status = std::nullopt) {
    char templ[] = "/tmp/kestrovin-opener-XXXXXX";
    dir_ = ::mkdtemp(templ);
    called_ = dir_ + "/called";
    gate_ = dir_ + "/gate";
    ::mkfifo(called_.c_str(), 0600);
    ::mkfifo(gate_.c_str(), 0600);
    const std::string script = dir_ + "/xdg-open";
    FILE* f = std::fopen(script.c_str(), "w");
    if (exit_status)
      std::fprintf(f, "#!/bin/sh\nexit %d\n", *exit_status);
    else
      std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > '%s'\nread x < '%s'\n", called_.c_str(),
                   gate_.c_str());
    std::fclose(f);
    ::chmod(script.c_str(), 0700);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  // Restores the saved PATH and removes the script and FIFOs.
  ~FakeOpener() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // What the opener wrote, waiting at most 60 s for it to be called.
  std::string wait_for_call() {
    // `O_NONBLOCK` keeps opening the FIFO from waiting for a writer. A read of 0 before any text
    // only means the script has not opened it yet, so polling goes on; 0 after text means it
    // closed its end.
    const int fd = ::open(called_.c_str(), O_RDONLY | O_NONBLOCK);
    std::string text;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        if (n == 0 && !text.empty()) break;  // the writer has closed
      }
    }
    ::close(fd);
    return text;
  }
  // Lets the opener end.
  void release() {
    // Opening for writing blocks until the script opens `gate` to read; the newline then lets its
    // `read` return.
    const int fd = ::open(gate_.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  // PATH holds only an empty directory: no opener at all.
  void remove_all_openers() { ::setenv("PATH", (dir_ + "/no-such-dir").c_str(), 1); }

 private:
  std::string dir_, called_, gate_, old_path_;
};

// `waitpid(-1, ..., WNOHANG)` failing with ECHILD means this process has no child at all, running
// or unreaped.
void expect_no_child_left() {
  int status = 0;
  // Nothing of ours is left to reap: the shell was reaped, the opener belongs to init.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The shell-text case proves the URL reaches the opener as one untouched argument; the third runs
// with SIGCHLD ignored.
TEST(Browser, OpensWithoutWaitingAndLeavesNoChildBehind) {
  struct Case {
    const char* name;
    std::string url;
    bool ignore_sigchld;
  } cases[] = {
      {"a file URL", "file:///tmp/my%20report/index.html", false},
      {"shell text stays one argument", "file:///x $(touch /tmp/kestrovin-pwned) `id`; \"q\" 'r'", false},
      {"the program ignores SIGCHLD", "file:///tmp/r/index.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener opener;
    // The old handler is saved only when it is replaced, and restored after the opener has been
    // released.
    struct sigaction old_action {};
    if (c.ignore_sigchld) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGCHLD, &ignore, &old_action);
    }
    // Returns while the opener still runs (it waits for `release` below): no failure to tell.
    EXPECT_EQ(job::browser::open(c.url, 200ms), std::nullopt);
    // Checked right after `open` returns, while the opener is still blocked on the gate.
    expect_no_child_left();
    // The call is read before `release`, because the script writes it and only then waits on the
    // gate.
    const std::string call = opener.wait_for_call();
    opener.release();
    if (c.ignore_sigchld) ::sigaction(SIGCHLD, &old_action, nullptr);
    // "1|" is the argument count, followed by the URL exactly as passed.
    EXPECT_EQ(call, "1|" + c.url);
  }
  // Running the URL through a shell would have created this file through the `$(...)`.
  EXPECT_FALSE(std::filesystem::exists("/tmp/kestrovin-pwned"));
}

TEST(Browser, AnOpenerThatFailsOrIsMissingIsTold) {
  struct Case {
    const char* name;
    std::optional<int> exit_status;  // none: no opener on PATH
    std::optional<std::string> failure;
  } cases[] = {
      {"no display", 3, "xdg-open exited with status 3"},
      {"opened", 0, std::nullopt},
      {"missing", std::nullopt, "xdg-open was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built even for the missing case, so the destructor still restores PATH after
    // `remove_all_openers` empties it.
    FakeOpener opener(c.exit_status.value_or(0));
    if (!c.exit_status) opener.remove_all_openers();
    // A wait far beyond what the opener takes: the answer must come as soon as it ends.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(job::browser::open("file:///tmp/r/index.html", 60s), c.failure);
    // Thirty seconds is far under the 60 s wait, showing `open` answers when the opener ends
    // rather than at its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    expect_no_child_left();
  }
}

}  // namespace
