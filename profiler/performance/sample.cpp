#include "performance/sample.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "native_thread/native_thread.h"
#include "performance/linux.h"
#include "python/thread_stack.h"

namespace kestrovin::performance {

namespace {

struct StatusText {
  std::string_view display;
  std::string_view extended;
  std::string_view variant;
  svg::Rgb color;
};

constexpr svg::Rgb RUNNING_COLOR{178, 178, 255};
constexpr svg::Rgb WAITING_COLOR{255, 178, 100};

constexpr std::array<StatusText, THREAD_STATUS_COUNT> STATUS_TEXTS = {{
    {"CPU", "\u27A4 CPU \u27A4", "Running", RUNNING_COLOR},
    {"Waiting", "\u29D7 Waiting \u29D7", "Waiting", WAITING_COLOR},
    {"Uninterruptible wait", "\u29D7 Uninterruptible wait \u29D7", "Uninterruptible", WAITING_COLOR},
    {"Other", "? Other ?", "Other", WAITING_COLOR},
}};

const StatusText& text_of(ThreadStatus s) { return STATUS_TEXTS[static_cast<size_t>(s) & 3]; }

}  // namespace

std::string_view display_name(ThreadStatus status) { return text_of(status).display; }
std::string_view get_extended_name(ThreadStatus status) { return text_of(status).extended; }
std::string_view variant_name(ThreadStatus status) { return text_of(status).variant; }
svg::Rgb get_color(ThreadStatus status) { return text_of(status).color; }

std::string get_css_color(ThreadStatus status) {
  const svg::Rgb c = get_color(status);
  char text[8];
  std::snprintf(text, sizeof text, "#%x%x%x", c.red, c.green, c.blue);
  return text;
}

bool SystemInformation::refresh_process(uint64_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%llu", static_cast<unsigned long long>(pid));
  struct stat info;
  return ::stat(path, &info) == 0;
}

ProcessPerformanceSample ProcessPerformanceSample::current_process(SystemInformation& system) {
  ProcessPerformanceSample sample;
  sample.pid = ProcessUid{static_cast<uint64_t>(getpid())};
  const bool found = system.refresh_process(sample.pid.value);
  auto callstacks = python::ALL_THREAD_FRAMES->get_callstacks();
  // A failed query counts as no run states at all.
  linux::RunStates statuses = found ? linux::get_thread_statuses().value_or(linux::RunStates()) : linux::RunStates();

  util::HashSet<ThreadId> python_threads;
  python_threads.reserve(callstacks.size());
  sample.python_thread_callstacks.reserve(callstacks.size());
  for (auto& [thread, callstack] : callstacks) {
    python_threads.insert(thread);
    auto status = statuses.threads.find(thread);
    sample.python_thread_callstacks.push_back(PythonThreadSample{
        thread, std::move(callstack), status == statuses.threads.end() ? ThreadStatus::Other : status->second});
  }

  if (found) {
    const auto libraries = native_thread::NativeThreadsIdentifier::new_();
    for (const auto& [thread, status] : statuses.threads) {
      if (python_threads.contains(thread)) continue;
      // The main thread runs the interpreter: outside Python frames it is starting up or ending
      // (a forked child's, once sys.exit has unwound its stack, until the process is gone), not
      // a native thread of an unknown library.
      if (thread == statuses.main_thread) continue;
      // The profiler's own threads have no identity and are never counted.
      if (auto library = libraries.get_function_id(thread)) sample.native_threads[*library][status] += 1.0f;
    }
    // A kernel thread the profiler never saw start is a thread of an unidentified library.
    for (ThreadStatus status : statuses.unregistered) sample.native_threads[native_thread::UNIDENTIFIED][status] += 1.0f;
  }
  return sample;
}

namespace {

// Truncation anywhere inside the sample is reported against the sample as a whole.
std::unexpected<Error> sample_error(Error error, int fields_read) {
  if (error.display() == codec::Reader::end_of_input().error().display()) {
    return make_error("invalid length " + std::to_string(fields_read) + ", expected " +
                      std::string(ProcessPerformanceSample::EXPECTING));
  }
  return std::unexpected(std::move(error));
}

}  // namespace

Result<ProcessPerformanceSample> ProcessPerformanceSample::decode(codec::Reader& r) {
  ProcessPerformanceSample out;
  auto pid = r.u64();
  if (!pid) return sample_error(pid.error(), 0);
  out.pid = ProcessUid{*pid};

  // Each entry is at least its thread id, an empty call stack's count and its status.
  auto threads = r.count(8 + 8 + 4);
  if (!threads) return sample_error(threads.error(), 1);
  out.python_thread_callstacks.reserve(*threads);
  for (uint64_t i = 0; i < *threads; ++i) {
    auto thread = r.u64();
    if (!thread) return sample_error(thread.error(), 1);
    auto callstack = Callstack::decode(r);
    if (!callstack) return sample_error(callstack.error(), 1);
    auto status = r.variant_index(THREAD_STATUS_COUNT);
    if (!status) return sample_error(status.error(), 1);
    out.python_thread_callstacks.push_back(
        PythonThreadSample{*thread, std::move(*callstack), static_cast<ThreadStatus>(*status)});
  }

  auto libraries = r.count(8 + 4 * THREAD_STATUS_COUNT);
  if (!libraries) return sample_error(libraries.error(), 2);
  out.native_threads.reserve(*libraries);
  for (uint64_t i = 0; i < *libraries; ++i) {
    auto library = FunctionId::decode(r);
    if (!library) return sample_error(library.error(), 2);
    StatusCounts counts;
    for (float& c : counts.counts) {
      auto value = r.f32();
      if (!value) return sample_error(value.error(), 2);
      c = *value;
    }
    out.native_threads.insert_or_assign(*library, counts);
  }
  return out;
}

}  // namespace kestrovin::performance
