#pragma once
// The running job and the generation of its report on the memory state thread.

#include <string>

namespace kestrovin::memory::api {
struct TrackerState;
}

namespace kestrovin::job {

// The job that a report covers. A finished job travels to the memory state thread inside a
// dump command, which owns it while the report is written.
struct CurrentJob {
  std::string debug() const { return "CurrentJob {}"; }
};

// Writes the finished job's report from the state thread's tracker state and hands it on.
// Runs only on the memory state thread.
void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state);

}  // namespace kestrovin::job
