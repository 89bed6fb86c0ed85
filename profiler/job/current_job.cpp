#include "job/current_job.h"

#include <Python.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/configuration.h"
#include "core/panics.h"
#include "job/browser.h"
#include "memory/tracker_state.h"
#include "native_thread/native_thread.h"
#include "performance/sampler.h"
#include "pyapi/pyapi.h"
#include "report/page_values.h"
#include "report/report.h"
#include "util/log.h"
#include "vornet_client/job_session.h"
#include "vornet_client/store.h"
#include "vornet_crypt/encryption.h"

namespace kestrovin::job {

namespace {

constexpr const char* TARGET = "kestrovin::job";

// How long the state thread waits for an upload before it gives up on the report.
constexpr std::chrono::seconds UPLOAD_WAIT{600};

constexpr const char* LOG_ERROR_SOURCE =
    "\n"
    "from kestrovin.api import _LOGGER\n"
    "_LOGGER.error(message)\n";

constexpr const char* LOG_WARNING_SOURCE =
    "\n"
    "from kestrovin.api import _LOGGER\n"
    "_LOGGER.warning(message)\n";

// A local copy that could not be written in full is told as such, not as a report to open, and a
// report that could not be written at all as that; a peak that may miss some of the tree's
// memory, as a lower bound, with what held the children back.
constexpr const char* LOG_RESULT_SOURCE =
    "\n"
    "from kestrovin.api import _log_result\n"
    "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,\n"
    "            report_incomplete=report_incomplete, peak_lower_bound=peak_lower_bound,\n"
    "            report_failed=report_failed)\n";

using pyapi::Owned;

// A str from UTF-8 text; invalid sequences are replaced.
Owned utf8_str(std::string_view text) {
  return Owned::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Owned optional_str(const std::optional<std::string>& text) {
  return text ? utf8_str(*text) : Owned::borrow(Py_None);
}

// Puts `value` under `key`; false with the Python error pending when either step failed.
bool set_item(PyObject* dict, const char* key, Owned value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The names `_log_result` knows for what held the children back.
Owned peak_lower_bound_value(PeakCount peak) {
  switch (peak) {
    case PeakCount::Exact: break;
    case PeakCount::LowerBoundAtMostConnections: return utf8_str("connections");
    case PeakCount::LowerBoundAtOpenFilesLimit: return utf8_str("open files");
  }
  return Owned::borrow(Py_None);
}

// Runs a hand-over snippet of the companion package with the interpreter lock held. A Python
// error there is logged; it never stops the state thread.
void run_hand_over(const char* source, const std::function<bool(PyObject* locals)>& fill_locals) {
  if (!Py_IsInitialized()) {
    log::error(TARGET, "Error logging result: the interpreter is not running");
    return;
  }
  pyapi::Gil gil;
  Owned locals = Owned::steal(PyDict_New());
  if (!locals || !fill_locals(locals.get()) || !pyapi::run_snippet(source, locals.get())) {
    log::error(TARGET, "Error logging result: {}", pyapi::take_error_text());
  }
}

}  // namespace

// ---- JobMetadata --------------------------------------------------------------------------------

Result<std::string> JobMetadata::to_json() const {
  try {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["start_time_secs_since_epoch"] = start_time_secs_since_epoch;
    json["duration_ms"] = duration_ms;
    json["peak_memory_kb"] = peak_memory_kb;
    json["report_json_file_format_version"] = report_json_file_format_version;
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return make_error(std::string("Failed to write the job summary: ") + error.what());
  }
}

// ---- CurrentJob ---------------------------------------------------------------------------------

struct CurrentJob::State {
  State(SystemTime start_, performance::PerformanceTracker sampler_, std::string combo_key_)
      : start(start_), sampler(std::move(sampler_)), combo_key(std::move(combo_key_)) {}

  SystemTime start;
  performance::PerformanceTracker sampler;
  std::string combo_key;
  std::optional<std::string> job_id;
  std::optional<std::filesystem::path> output_path;
  std::optional<SystemTime> end;
  std::optional<vornet_client::JobSession> session;
};

CurrentJob::CurrentJob() noexcept = default;
CurrentJob::CurrentJob(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CurrentJob::CurrentJob(CurrentJob&&) noexcept = default;
CurrentJob& CurrentJob::operator=(CurrentJob&&) noexcept = default;
CurrentJob::~CurrentJob() = default;

CurrentJob CurrentJob::new_() {
  const SystemTime start = std::chrono::system_clock::now();
  performance::PerformanceTracker sampler = performance::PerformanceTracker::new_();
  return CurrentJob(std::make_unique<State>(start, std::move(sampler), vornet_crypt::encryption::generate_combo_key()));
}

const std::optional<std::string>& CurrentJob::job_id() const { return state_->job_id; }
void CurrentJob::set_job_id(std::optional<std::string> job_id) { state_->job_id = std::move(job_id); }
const std::optional<std::filesystem::path>& CurrentJob::output_path() const { return state_->output_path; }
void CurrentJob::set_output_path(std::optional<std::filesystem::path> output_path) {
  state_->output_path = std::move(output_path);
}
const vornet_client::JobSession* CurrentJob::session() const {
  return state_->session ? &*state_->session : nullptr;
}
void CurrentJob::set_session(vornet_client::JobSession session) { state_->session = std::move(session); }
const std::string& CurrentJob::combo_key() const { return state_->combo_key; }
performance::PerformanceTracker& CurrentJob::sampler() { return state_->sampler; }
SystemTime CurrentJob::start_time() const { return state_->start; }

uint64_t CurrentJob::start_time_secs_since_epoch() const {
  const auto since = state_->start.time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::chrono::nanoseconds CurrentJob::duration_so_far() const {
  const SystemTime end = state_->end.value_or(std::chrono::system_clock::now());
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - state_->start);
  return duration.count() < 0 ? std::chrono::nanoseconds::zero() : duration;
}

void CurrentJob::finish() {
  if (!state_) return;
  KESTROVIN_ASSERT(!state_->end.has_value());
  state_->end = std::chrono::system_clock::now();
  state_->sampler.stop();
  state_->sampler.join();
}

JobMetadata CurrentJob::metadata(uint64_t peak_memory_kb) const {
  JobMetadata metadata;
  // The page shows the same text; both must stay valid UTF-8 whatever the id's bytes.
  metadata.id = report::replace_invalid_utf8(state_->job_id.value_or("unknown"));
  metadata.start_time_secs_since_epoch = static_cast<double>(start_time_secs_since_epoch());
  metadata.duration_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration_so_far()).count());
  metadata.peak_memory_kb = static_cast<double>(peak_memory_kb);
  metadata.report_json_file_format_version = 1;
  return metadata;
}

void CurrentJob::generate_and_upload_report(memory::api::TrackerState& state) {
  if (!state_) return;
  state.tracker.check_if_new_peak();
  const uint64_t peak_kb = state.tracker.get_peak_allocated_bytes() / 1024;
  const JobMetadata summary = metadata(peak_kb);

  // What only the interpreter can tell, asked here, in the program's descriptor table: the thread
  // below, with a table of its own, runs no code of the program.
  const python::linecache::InterpreterLines interpreter_lines = report::ask_interpreter(state);
  auto writer = [&](vornet_crypt::Archiver& sink) -> Result<void> {
    auto json = summary.to_json();
    if (!json) return std::unexpected(std::move(json.error()));
    if (auto added = sink.add_file("report.json", *json); !added) return added;
    return report::write_report(state, state_->sampler, sink, summary.id, state_->start, interpreter_lines);
  };
  // The report's files (the archive, the directory it is unpacked into, the system facts on the
  // page, the source files of its lines) and the upload's connections are opened and closed
  // while the program may still run (other threads, a job finished through the jobs API): in a
  // descriptor table of their own.
  std::optional<Result<vornet_client::ReportOutcome>> stored;
  native_thread::run_with_own_descriptors([&] {
    stored = vornet_client::store_and_upload_report(session(), std::move(writer), UPLOAD_WAIT, state_->output_path,
                                                    state_->combo_key);
  });
  if (!stored) return;  // the writing thread panicked: profiling has stopped
  auto& outcome = *stored;
  const PeakCount peak = report::peak_count(state);
  if (!outcome) {
    log_error("Failed to generate or upload Kestrovin report: " + outcome.error().display());
    report_failure_to_user(peak_kb, peak);
    return;
  }
  const bool incomplete = outcome->local_copy_incomplete;
  if (auto* stored = std::get_if<vornet_client::ReportOutcome::Stored>(&outcome->value)) {
    report_success_to_user(std::nullopt, std::nullopt, peak_kb, std::move(stored->directory), incomplete, peak);
  } else {
    auto& uploaded = std::get<vornet_client::ReportOutcome::Uploaded>(outcome->value);
    report_success_to_user(std::move(uploaded.download_key), std::move(uploaded.decryption_key), peak_kb,
                           std::move(uploaded.directory), incomplete, peak);
  }
}

void CurrentJob::log_error(std::string_view message) const {
  run_hand_over(LOG_ERROR_SOURCE, [&](PyObject* locals) { return set_item(locals, "message", utf8_str(message)); });
}

void CurrentJob::hand_over_result(const std::optional<std::string>& download_key,
                                  const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                                  bool local_copy_incomplete, PeakCount peak, bool report_failed) const {
  run_hand_over(LOG_RESULT_SOURCE, [&](PyObject* locals) {
    const auto& path = state_->output_path;
    // The path's bytes come back unchanged when Python turns the text into a file name.
    Owned report_path = path ? Owned::steal(PyUnicode_DecodeFSDefaultAndSize(
                                   path->c_str(), static_cast<Py_ssize_t>(path->native().size())))
                             : Owned::borrow(Py_None);
    return set_item(locals, "job_secs_since_epoch", Owned::steal(PyLong_FromUnsignedLongLong(start_time_secs_since_epoch()))) &&
           set_item(locals, "download_key", optional_str(download_key)) &&
           set_item(locals, "decryption_key", optional_str(decryption_key)) &&
           set_item(locals, "job_id", optional_str(state_->job_id)) &&
           set_item(locals, "report_path", std::move(report_path)) &&
           set_item(locals, "peak_memory_kb", Owned::steal(PyLong_FromUnsignedLongLong(peak_memory_kb))) &&
           set_item(locals, "report_incomplete", Owned::borrow(local_copy_incomplete ? Py_True : Py_False)) &&
           set_item(locals, "peak_lower_bound", peak_lower_bound_value(peak)) &&
           set_item(locals, "report_failed", Owned::borrow(report_failed ? Py_True : Py_False));
  });
}

void CurrentJob::report_failure_to_user(uint64_t peak_memory_kb, PeakCount peak) const {
  hand_over_result(std::nullopt, std::nullopt, peak_memory_kb, false, peak, /*report_failed=*/true);
}

void CurrentJob::report_success_to_user(std::optional<std::string> download_key,
                                        std::optional<std::string> decryption_key, uint64_t peak_memory_kb,
                                        std::optional<std::filesystem::path> directory,
                                        bool local_copy_incomplete, PeakCount peak) const {
  hand_over_result(download_key, decryption_key, peak_memory_kb, local_copy_incomplete, peak, /*report_failed=*/false);

  // A page cut short shows nothing worth opening; the message above already says so.
  if (!directory || local_copy_incomplete || !configuration::CONFIGURATION->open_browser) return;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(*directory, error);
  if (error) return;
  const std::filesystem::path index = canonical / "index.html";
  if (!std::filesystem::exists(index, error) || error) return;
  auto url = browser::file_url(index);
  if (!url) return;
  // Without a display or a browser the opener fails: the user would otherwise wait for a page
  // that never comes.
  // The opener's pipe and the shell it starts: in a table of their own too (the shell then
  // inherits none of the program's descriptors).
  std::optional<std::string> failed;
  native_thread::run_with_own_descriptors([&] { failed = browser::open(*url); });
  if (failed) {
    const std::string message =
        "could not open the report in a browser: " + *failed + "; the report is at " + index.string();
    run_hand_over(LOG_WARNING_SOURCE,
                  [&](PyObject* locals) { return set_item(locals, "message", utf8_str(message)); });
  }
}

void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state) {
  job.generate_and_upload_report(state);
}

}  // namespace kestrovin::job
