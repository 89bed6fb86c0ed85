#include "job/current_job.h"

namespace kestrovin::job {

// Reports are not written yet: the dump command still runs its whole sequence around this
// call, so its waiter is answered as it will be once reports exist.
void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state) {
  (void)job;
  (void)state;
}

}  // namespace kestrovin::job
