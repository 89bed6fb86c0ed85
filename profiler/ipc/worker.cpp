/*
 * Makes an unbounded channel of jobs, hands its receiving end to a new thread of the profiler's
 * own that runs each received job in turn, and keeps only the sending end in the worker, so that
 * `run` does nothing but send.
 */
#include "ipc/worker.h"

#include "core/panics.h"
#include "native_thread/native_thread.h"

namespace kestrovin::ipc {

Result<std::unique_ptr<BlockingWorker>> BlockingWorker::start(std::string name) {
  auto [sender, receiver] = util::unbounded<std::function<void()>>();
  auto started = native_thread::spawn_own_thread(std::move(name), [jobs = std::move(receiver)]() mutable {
    while (auto job = jobs.recv()) {
      try {
        (*job)();
      } catch (...) {
        panics::panic_from_current_exception();
      }
    }
  });
  if (!started) return std::unexpected(std::move(started).error());
  return std::unique_ptr<BlockingWorker>(new BlockingWorker(std::move(sender)));
}

bool BlockingWorker::run(std::function<void()> job) { return jobs_.send(std::move(job)).has_value(); }

}  // namespace kestrovin::ipc
