#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/safe_lazy.h"

using kestrovin::fork::LazyCell;

namespace {

std::atomic<int> BUILDS{0};
std::atomic<bool> FAIL_NEXT{false};

int build_value() {
  BUILDS.fetch_add(1);
  if (FAIL_NEXT.exchange(false)) throw std::runtime_error("builder failed");
  return 42;
}

}  // namespace

TEST(LazyCell, ABuilderThatThrowsLeavesTheCellUnbuiltAndUnlocked) {
  // In a child, so that a cell left locked shows as a missing exit instead of a hung test run.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    static LazyCell<int> cell(&build_value);
    BUILDS = 0;
    FAIL_NEXT = true;
    try {
      cell.get();
      _exit(1);
    } catch (const std::runtime_error&) {
    }
    if (cell.is_built()) _exit(2);
    // Another thread can take the cell's lock, and this one builds on the next call.
    int seen = 0;
    std::thread([&] { seen = cell.get(); }).join();
    _exit(seen == 42 && cell.get() == 42 && BUILDS == 2 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LazyCell, RacingThreadsBuildOnceAndSeeOneValue) {
  static LazyCell<int> cell(&build_value);
  BUILDS = 0;
  std::vector<std::thread> threads;
  std::vector<const int*> seen(8);
  for (size_t i = 0; i < seen.size(); i++) threads.emplace_back([&, i] { seen[i] = &cell.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(BUILDS, 1);
  for (const int* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], 42);
}

// ---- the rebuild table ---------------------------------------------------------------------

namespace table_test {

int build_early() { return 1; }
int build_late() { return 2; }
int THREAD_VALUE = 7;
void reinitialize_THREAD_VALUE() { THREAD_VALUE = 0; }

// Defined out of rank order on purpose: the table sorts by rank, and keeps registration order
// among equal ranks.
KESTROVIN_DEFINE_REBUILDABLE_STATIC(int, LATE_VALUE, build_late, 1001);
KESTROVIN_DEFINE_REBUILDABLE_STATIC(int, EARLY_VALUE, build_early, 1000);
KESTROVIN_REGISTER_THREAD_LOCAL_REBUILD(THREAD_VALUE, 1000);

}  // namespace table_test

TEST(RebuildTable, RowsInRankOrderAndRebuildAllResetsEachOne) {
  std::vector<std::string> names;
  int previous_rank = INT32_MIN;
  for (auto* row = kestrovin::fork::rebuild_table(); row != nullptr; row = row->next()) {
    EXPECT_LE(previous_rank, row->rank()) << row->name();
    previous_rank = row->rank();
    names.push_back(row->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"EARLY_VALUE", "THREAD_VALUE", "LATE_VALUE"}));

  EXPECT_EQ(*table_test::EARLY_VALUE + *table_test::LATE_VALUE, 3);
  ASSERT_TRUE(table_test::EARLY_VALUE.cell().is_built() && table_test::LATE_VALUE.cell().is_built());
  kestrovin::fork::rebuild_all();
  EXPECT_FALSE(table_test::EARLY_VALUE.cell().is_built());
  EXPECT_FALSE(table_test::LATE_VALUE.cell().is_built());
  EXPECT_EQ(table_test::THREAD_VALUE, 0);
  EXPECT_EQ(*table_test::LATE_VALUE, 2) << "built again on the next use";
}
