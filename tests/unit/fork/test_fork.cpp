// What a child forked through os.fork rebuilds: every rebuildable static of every layer and the
// surviving thread's values, in the order the fork child handler uses. Each value
// enters the table where it is defined, with its rank; this list is the one place that shows
// them all. A new rebuildable value fails it until it is named here with its rank.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/safe_lazy.h"

TEST(ForkRebuild, EveryRebuildableValueOnceInItsOrder) {
  std::vector<std::string> names;
  for (auto* row = kestrovin::fork::rebuild_table(); row != nullptr; row = row->next())
    names.push_back(std::string(row->name()) + " " + std::to_string(row->rank()));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "THREAD_LOCAL_DLL 20",                    // native_thread/native_thread.cpp
                       "PID 30",                                 // memory/api.cpp
                       "UPDATE_STATE 40",                        // memory/api.cpp
                       "TID_TO_DLL 50",                          // native_thread/native_thread.cpp
                       "TID_REGISTRY 60",                        // native_thread/native_thread.cpp
                       "LOCAL_PROCESS_FINGERPRINT_REGISTRY 70",  // python/current_fingerprint.cpp
                       "ALL_THREAD_FRAMES 80",                   // python/thread_stack.cpp
                       "THREAD_STACK 85",                        // python/thread_stack.cpp
                       "CONFIGURATION 90",                       // core/configuration.cpp
                       "CHILD_QUEUE 100",                        // memory/api.cpp
                       "JOB_SESSION 110",                        // job/jobs.cpp
                       "TASK_READER 120",                        // performance/linux.cpp
                   }));
}
