/*
 * Checks that function identities and callstack fingerprints are deterministic, including across
 * fork, and that distinct inputs give distinct values. It then checks the registry that reports
 * whether a fingerprint is new. Stacks are built from CallSiteIds through the site and stack
 * helpers, and fingerprints are compared whole or by their halves hash1 and hash2. in_forked_child
 * runs a lambda in a forked child and sends its fingerprint and exit code back over a pipe, so
 * values computed in a separate process can be compared. The last test uses the process-wide
 * registry and rebuilds it only inside the child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callstack/callstack.h"
#include "callstack/fingerprint.h"
#include "python/current_fingerprint.h"
#include "python/function_id.h"

using namespace kestrovin;
using namespace kestrovin::memory::memorytracking;
using python::calculate_function_id;
using python::callstack_fingerprint;
using python::CallstackFingerprint;

namespace {

// Function ids here are plain test numbers passed to FunctionId::new_, not identities computed
// from a definition.
CallSiteId site(uint64_t f, LineNumberInfo l) { return CallSiteId::new_(FunctionId::new_(f), l); }

Callstack stack(std::vector<CallSiteId> v) { return Callstack::from_vec(std::move(v)); }

// Runs `child` in a forked child and returns the 16 bytes it writes to the pipe.
template <class F>
std::pair<CallstackFingerprint, int> in_forked_child(F child) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    close(fds[0]);
    auto [fp, code] = child();
    ssize_t n = write(fds[1], &fp, sizeof fp);
    // _exit skips atexit handlers and static destructors of the copied test process; a short write
    // turns into exit code 99, so the caller's check on the code fails.
    _exit(n == sizeof fp ? code : 99);
  }
  // The parent must close its write end, or read would block for ever if the child exited without
  // writing, since the pipe would still have a writer.
  close(fds[1]);
  CallstackFingerprint fp{};
  EXPECT_EQ(read(fds[0], &fp, sizeof fp), static_cast<ssize_t>(sizeof fp));
  close(fds[0]);
  int status = 0;
  // Reaps the child before its status is read; WEXITSTATUS means something only when WIFEXITED
  // holds.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return {fp, WEXITSTATUS(status)};
}

}  // namespace

TEST(FunctionIdentity, SameDefinitionSameIdentity) {
  // Literals and freshly built std::string objects must give the same identity, so it depends on
  // the characters and not on where they are stored.
  EXPECT_EQ(calculate_function_id("/app/mod.py", "handler", 12), calculate_function_id("/app/mod.py", "handler", 12));
  auto fresh = [] { return calculate_function_id(std::string("/app/mod.py"), std::string("handler"), 12); };
  EXPECT_EQ(fresh(), calculate_function_id("/app/mod.py", "handler", 12));
}

TEST(FunctionIdentity, EveryPartOfTheDefinitionCounts) {
  // Each of these differs from the others in one part only, or by moving characters across the
  // boundary between file name and function name; all identities must differ.
  std::vector<std::tuple<std::string, std::string, int32_t>> definitions = {
      {"/app/mod.py", "handler", 12},
      {"/app/mod.p", "yhandler", 12},   // last character of the file moved to the function
      {"/app/mod.pyh", "andler", 12},   // first character of the function moved to the file
      {"/app/mod.py", "handler", 13},
      {"/app/mod.py", "handler", -12},
      {"/app/mod.py", "handler", 0},
      {"/app/mod.py", "handler", INT32_MIN},
      {"/app/mod.py", "Handler", 12},
      {"/app/mod2.py", "handler", 12},
      {"", "", 0},
      {"ab", "", 0},
      {"a", "b", 0},
      {"", "ab", 0},
      {"non-python-thread", "", 0},
      {"", "non-python-thread", 0},
  };
  std::set<uint64_t> ids;
  for (const auto& [file, function, line] : definitions) ids.insert(calculate_function_id(file, function, line).as_u64());
  // A set drops duplicates, so any collision among the 15 definitions makes its size smaller than
  // the vector's.
  EXPECT_EQ(ids.size(), definitions.size());
}

TEST(FunctionIdentity, SameInForkedChild) {
  // Computed once here and once after fork; the test expects equality, so the identity may not
  // depend on anything that differs between the two processes.
  auto parent = calculate_function_id("/lib/libfoo.so", "non-python-thread", 0);
  auto [fp, code] = in_forked_child([] {
    auto id = calculate_function_id("/lib/libfoo.so", "non-python-thread", 0);
    // hash1 only carries the id because in_forked_child sends a fingerprint; hash2 is left at 0
    // and not checked.
    return std::pair{CallstackFingerprint{id.as_u64(), 0}, 0};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fp.hash1, parent.as_u64());
}

TEST(CallstackFingerprints, SameStackSameFingerprint) {
  auto a = stack({site(1, LineNumberInfo::bytecode_index(6)), site(2, LineNumberInfo::line_number(40))});
  Callstack copy = a;
  EXPECT_EQ(callstack_fingerprint(a), callstack_fingerprint(copy));
  // A default-constructed stack and one built from an empty vector must hash alike.
  EXPECT_EQ(callstack_fingerprint(Callstack()), callstack_fingerprint(stack({})));
}

TEST(CallstackFingerprints, DistinctStacksDistinctFingerprints) {
  std::vector<Callstack> stacks = {
      Callstack(),
      stack({site(1, LineNumberInfo::line_number(5))}),
      stack({site(1, LineNumberInfo::bytecode_index(5))}),  // same number, other variant
      stack({site(1, LineNumberInfo::line_number(6))}),
      stack({site(2, LineNumberInfo::line_number(5))}),
      stack({site(1, LineNumberInfo::line_number(5)), site(2, LineNumberInfo::line_number(5))}),
      stack({site(2, LineNumberInfo::line_number(5)), site(1, LineNumberInfo::line_number(5))}),  // order
      stack({site(1, LineNumberInfo::line_number(5)), site(2, LineNumberInfo::bytecode_index(5))}),
      stack({site(0, LineNumberInfo::line_number(0))}),
      stack({site(UINT64_MAX, LineNumberInfo::line_number(0))}),
  };
  std::set<uint64_t> h1, h2;
  for (const auto& s : stacks) {
    auto fp = callstack_fingerprint(s);
    h1.insert(fp.hash1);
    h2.insert(fp.hash2);
    // The two seed sets differ, so the halves are independent hashes.
    EXPECT_NE(fp.hash1, fp.hash2) << s.debug();
  }
  // Each half must separate all ten stacks on its own, not only the pair taken together.
  EXPECT_EQ(h1.size(), stacks.size());
  EXPECT_EQ(h2.size(), stacks.size());
}

TEST(CallstackFingerprints, SameInForkedChild) {
  auto s = stack({site(7, LineNumberInfo::bytecode_index(6)), site(9, LineNumberInfo::line_number(3))});
  auto [fp, code] = in_forked_child([&] { return std::pair{callstack_fingerprint(s), 0}; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fp, callstack_fingerprint(s));
}

TEST(FingerprintRegistry, RegistersEachFingerprintOnce) {
  python::FingerprintRegistry registry;
  // Order inside the pair matters: {2, 1} is new after {1, 2}, and only the first call for a given
  // value returns true.
  EXPECT_TRUE(registry.maybe_register({1, 2}));
  EXPECT_FALSE(registry.maybe_register({1, 2}));
  EXPECT_TRUE(registry.maybe_register({2, 1}));
  EXPECT_TRUE(registry.maybe_register({1, 3}));
  EXPECT_FALSE(registry.maybe_register({2, 1}));
}

TEST(FingerprintRegistry, ExactlyOneWinnerPerFingerprintAcrossThreads) {
  python::FingerprintRegistry registry;
  constexpr int kThreads = 8;
  constexpr uint64_t kFingerprints = 2000;
  // Counts true results across all threads; all 8 threads offer the same 2000 fingerprints, so one
  // winner each gives exactly 2000.
  std::atomic<uint64_t> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kFingerprints; ++i)
        if (registry.maybe_register({i, i * 31})) wins.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), kFingerprints);
}

TEST(FingerprintRegistry, ProcessRegistryStartsEmptyAgainWhenRebuilt) {
  // A reference to the process-wide registry, reached through ->; entries added here stay for the
  // rest of the process, so it uses site 77, which no other test in this file uses.
  auto& registry = python::LOCAL_PROCESS_FINGERPRINT_REGISTRY;
  CallstackFingerprint fp = callstack_fingerprint(stack({site(77, LineNumberInfo::bytecode_index(8))}));
  EXPECT_TRUE(registry->maybe_register(fp));
  EXPECT_FALSE(registry->maybe_register(fp));

  // A forked child inherits the parent's registry until it is rebuilt, then announces again.
  auto [unused, code] = in_forked_child([&] {
    // Bits are set only when a check fails, so exit code 0 means all three held.
    int result = 0;
    if (registry->maybe_register(fp)) result |= 1;  // inherited: must be known
    // After fork the child has its own copy of memory, so rebuilding here leaves the parent's
    // registry as it was.
    python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    if (!registry->maybe_register(fp)) result |= 2;  // rebuilt: must be new
    if (registry->maybe_register(fp)) result |= 4;
    return std::pair{CallstackFingerprint{}, result};
  });
  (void)unused;
  EXPECT_EQ(code, 0) << "bit 1: child lost the inherited entry; bit 2: rebuilt registry not empty; bit 4: "
                        "rebuilt registry does not remember";
  // The parent's registry is untouched by the child.
  EXPECT_FALSE(registry->maybe_register(fp));
}
