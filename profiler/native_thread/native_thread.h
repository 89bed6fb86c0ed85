#pragma once
// Native threads: the identity of the library that started each thread (set by the interposed
// pthread_create in interpose/, read by the call-stack fingerprint and the sampler), the
// thread-to-library map, the tid registry, and the one helper through which the profiler
// starts every thread of its own.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "callstack/callstack.h"
#include "core/thread_state.h"
#include "util/hash.h"
#include "util/result.h"

namespace kestrovin::native_thread {

using memory::memorytracking::FunctionId;

// The identity that stands for an unidentified library.
inline constexpr FunctionId UNIDENTIFIED = FunctionId::unknown();

// The file path of the loaded image holding `address`; none when the dynamic linker cannot tell.
std::optional<std::string> get_dll_name(const void* address);

// Resolves the system pthread_create now (a panic "Failed to load pthread_create()" if it can't).
void startup_environment_check();
// The system's pthread_create (a panic if it can't be resolved).
int call_real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                             void* argument);
// The same without panicking: null when it can't be resolved.
using PthreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreateFunction real_pthread_create_or_null() noexcept;

// The calling thread's library identity (all ones when unidentified; none for a thread whose
// start routine lies in this library).
std::optional<FunctionId> get_current_thread_function_id();
// One call site of that identity at line 0, or none when the identity is absent.
std::optional<memory::memorytracking::Callstack> get_current_thread_callstack();
void reinitialize_THREAD_LOCAL_DLL();
// Sets the calling thread's library identity (none: a thread started from this library).
void set_current_thread_library(std::optional<FunctionId> identity) noexcept;
// Records the calling thread in the thread-to-library map and the tid registry.
void record_current_thread(std::optional<FunctionId> identity);
void reinitialize_TID_TO_DLL_static();
// Builds the thread-to-library map now, on the creating thread, so that the new thread's first
// record does not.
void prepare_thread_to_library_map();

// A copy of the thread-to-library map, taken under its lock once per sample.
class NativeThreadsIdentifier {
 public:
  static NativeThreadsIdentifier new_();
  // All ones for a thread not in the snapshot; none for a thread started from this library.
  std::optional<FunctionId> get_function_id(uint64_t thread_id) const;

 private:
  util::HashMap<uint64_t, std::optional<FunctionId>> map_;
};

// Which descriptor table a thread of the profiler's own works in.
enum class Descriptors : uint8_t {
  // The program's: for threads that make no descriptors while the program runs, or that use
  // descriptors other threads make later (a runtime's sockets, say).
  Shared,
  // One of its own, holding none of the program's descriptors. A thread that opens and closes
  // files while the program runs must not take numbers from the program's table: the program may
  // have found such a number free a moment before and be about to dup2() onto it (it would get
  // EBUSY, or have its new descriptor read from and closed under it). Copies of the program's
  // descriptors are closed, so the thread never keeps the program's files or pipes open. Its
  // standard streams are /dev/null; its messages go to the program's standard error through
  // util/startup_stderr.h.
  Own,
  // The same with a copy of the program's standard error, for the thread's messages (standard
  // input and output are /dev/null there). For threads that live a moment, while their caller
  // waits for them.
  OwnWithStderr,
  // The same with /dev/null as standard input, output and error: for threads that may outlive a
  // moment, which must not keep the program's standard error open (its reader would wait for
  // its end as long as they live). Their messages reach it through a copy taken only while they
  // are written (util/startup_stderr.h).
  OwnWithNullStdio,
};

// Starts a thread of the profiler itself: calls the system's pthread_create directly (never the
// interposed one), records the thread with an absent identity (so the sampler leaves it out),
// registers its kernel tid, and runs `body` with tracking switched off for good, in the
// descriptor table `descriptors` asks for. While profiling works it returns only once the thread
// is recorded, so that no sample finds it unknown and counts it, unless `started` is Promptly (for
// a thread that no sample can meet before it records itself, with a creator that must not wait
// for it to be scheduled). `detached` threads are never joined. `name` (at most 15 bytes) is given
// to the kernel when not empty.
enum class Started : uint8_t { Recorded, Promptly };
Result<pthread_t> spawn_own_thread(std::string name, std::function<void()> body, bool detached = true,
                                   Descriptors descriptors = Descriptors::Shared, Started started = Started::Recorded);

// Gives the calling thread a descriptor table of its own (`kind` not Shared), made with
// close_range(CLOSE_RANGE_UNSHARE) or, where that is missing, unshare(CLONE_FILES). False when
// the kernel (or a seccomp filter) refuses both: the thread then goes on in the shared table.
// Threads it starts afterwards share its table (and know it: has_own_descriptor_table). The
// thread blocks every signal first: the program's handlers run on the program's threads, where
// its descriptors are.
bool take_own_descriptor_table(Descriptors kind) noexcept;

// Whether the calling thread works in a descriptor table other than the program's: one it took,
// or its creator's when that was one (a thread started with Descriptors::Shared by such a thread).
// No code of the program may run on such a thread (it would not find the program's descriptors),
// so it never takes the interpreter lock.
bool has_own_descriptor_table() noexcept;
// Called by a thread started with Descriptors::Shared: it works in its creator's table.
void shares_creators_descriptor_table(bool creators_is_own) noexcept;
// Whether threads of this process get tables of their own: the outcome of the last attempt (in a
// forked child, of its parent's, since seccomp filters are inherited); false before any.
bool own_tables_work() noexcept;

// Runs `body` on a thread of the profiler's own in a table of its own (OwnWithStderr) and
// returns when it has ended; when no thread can be started, `body` runs here.
void run_with_own_descriptors(const std::function<void()>& body);

// The kernel tid -> pthread_t registry, which stands in for asking the kernel which pthread a
// kernel thread is. Filled by threads started through the thread-start wrapper, by threads that
// register Python frames, by the thread running start-up and by the profiler's own threads;
// rebuilt empty in a forked child.
//
// A thread's entry outlives the thread only until the next look for ended threads (each sample's
// listing of /proc/self/task, or a registration once enough entries may be stale, which asks the
// kernel about every entry): an entry whose tid that look did not list, and which the kernel
// confirms has gone, is forgotten, with the thread's entry in the
// thread-to-library map. So the tables hold about as many entries as there are threads, however
// many have come and gone, and a later thread given a reused tid (or a reused pthread_t) is not
// taken for the one that ended. Until then an ending thread keeps its entries, so its last moments
// are still counted as its own.
void register_current_tid();
void reinitialize_TID_REGISTRY_static();

// The tid named by an entry of /proc/self/task; none for "." and "..".
std::optional<pid_t> parse_tid(const char* name);

// Calls `each` with the name of every entry of the open directory `directory`, read with the
// kernel's own call (getdents64), so that it works in a descriptor table of a thread's own (see
// Descriptors) without a wrapper of the C library or of a tool seeing the number. `each` must
// not throw.
void for_each_entry(int directory, const std::function<void(const char*)>& each) noexcept;

// One look at this process's kernel threads against the tid registry: add every tid that
// /proc/self/task lists, then resolve.
class TidListing {
 public:
  void add(pid_t tid) { tids_.push_back(tid); }
  const std::vector<pid_t>& tids() const { return tids_; }
  // The pthread_t of each listed tid, in the order added; none for a tid the registry does not
  // hold (a kernel thread the profiler never saw start). Forgets the ended threads on the way.
  std::vector<std::optional<pthread_t>> resolve();

 private:
  std::vector<pid_t> tids_;
};

// Entries in the tid registry and in the thread-to-library map (tests).
struct TableSizes {
  size_t tids = 0;
  size_t libraries = 0;
};
TableSizes table_sizes();

}  // namespace kestrovin::native_thread
