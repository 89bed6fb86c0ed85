#pragma once
// The running job: the stretch of a process's run that one report covers. A job is built when it
// starts (its sampler thread starts with it), finished once (end time set, sampler stopped and
// joined) and then moved into the dump command, so the memory state thread owns it while it
// writes the report and drops it afterwards. Never copied.
//
// Everything heavy stays behind the pointer, so a job moves cheaply into the call that the dump
// command carries to the state thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/template.h"
#include "util/result.h"

namespace kestrovin::memory::api {
struct TrackerState;
}
namespace kestrovin::performance {
class PerformanceTracker;
}
namespace vornet_client {
class JobSession;
}

namespace kestrovin::job {

using SystemTime = std::chrono::system_clock::time_point;

// How far a job's peak can be trusted; the report page says the same.
using PeakCount = report::PeakCount;

// The job summary, written into the report as "report.json".
struct JobMetadata {
  std::string id;  // the job id, or "unknown"
  double start_time_secs_since_epoch = 0;
  double duration_ms = 0;
  double peak_memory_kb = 0;
  uint64_t report_json_file_format_version = 1;

  // One compact JSON object, keys in the order above, UTF-8; the three float64 fields are JSON
  // numbers with a fraction ("2048.0"). An id that is not UTF-8 is an error.
  Result<std::string> to_json() const;
};

class CurrentJob {
 public:
  // No job at all: what a job is after being moved from. Finishing or reporting it does nothing.
  CurrentJob() noexcept;
  // A new job: start := now, a new sampler (its thread starts), a new archive key. Id, output
  // path, end and report-service session are empty.
  static CurrentJob new_();

  CurrentJob(CurrentJob&&) noexcept;
  CurrentJob& operator=(CurrentJob&&) noexcept;
  ~CurrentJob();

  bool is_empty() const noexcept { return state_ == nullptr; }

  const std::optional<std::string>& job_id() const;
  void set_job_id(std::optional<std::string> job_id);
  const std::optional<std::filesystem::path>& output_path() const;
  void set_output_path(std::optional<std::filesystem::path> output_path);
  // The report-service session, when credentials were configured at the job's start.
  const vornet_client::JobSession* session() const;
  void set_session(vornet_client::JobSession session);
  // The per-job archive key, handed to the user as the decryption key of an uploaded report.
  const std::string& combo_key() const;
  performance::PerformanceTracker& sampler();

  SystemTime start_time() const;
  // Whole seconds from the Unix epoch to the start; 0 for a start before the epoch.
  uint64_t start_time_secs_since_epoch() const;
  // (The end, or now while the job runs) minus the start; zero when that would be negative.
  std::chrono::nanoseconds duration_so_far() const;
  // Sets the end (a job finishes once: a second finish is a panic), then stops and joins the
  // sampler.
  void finish();
  JobMetadata metadata(uint64_t peak_memory_kb) const;

  // On the memory state thread: writes the report from the tracker state, stores and uploads it,
  // and tells the user how it went (`report_success_to_user` or `log_error`).
  void generate_and_upload_report(memory::api::TrackerState& state);

  // The ways a report's outcome reaches the user, through the companion package. A Python
  // error in any is logged ("Error logging result: ...") and otherwise ignored.
  void log_error(std::string_view message) const;
  // Hands the outcome to `_log_result`, then opens "index.html" of `directory` in the browser
  // when the configuration asks for it, the file exists and the local copy is complete; a
  // browser that can't be started is told through `_LOGGER`.
  void report_success_to_user(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                              uint64_t peak_memory_kb, std::optional<std::filesystem::path> directory,
                              bool local_copy_incomplete = false, PeakCount peak = PeakCount::Exact) const;
  // After `log_error` told why no report could be written or uploaded: the closing lines still
  // say that the job finished, its peak, and that its report was not written.
  void report_failure_to_user(uint64_t peak_memory_kb, PeakCount peak = PeakCount::Exact) const;

  std::string debug() const { return "CurrentJob {}"; }

 private:
  // Runs `_log_result` with the job's facts and these.
  void hand_over_result(const std::optional<std::string>& download_key, const std::optional<std::string>& decryption_key,
                        uint64_t peak_memory_kb, bool local_copy_incomplete, PeakCount peak, bool report_failed) const;

  struct State;
  explicit CurrentJob(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The dump command's step: has `job` write its report on the state thread, then drops it.
void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state);

}  // namespace kestrovin::job
