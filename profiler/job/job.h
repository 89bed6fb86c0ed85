#pragma once
// The running job and the generation of its report on the memory state thread.

#include <string>

#include "memory/commands.h"

namespace kestrovin::job {

// The job that a report covers. A finished job travels to the memory state thread inside a
// dump command, which owns it while the report is written.
struct CurrentJob {
  std::string debug() const { return "CurrentJob {}"; }
};

// Writes the finished job's report from the state thread's tracker state and hands it on.
// Runs only on the memory state thread.
void generate_and_upload_report(CurrentJob job, memory::api::TrackerState& state);

// The finished job as a dump command carries it: its report, written on the state thread.
memory::api::JobReport report_on_state_thread(CurrentJob job);

}  // namespace kestrovin::job
