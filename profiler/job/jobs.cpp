#include "job/jobs.h"

#include <Python.h>

#include <utility>
#include <variant>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "memory/api.h"
#include "pyapi/pyapi.h"
#include "util/log.h"
#include "vornet_client/job_session.h"

namespace kestrovin::job {

namespace {

constexpr const char* TARGET = "kestrovin::job";

JobSlot build_job_slot() { return JobSlot{}; }

}  // namespace

// Rebuilt in a child forked without exec: the parent's job (its sampler thread does not exist
// there) is not the child's, and finishing it at the child's exit would join a thread that is
// not there.
KESTROVIN_DEFINE_REBUILDABLE_STATIC(JobSlot, JOB_SESSION, build_job_slot, 110);

std::unique_lock<std::mutex> lock_job_session() {
  std::mutex& mutex = JOB_SESSION->mutex;
  std::unique_lock lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // The holder may be `job_status`, which takes the interpreter lock back before it lets go.
  pyapi::ReleaseGil released;
  lock.lock();
  return lock;
}

Result<void> start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path) {
  auto guard = memory::thread_state::prevent_tracking();
  auto lock = lock_job_session();
  JobSlot& slot = *JOB_SESSION;
  if (slot.job) return make_error(ALREADY_RUNNING);
  const configuration::Configuration& config = *configuration::CONFIGURATION;
  const auto* parent = std::get_if<configuration::ParentProcess>(&config.mode);
  if (parent == nullptr) return make_error(IN_CHILD_PROCESS);

  memory::api::UPDATE_STATE->reset(guard);

  std::optional<vornet_client::JobSession> session;
  if (parent->has_report_service_credentials()) {
    // Registration runs on its own thread; its failures stay there and never stop the job.
    auto registered = vornet_client::JobSession::register_(parent->server, *parent->access_key, *parent->secret_key);
    if (registered) {
      session = std::move(*registered);
    } else {
      log::error(TARGET, "Failed to register the job with the report service: {}", registered.error().display());
    }
  }

  CurrentJob job = CurrentJob::new_();
  job.set_job_id(std::move(job_id));
  job.set_output_path(std::move(output_path));
  if (session) job.set_session(std::move(*session));
  slot.job = std::move(job);
  return {};
}

void finish_job() {
  auto guard = memory::thread_state::prevent_tracking();
  std::optional<CurrentJob> job;
  {
    auto lock = lock_job_session();
    job = std::exchange(JOB_SESSION->job, std::nullopt);
  }
  if (!job) return;
  job->finish();
  const configuration::Configuration& config = *configuration::CONFIGURATION;
  const auto* parent = std::get_if<configuration::ParentProcess>(&config.mode);
  if (parent == nullptr) return;  // dropped: a child writes no report
  if (!parent->generate_report) {
    // Nothing to write; still, everything sent so far runs before the process ends (the state
    // thread gathers commands for a while before it runs them), so the command trace is whole.
    (void)memory::api::UPDATE_STATE->get_current_allocated_memory(guard);
    return;
  }
  // The dump command carries the job to the state thread as the call that writes its report.
  memory::api::UPDATE_STATE->dump(
      guard, memory::api::JobReport([job = std::move(*job)](memory::api::TrackerState& state) mutable {
        generate_and_upload_report(std::move(job), state);
      }));
}

void set_job_id(std::string job_id) {
  auto guard = memory::thread_state::prevent_tracking();
  auto lock = lock_job_session();
  if (auto& job = JOB_SESSION->job) job->set_job_id(std::move(job_id));
}

JobStatus job_status() {
  auto guard = memory::thread_state::prevent_tracking();
  JobStatus status;
  auto lock = lock_job_session();
  auto& job = JOB_SESSION->job;
  if (!job) return status;
  status.in_job = true;
  status.id = job->job_id().value_or("Not set");
  // Waits with the interpreter lock released; JOB_SESSION stays held, so the job can't change.
  if (auto memory = memory::api::UPDATE_STATE->get_current_allocated_memory(guard))
    status.peak_memory_kb = memory->peak_allocated_bytes / 1024;
  if (const vornet_client::JobSession* session = job->session()) {
    if (auto answer = session->registration_info()) {
      status.registered = true;
      status.download_key = answer->download_key;
      status.decryption_key = job->combo_key();
    }
  }
  return status;
}

void register_shutdown_hook_for_process_mode() {
  pyapi::Gil gil;
  // In a namespace of its own: a program that starts the profiler itself keeps its own `atexit`.
  if (!pyapi::run_in_own_namespace("\nimport atexit\nfrom kestrovin.api import _finish_job\natexit.register(_finish_job)\n")) {
    panic("Failed to register the exit hook: " + pyapi::take_error_text());
  }
}

}  // namespace kestrovin::job
