#pragma once
// The process's job: at most one runs at a time, and only in a parent process. Start-up starts
// one for the whole run in single-job mode; otherwise Python code starts and finishes jobs
// through the `_kestrovin_jobs` module.
//
// Locks: JOB_SESSION before the state-thread handle's mutex (the memory query of `job_status`,
// the reset of `start_job`); nothing takes them the other way round. JOB_SESSION is never
// waited for while holding the interpreter lock (see `lock_job_session`): `job_status` keeps it
// while it waits for the state thread with the interpreter lock released, and then takes the
// interpreter lock back.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/safe_lazy.h"
#include "job/current_job.h"
#include "util/result.h"

namespace kestrovin::job {

// The texts of a refused start, raised as RuntimeError.
inline constexpr const char* ALREADY_RUNNING = "Can't start a job if a job is already running";
inline constexpr const char* IN_CHILD_PROCESS = "Can't a start a job in a child process";

struct JobSlot {
  std::mutex mutex;
  std::optional<CurrentJob> job;
};

// Rebuilt empty in a child forked without exec: the child never sees its parent's job.
KESTROVIN_DECLARE_REBUILDABLE_STATIC(JobSlot, JOB_SESSION);

// JOB_SESSION's mutex, locked. When it is taken, the wait happens with the interpreter lock
// released (and the lock is taken back afterwards), so a holder that waits for the interpreter
// lock can never be blocked by a waiter that holds it.
std::unique_lock<std::mutex> lock_job_session();

// Starts a job: refused while one runs (ALREADY_RUNNING) and in a child process
// (IN_CHILD_PROCESS). Resets the tracker, registers the job with the report service in the
// background when credentials are configured, and stores the new job.
Result<void> start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path);

// Takes the running job out, finishes it and, in a parent whose reports are on, has the state
// thread write its report, waiting for it at most 300,000 ms. Without a job it does nothing.
// Call with the interpreter lock released (the report needs it).
void finish_job();

// Replaces the running job's id; dropped when no job runs.
void set_job_id(std::string job_id);

// What `job_status()` returns to Python.
struct JobStatus {
  bool in_job = false;
  std::string id;  // the job id, or "Not set"
  uint64_t peak_memory_kb = 0;
  // Both absent ("N/A") unless the job is registered with the report service; then the
  // service's download key (which may itself be absent) and the job's archive key.
  bool registered = false;
  std::optional<std::string> download_key;
  std::string decryption_key;
};
// Waits up to 10,000 ms for the tracker's peak (0 when no answer came), JOB_SESSION held.
JobStatus job_status();

// Registers the companion package's _finish_job with atexit, so the automatic job's report is
// written at interpreter exit. A Python error here is a panic.
void register_shutdown_hook_for_process_mode();

}  // namespace kestrovin::job
