// What a child forked through os.fork rebuilds: every rebuildable static of every layer and the
// surviving thread's values, in the order the fork child handler has always used.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/safe_lazy.h"

TEST(ForkRebuild, EveryRebuildableValueOnceInItsOrder) {
  std::vector<std::string> names;
  for (auto* row = kestrovin::fork::rebuild_table(); row != nullptr; row = row->next()) names.push_back(row->name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "THREAD_STACK", "THREAD_LOCAL_DLL", "PID", "UPDATE_STATE", "TID_TO_DLL", "TID_REGISTRY",
                       "LOCAL_PROCESS_FINGERPRINT_REGISTRY", "ALL_THREAD_FRAMES", "CONFIGURATION", "CHILD_QUEUE"}));
}
