/*
 * Checks panic handling, with each test that touches process-wide state running in a forked child
 * so the parent keeps a clean hook and broken flag. The tests cover when failpoints fire, and show
 * that installing the panic hook is what makes a panic mark profiling as broken. They also check
 * that set_broken stops tracking on each thread that calls it and that a drop guard runs once.
 * Finally, catch_at_entry and the program's own threads must turn every kind of exception into a
 * panic. The helpers capture a child's standard error and count the matches of a text in it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/panics.h"
#include "core/thread_state.h"
#include "native_thread/native_thread.h"
#include "util/util.h"

#include "byte_and_child_helpers.h"

using namespace kestrovin;

using kestrovin::testing::child_exit_status;

namespace {

// Runs `body` in a forked child with its standard error going to a file; returns the exit status
// and what the child wrote there.
template <class F>
std::pair<int, std::string> in_child_with_stderr(F body) {
  // mkstemp rewrites the XXXXXX in place and opens the file, so the path must be a writable array
  // rather than a literal.
  char path[] = "/tmp/kestrovin-panics-XXXXXX";
  int fd = mkstemp(path);
  int status = child_exit_status([&] {
    // The redirection happens only in the child, so the parent's standard error stays as it was.
    // The parent reads the child's output back from the file.
    dup2(fd, STDERR_FILENO);
    return body();
  });
  std::string text;
  // The file is read only after child_exit_status has returned the status, so it holds all that
  // the child wrote.
  if (FILE* f = std::fopen(path, "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  close(fd);
  unlink(path);
  return {status, text};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one byte past each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

constexpr int NO_PANIC = 0;
// An arbitrary exit code for a panic with the expected message. reach returns 3 for a panic with
// any other message, which is distinct from both of these.
constexpr int PANICKED = 42;

int reach(const char* name) {
  try {
    panics::failpoint(name);
  } catch (const Panic& p) {
    // The message must match exactly, so a panic from somewhere other than this failpoint does not
    // pass as PANICKED.
    return std::string(p.message()) == std::string("Failpoint injected: ") + name ? PANICKED : 3;
  }
  return NO_PANIC;
}

}  // namespace

#ifdef KESTROVIN_DEBUG
// From the table: the preinit point fires without the hook only while KESTROVIN_FAILPOINT is
// unset. The named point needs the hook.
TEST(Failpoints, WhenTheyFire) {
  struct Case {
    const char* name;
    const char* failpoint;
    const char* preinit;
    bool hook_installed;
    const char* reached;
    int expected;
  } cases[] = {
      {"named point before the hook: nothing", "spot", nullptr, false, "spot", NO_PANIC},
      {"named point once the hook is installed", "spot", nullptr, true, "spot", PANICKED},
      {"another point", "spot", nullptr, true, "elsewhere", NO_PANIC},
      {"preinit alone fires before the hook", nullptr, "early", false, "early", PANICKED},
      {"preinit ignored while the other is set and no hook", "anything", "early", false, "early", NO_PANIC},
      {"preinit fires once the hook is in, other set", "anything", "early", true, "early", PANICKED},
      {"nothing configured", nullptr, nullptr, true, "spot", NO_PANIC},
  };
  for (const auto& c : cases) {
    int status = child_exit_status([&] {
      // The child inherits the parent's environment, so both variables are cleared before each
      // case sets its own.
      unsetenv("KESTROVIN_FAILPOINT");
      unsetenv("KESTROVIN_FAILPOINT_PREINIT");
      if (c.failpoint) setenv("KESTROVIN_FAILPOINT", c.failpoint, 1);
      if (c.preinit) setenv("KESTROVIN_FAILPOINT_PREINIT", c.preinit, 1);
      if (c.hook_installed) panics::install_panic_hook();
      return reach(c.reached);
    });
    EXPECT_EQ(status, c.expected) << c.name;
  }
}
#endif

// A panic raised before the hook is installed must leave the flag clear (exit 1). A panic raised
// after it, even on another thread, sets the process-wide flag.
TEST(PanicHook, MarksBrokenOnlyOnceInstalled) {
  int status = child_exit_status([] {
    try {
      panic("before the hook");
    } catch (const Panic&) {
    }
    if (panics::PROFILING_BROKEN.is_broken()) return 1;
    panics::install_panic_hook();
    std::thread([] {
      try {
        panic("on another thread");
      } catch (const Panic&) {
      }
    }).join();
    return panics::PROFILING_BROKEN.is_broken() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(PanicHook, InstalledTwiceStillPrintsOnceAndMarksBroken) {
  // A hook that chained to itself would call itself for ever (a tail call: the stack does not
  // even run out), so the child is ended if it does not finish.
  auto [status, err] = in_child_with_stderr([] {
    // If the child is still running after 30 seconds, SIGALRM's default action ends it, so the
    // status is not 0 and the test fails instead of hanging.
    alarm(30);
    panics::install_panic_hook();
    panics::install_panic_hook();
    try {
      panic("twice installed");
    } catch (const Panic&) {
    }
    return panics::PROFILING_BROKEN.is_broken() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // A hook that ran twice would print the message twice.
  EXPECT_EQ(count(err, "twice installed"), 1u) << err;
}

TEST(ProfilingBroken, SetBrokenStopsTrackingOnEveryCallingThread) {
  int status = child_exit_status([] {
    using namespace memory::thread_state;
    enable_tracking_on_thread_start();
    panics::PROFILING_BROKEN.set_broken();
    // Two conditions must hold: the flag is set, and this thread, which had tracking enabled, no
    // longer tracks.
    if (!panics::PROFILING_BROKEN.is_broken() || should_track()) return 1;
    // A second thread calling it after the flag is already set still stops tracking there.
    bool other_tracks = true, seen_broken = false;
    std::thread([&] {
      enable_tracking_on_thread_start();
      // This thread sees the flag already set before its own call, yet set_broken must still stop
      // its tracking.
      seen_broken = panics::PROFILING_BROKEN.is_broken();
      panics::PROFILING_BROKEN.set_broken();
      other_tracks = should_track();
    }).join();
    return (seen_broken && !other_tracks) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(DropGuard, RunsExactlyOnceAlsoWhenUnwinding) {
  int runs = 0;
  try {
    auto guard = util::drop_guard([&] { runs++; });
    // The moved-from guard must not run the callback; only `moved` does, when the throw unwinds
    // out of the try block.
    auto moved = std::move(guard);
    throw Panic("unwinding");
  } catch (const Panic&) {
  }
  EXPECT_EQ(runs, 1);
}

TEST(CatchAtEntry, EveryExceptionBecomesAPanicAndTheFallbackIsReturned) {
  struct Case {
    const char* name;
    void (*thrower)();
  } cases[] = {
      {"panic", [] { panic("inner"); }},
      {"standard exception", [] { throw std::runtime_error("boom"); }},
      {"anything else", [] { throw 7; }},
  };
  for (const auto& c : cases) {
    int status = child_exit_status([&] {
      panics::install_panic_hook();
      // The fallback returns 2, which differs from the body's 1, so result 2 shows that the
      // exception was caught rather than the body finishing.
      int result = panics::catch_at_entry(
          [&]() -> int {
            c.thrower();
            return 1;
          },
          [] { return 2; });
      if (result != 2) return 1;
      // With the hook installed, even a thrown int, which is not a Panic, must leave profiling
      // marked as broken.
      return panics::PROFILING_BROKEN.is_broken() ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
  // This runs in the parent with no exception, so the body's value comes back and the fallback is
  // not called.
  EXPECT_EQ(panics::catch_at_entry([] { return 5; }, [] { return 6; }), 5);
}

TEST(OwnThreads, AnyExceptionFromTheBodyBecomesAPanicAndOnlyEndsThatThread) {
  struct Case {
    const char* name;
    void (*thrower)();
    const char* printed;
  } cases[] = {
      {"panic", [] { panic("own thread gave up"); }, "kestrovin panicked: own thread gave up"},
      {"standard exception", [] { throw std::runtime_error("boom"); }, "unexpected exception: boom"},
      {"out of memory", [] { throw std::bad_alloc(); }, "unexpected exception: std::bad_alloc"},
      {"anything else", [] { throw 7; }, "unexpected exception of unknown type"},
  };
  for (const auto& c : cases) {
    auto [status, err] = in_child_with_stderr([&] {
      panics::install_panic_hook();
      // The thread is not detached, so pthread_join can wait for it. An empty result means the
      // spawn failed, and the child exits with 1.
      auto thread = native_thread::spawn_own_thread("thrower", c.thrower, /*detached=*/false);
      if (!thread) return 1;
      pthread_join(*thread, nullptr);
      // Reaching this point after the join shows that the thrower ended only its own thread and
      // the process went on.
      return panics::PROFILING_BROKEN.is_broken() ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << c.name;
    // Each kind of exception prints its own text. For std::bad_alloc that text is its what()
    // string.
    EXPECT_NE(err.find(c.printed), std::string::npos) << c.name << ": " << err;
  }
}
