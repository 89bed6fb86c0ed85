/*
 * Holds the process-wide spawner as a shared pointer under a mutex; spawn_thread copies the
 * pointer under the lock and calls it outside, so a spawner replaced meanwhile still serves a call
 * already under way.
 */
#include "vornet_client/thread_spawner.h"

#include <memory>
#include <mutex>

namespace vornet_client {

namespace {

std::mutex SPAWNER_MUTEX;
std::shared_ptr<const ThreadSpawner> SPAWNER;

}  // namespace

void set_thread_spawner(ThreadSpawner spawner) {
  auto next = spawner ? std::make_shared<const ThreadSpawner>(std::move(spawner)) : nullptr;
  std::lock_guard lock(SPAWNER_MUTEX);
  SPAWNER = std::move(next);
}

kestrovin::Result<void> spawn_thread(std::function<void()> body, ThreadTable table) {
  std::shared_ptr<const ThreadSpawner> spawner;
  {
    std::lock_guard lock(SPAWNER_MUTEX);
    spawner = SPAWNER;
  }
  if (!spawner) return kestrovin::make_error("no thread spawner is set for the report-service client");
  return (*spawner)(std::move(body), table);
}

}  // namespace vornet_client
