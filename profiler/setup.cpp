// Module `_kestrovin_setup`: `kestrovin_initialize(mode)` and `InitializationMode`.

#include "setup.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/configuration.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "fork/fork.h"
#include "ipc/child/child.h"
#include "ipc/framing.h"
#include "ipc/parent/child_process_manager.h"
#include "ipc/socket.h"
#include "job/jobs.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "native_thread/native_thread.h"
#include "processmem/linux.h"
#include "pyapi/entry.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "python/version.h"
#include "util/log.h"
#include "util/startup_stderr.h"
#include "vornet_client/thread_spawner.h"

namespace kestrovin {

namespace {

// ---- start-up steps that belong to other subsystems ------------------------------------------

// Child: starts the thread that forwards this process's tracking commands to the parent (it
// reads the local queue that the handle to the state thread sends into), and queues the
// registration of its exit handler.
void start_child_ipc(const configuration::Configuration& config) {
  memory::api::ChildQueue& queue = *memory::api::CHILD_QUEUE;
  ipc::child::ChildHooks hooks;
  // The parent is gone or unreachable: what would be queued from now on would never be sent.
  hooks.forwarding_lost = [] { memory::api::UPDATE_STATE->abort_profiling(); };
  auto started = ipc::child::run_ipc_child(std::get<configuration::ChildProcess>(config.mode).ipc_directory,
                                           std::move(queue.receiver), queue.finished, std::move(hooks));
  if (!started) panic("Failed to start the child IPC thread: " + started.error().display());
  ipc::child::register_shutdown_hook();
}

// Single-job mode: starts the job that covers the whole process. Returns false with a
// RuntimeError set when it cannot start.
bool start_automatic_job(const configuration::Configuration& config) {
  const auto& parent = std::get<configuration::ParentProcess>(config.mode);
  if (auto started = job::start_job(parent.job_id, parent.output_path); !started) {
    PyErr_SetString(PyExc_RuntimeError, started.error().display().c_str());
    return false;
  }
  return true;
}

// The report-service client starts its registration and upload threads through this: threads
// of the profiler's own, which never track and which the sampler leaves out. They connect, look
// up names and open files while the program runs: in a descriptor table of their own, or, for
// an upload, in the one of the report thread that hands it the archive's descriptor (itself a
// table of its own). They may retry for many minutes while the program runs on, so they keep no
// copy of its standard error: a program that points descriptor 2 elsewhere leaves whoever reads
// its standard error with an end of file, as it would without the profiler.
void set_report_service_thread_spawner() {
  vornet_client::set_thread_spawner([](std::function<void()> body, vornet_client::ThreadTable table) -> Result<void> {
    const auto descriptors = table == vornet_client::ThreadTable::Callers ? native_thread::Descriptors::Shared
                                                                          : native_thread::Descriptors::OwnWithNullStdio;
    auto spawned = native_thread::spawn_own_thread("", std::move(body), /*detached=*/true, descriptors);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return {};
  });
}

// Every parent: listens on the IPC socket for its children, and answers the sampler's requests
// for their samples. A channel that can't be set up (no descriptors left, say) is no reason to
// stop the program or its own profiling: its children run unprofiled.
void start_parent_ipc(const configuration::Configuration& config) {
  // In the debug deliverable: a start-up that fails after the automatic job started.
  panics::failpoint("parent_ipc_startup");
  const auto& parent = std::get<configuration::ParentProcess>(config.mode);
  auto manager =
      ipc::parent::ChildProcessManager::run_ipc_parent(parent.ipc_temp_directory, memory::api::UPDATE_STATE->get_sender());
  if (!manager) {
    ipc::print_error_line("=Kestrovin= Child processes will run unprofiled: " + manager.error().display() + "\n");
    return;
  }
  ipc::parent::set_child_process_manager(std::move(*manager));
}

// Start-up again in a child forked through os.fork (called by the fork handler).
bool start_up_after_fork() { return kestrovin_initialize(InitializationMode::ChildProcessPostFork); }

// Start-up adds to the start of every profiled program: with KESTROVIN_LOG=debug (target
// kestrovin::setup) each step says how long it took, in microseconds. Steps taken before the
// logger is installed are told with the first step after it.
class StepTimes {
 public:
  StepTimes() noexcept : start_(now_us()), last_(start_) {}
  void step(const char* name) noexcept {
    const int64_t now = now_us();
    if (log::enabled(TARGET, log::Level::Debug)) {
      try {
        log::debug(TARGET, "start-up step {}: {} us", name, now - last_);
      } catch (...) {  // out of memory: no line
      }
    }
    last_ = now;
  }
  void done() noexcept {
    if (log::enabled(TARGET, log::Level::Debug)) {
      try {
        log::debug(TARGET, "start-up took {} us", now_us() - start_);
      } catch (...) {
      }
    }
  }

 private:
  static constexpr std::string_view TARGET = "kestrovin::setup";
  static int64_t now_us() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
  }
  int64_t start_;
  int64_t last_;
};

// ---- the loader's variable -------------------------------------------------------------------

// The loader splits LD_PRELOAD at these.
constexpr std::string_view PRELOAD_SEPARATORS = " :";

bool same_file(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether an entry of LD_PRELOAD names this library, which the loader knows as `loaded`: by that
// name, by the file name that a bare name found on the loader's search path, or by another name
// of the same file.
bool names_this_library(const std::string& entry, const std::string& loaded) {
  if (entry == loaded) return true;
  if (entry.find('/') == std::string::npos) {
    const size_t slash = loaded.rfind('/');
    if (slash != std::string::npos && entry == std::string_view(loaded).substr(slash + 1)) return true;
  }
  return same_file(entry.c_str(), loaded.c_str());
}

// Programs that this process starts inherit LD_PRELOAD from the C environment: what the user
// preloaded stays there as they wrote it, and only this library's entries go (a value left
// naming nothing goes whole).
void remove_this_library_from_ld_preload() {
  const char* value = std::getenv("LD_PRELOAD");
  if (value == nullptr) return;
  const std::optional<std::string> loaded = native_thread::get_dll_name(reinterpret_cast<const void*>(&same_file));
  if (!loaded) {
    // Which entries are ours can't be told: none of them may reach a child.
    ::unsetenv("LD_PRELOAD");
    return;
  }
  const std::string_view text(value);
  const size_t first = std::min(text.find_first_not_of(PRELOAD_SEPARATORS), text.size());
  // The leading separators, then each kept entry with the separators that followed it; the last
  // kept entry ends the value with the value's own trailing separators.
  std::string kept(text.substr(0, first));
  size_t last_kept_end = std::string::npos;
  bool removed = false;
  for (size_t start = first; start < text.size();) {
    const size_t end = std::min(text.find_first_of(PRELOAD_SEPARATORS, start), text.size());
    const size_t next = std::min(text.find_first_not_of(PRELOAD_SEPARATORS, end), text.size());
    if (names_this_library(std::string(text.substr(start, end - start)), *loaded)) {
      removed = true;
    } else {
      kept.append(text.substr(start, end - start));
      last_kept_end = kept.size();
      kept.append(text.substr(end, next - end));
    }
    start = next;
  }
  if (!removed) return;
  if (last_kept_end == std::string::npos) {
    ::unsetenv("LD_PRELOAD");
    return;
  }
  kept.resize(last_kept_end);
  const size_t last = text.find_last_not_of(PRELOAD_SEPARATORS);
  kept.append(text.substr(last + 1));
  ::setenv("LD_PRELOAD", kept.c_str(), 1);
}

// The configuration has read the report service's credentials and taken them out of the C
// environment; the interpreter keeps copies of its own (os.environ, and posix.environ behind it),
// which `env=os.environ.copy()` would hand to a child. Requires the interpreter lock.
void forget_credentials_in_python() {
  for (const char* module_name : {"os", "posix"}) {
    pyapi::Owned module = pyapi::Owned::steal(PyImport_ImportModule(module_name));
    pyapi::Owned copy = module ? pyapi::Owned::steal(PyObject_GetAttrString(module.get(), "environ")) : pyapi::Owned();
    if (!copy) panic("Failed to remove the report service credentials: " + pyapi::take_error_text());
    // os.environ has str keys, posix.environ bytes.
    const bool bytes_keys = std::string_view(module_name) == "posix";
    for (const char* name : configuration::CREDENTIAL_VARIABLES) {
      pyapi::Owned key = pyapi::Owned::steal(bytes_keys ? PyBytes_FromString(name) : PyUnicode_FromString(name));
      pyapi::Owned removed =
          key ? pyapi::Owned::steal(PyObject_CallMethod(copy.get(), "pop", "OO", key.get(), Py_None)) : pyapi::Owned();
      if (!removed) panic("Failed to remove the report service credentials: " + pyapi::take_error_text());
    }
  }
}

// `write(data)`: writes the bytes to the run's standard error while the program's descriptor 2 is
// still it (util/startup_stderr.h) and says whether they were written. The companion package's
// lines go this way, as the library's do.
PyObject* py_write_startup_stderr(PyObject*, PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
  bool written = false;
  Py_BEGIN_ALLOW_THREADS  // a pipe's reader may be slow
  written = startup_stderr::write(std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  return PyBool_FromLong(written ? 1 : 0);
}

PyMethodDef WRITE_STARTUP_STDERR = {"write_startup_stderr", py_write_startup_stderr, METH_O,
                                    "write_startup_stderr(data)\n--\n\n"
                                    "Write to the standard error the run started with, while it is still there."};

// Hands the writer to the companion package, which shows the job's closing lines with it. A
// package that can't take it shows none; the program runs on. Requires the interpreter lock.
void give_package_the_stderr_writer() {
  pyapi::Owned writer = pyapi::Owned::steal(PyCFunction_New(&WRITE_STARTUP_STDERR, nullptr));
  pyapi::Owned api = writer ? pyapi::Owned::steal(PyImport_ImportModule("kestrovin.api")) : pyapi::Owned();
  pyapi::Owned done =
      api ? pyapi::Owned::steal(PyObject_CallMethod(api.get(), "_set_stderr_writer", "O", writer.get())) : pyapi::Owned();
  if (!done) log::debug("kestrovin::setup", "the companion package takes no writer: {}", pyapi::take_error_text());
}

}  // namespace

bool kestrovin_initialize(InitializationMode mode) {
  using namespace memory::thread_state;
  const bool after_fork = mode == InitializationMode::ChildProcessPostFork;
  StepTimes times;
  // Before anything is written: the stream the profiler's lines belong to. A forked child keeps
  // its parent's.
  if (!after_fork) startup_stderr::record();

  enable_tracking_on_thread_start();
  memory::allocation::startup_environment_check();
  // Everything below allocates without being tracked; the thread tracks once we return.
  NoTracking guard = prevent_tracking();
  // Before any reader of the process's memory is made on another thread.
  processmem::linux::MemoryReader::prepare_for_process();

  if (!after_fork) {
    if (!log::install_logger())
      panic("attempted to set a logger after the logging system was already initialized");
    panics::install_panic_hook();
  }
  times.step("tracking on, logger and panic hook");

  const configuration::Configuration& config = *configuration::CONFIGURATION;
  if (after_fork) KESTROVIN_ASSERT(config.is_child());
  times.step("configuration");

  remove_this_library_from_ld_preload();
  ::unsetenv("DYLD_INSERT_LIBRARIES");
  // Only a top-level process reads the credentials; a forked child inherited copies without them.
  if (!config.is_child()) {
    pyapi::Gil gil;
    forget_credentials_in_python();
    give_package_the_stderr_writer();
  }

  // The directory is this process's own: it goes when the process ends (a forked child never
  // removes it). Runs ended by os._exit or a signal left theirs: those go now.
  if (!config.is_child()) {
    const auto& ipc_directory = std::get<configuration::ParentProcess>(config.mode).ipc_temp_directory;
    ipc::remove_ipc_directory_at_exit(ipc_directory);
    // The interpreter's own exit functions run also when a KeyboardInterrupt ends the program,
    // which then dies of SIGINT without running the C library's.
    (void)Py_AtExit(ipc::remove_ipc_directory_now);
    ipc::remove_stale_ipc_directories(ipc_directory);
    times.step("environment and leftover IPC directories");
  }

  // Before any thread tracks and before the hook: registrations sent earlier would be dropped,
  // and each function and call stack is announced only once.
  memory::api::UPDATE_STATE->start_thread(config);
  times.step("state thread");

  python::startup_environment_check();
  native_thread::startup_environment_check();
  native_thread::register_current_tid();
  (void)PYTHON_VERSION();
  times.step("interpreter checks");
  {
    pyapi::Gil gil;
    python::install_custom_eval_function();
  }
  times.step("frame hook");

  if (!after_fork) {
    fork::register_fork_handlers(&start_up_after_fork);
    set_report_service_thread_spawner();
  }
  times.step("fork handlers");

  if (config.is_child()) {
    start_child_ipc(config);
    times.done();
    return true;
  }
  if (mode == InitializationMode::ParentProcessSingleJob) {
    job::register_shutdown_hook_for_process_mode();
    times.step("exit hook");
    if (!start_automatic_job(config)) return false;
    times.step("job");
  }
  start_parent_ipc(config);
  times.done();
  return true;
}

namespace {

// ---- Python class InitializationMode ---------------------------------------------------------

struct ModeObject {
  PyObject_HEAD
  InitializationMode value;
};

PyTypeObject* MODE_TYPE = nullptr;

const char* mode_name(InitializationMode m) {
  switch (m) {
    case InitializationMode::ParentProcessSingleJob: return "ParentProcessSingleJob";
    case InitializationMode::ParentProcessMultipleJobs: return "ParentProcessMultipleJobs";
    case InitializationMode::ChildProcessPostFork: return "ChildProcessPostFork";
  }
  return "?";
}

PyObject* mode_repr(PyObject* self) {
  return PyUnicode_FromFormat("InitializationMode.%s", mode_name(reinterpret_cast<ModeObject*>(self)->value));
}

PyObject* mode_int(PyObject* self) {
  return PyLong_FromLong(static_cast<long>(reinterpret_cast<ModeObject*>(self)->value));
}

PyObject* mode_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, MODE_TYPE)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = reinterpret_cast<ModeObject*>(a)->value == reinterpret_cast<ModeObject*>(b)->value;
  return PyBool_FromLong((op == Py_EQ) == equal);
}

Py_hash_t mode_hash(PyObject* self) { return static_cast<Py_hash_t>(reinterpret_cast<ModeObject*>(self)->value) + 1; }

PyType_Slot MODE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("How we're initializing Kestrovin.")},
    {Py_tp_repr, reinterpret_cast<void*>(mode_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(mode_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(mode_hash)},
    {Py_nb_int, reinterpret_cast<void*>(mode_int)},
    {0, nullptr},
};

PyType_Spec MODE_SPEC = {
    "_kestrovin_setup.InitializationMode",
    sizeof(ModeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    MODE_SLOTS,
};

PyObject* make_mode_type() {
  PyObject* type = PyType_FromSpec(&MODE_SPEC);
  if (type == nullptr) return nullptr;
  for (auto m : {InitializationMode::ParentProcessSingleJob, InitializationMode::ParentProcessMultipleJobs,
                 InitializationMode::ChildProcessPostFork}) {
    auto* instance = PyObject_New(ModeObject, reinterpret_cast<PyTypeObject*>(type));
    if (instance == nullptr) {
      Py_DECREF(type);
      return nullptr;
    }
    instance->value = m;
    int rc = PyObject_SetAttrString(type, mode_name(m), reinterpret_cast<PyObject*>(instance));
    Py_DECREF(instance);
    if (rc != 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  return type;
}

// ---- Python function kestrovin_initialize -----------------------------------------------------

PyObject* py_kestrovin_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mode", nullptr};
  PyObject* mode_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:kestrovin_initialize", const_cast<char**>(keywords), &mode_obj))
    return nullptr;
  if (MODE_TYPE == nullptr || !PyObject_TypeCheck(mode_obj, MODE_TYPE)) {
    PyErr_Format(PyExc_TypeError, "argument 'mode': '%s' object cannot be converted to 'InitializationMode'",
                 Py_TYPE(mode_obj)->tp_name);
    return nullptr;
  }
  InitializationMode mode = reinterpret_cast<ModeObject*>(mode_obj)->value;
  return pyapi::python_entry([&]() -> PyObject* {
    if (!kestrovin_initialize(mode)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyMethodDef SETUP_METHODS[] = {
    {"kestrovin_initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_kestrovin_initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "kestrovin_initialize(mode)\n--\n\n"
     "Minimal initialization, just enough that we can get some logging going in\n"
     "case things go wrong, and to do some other initialization. Call from Python\n"
     "on startup."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef SETUP_MODULE = {PyModuleDef_HEAD_INIT, "_kestrovin_setup", "", -1, SETUP_METHODS,
                            nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace kestrovin

PyMODINIT_FUNC PyInit__kestrovin_setup() {
  using namespace kestrovin;
  PyObject* module = PyModule_Create(&SETUP_MODULE);
  if (module == nullptr) return nullptr;
  if (MODE_TYPE == nullptr) {
    PyObject* type = make_mode_type();
    if (type == nullptr) {
      Py_DECREF(module);
      return nullptr;
    }
    MODE_TYPE = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  }
  Py_INCREF(MODE_TYPE);
  if (PyModule_AddObject(module, "InitializationMode", reinterpret_cast<PyObject*>(MODE_TYPE)) != 0) {
    Py_DECREF(MODE_TYPE);
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* panic_type = pyapi::panic_exception_type();
  Py_INCREF(panic_type);
  if (PyModule_AddObject(module, "PanicException", panic_type) != 0) {
    Py_DECREF(panic_type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
