#include "job/job.h"

#include <utility>

namespace kestrovin::job {

// Reports are not written yet: the dump command still runs its whole sequence around this
// call, so its waiter is answered as it will be once reports exist.
void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state) {
  (void)job;
  (void)state;
}

memory::api::JobReport report_on_state_thread(CurrentJob job) {
  return memory::api::JobReport([job = std::move(job)](memory::api::TrackerState& state) mutable {
    generate_and_upload_report(std::move(job), state);
  });
}

}  // namespace kestrovin::job
