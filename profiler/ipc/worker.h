#pragma once
// A thread of the profiler's own that runs blocking jobs one after the other, in order: what an
// async runtime's pool of blocking threads is to its tasks, started through the own-thread helper
// like every thread of the profiler (no library pool that starts threads by itself).

#include <functional>
#include <memory>
#include <string>

#include "util/channel.h"
#include "util/result.h"

namespace kestrovin::ipc {

class BlockingWorker {
 public:
  // Starts the thread. A job that throws is a panic (profiling is marked broken); the worker
  // goes on with the next one.
  static Result<std::unique_ptr<BlockingWorker>> start(std::string name);

  // Queues `job`; false once the thread has gone.
  bool run(std::function<void()> job);

  // The thread ends once the jobs already queued have run.
  ~BlockingWorker() = default;

 private:
  explicit BlockingWorker(util::Sender<std::function<void()>> jobs) : jobs_(std::move(jobs)) {}
  util::Sender<std::function<void()>> jobs_;
};

}  // namespace kestrovin::ipc
