#include "core/configuration.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "util/env.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace kestrovin::configuration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrovin::configuration";
constexpr const char* IPC_DIRECTORY_TEMPLATE = "kestrovin-ipc-XXXXXX";
static_assert(std::string_view(IPC_DIRECTORY_TEMPLATE).starts_with(IPC_DIRECTORY_PREFIX));

Error os_error(int err, std::string outer) { return Error(util::os_error_text(err)).context(std::move(outer)); }

// The path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (utf8::is_valid(raw)) return raw;
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

// Where the IPC directory goes: the system's temporary directory, unless the parent's socket
// path in it would not fit a Unix-domain socket address (a long TMPDIR): the socket could not
// be bound, so it goes to /tmp, whose path always leaves room.
std::string ipc_directory_parent() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = (base != nullptr && *base != '\0') ? base : "/tmp";
  const size_t socket_path_size =
      (fs::path(dir) / IPC_DIRECTORY_TEMPLATE).native().size() + 1 + IPC_SOCKET_FILE_NAME.size();
  if (socket_path_size < sizeof(sockaddr_un::sun_path)) return dir;
  log::debug(TARGET, "the IPC socket's path in {} would not fit a socket address; using /tmp", dir);
  return "/tmp";
}

// The launcher makes the default report directory before start-up, so that two runs started in
// the same second can't both take one name, and names it here. A load that fails ends the process
// before any report is written: the directory goes again (rmdir: only while it is still empty).
void remove_output_directory_made_for_run() {
  const auto made = util::env_var(LAUNCHER_MADE_OUTPUT_PATH);
  if (made && !made->empty() && made == util::env_var("KESTROVIN_OUTPUT_PATH")) ::rmdir(made->c_str());
}

// Where the kernel put the environment the process was started with: the bytes between
// env_start and env_end, fields 50 and 51 of /proc/self/stat. /proc/<pid>/environ shows that
// block, whatever the C environment's array of pointers holds now.
std::optional<std::pair<uintptr_t, uintptr_t>> initial_environment_block() noexcept {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The command name (at most 16 bytes, in parentheses) is the only field of variable text.
  char text[2048];
  size_t size = 0;
  while (size < sizeof text - 1) {
    const ssize_t n = ::read(fd, text + size, sizeof text - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  text[size] = '\0';
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return std::nullopt;
  // Field 3 (the state) follows the name; env_start is field 50.
  unsigned long long values[2] = {0, 0};
  for (int number = 3; number <= 51; ++number) {
    while (*field != '\0' && *field != ' ') ++field;
    while (*field == ' ') ++field;
    if (*field == '\0') return std::nullopt;
    if (number >= 50) {
      char* end = nullptr;
      values[number - 50] = std::strtoull(field, &end, 10);
      if (end == field) return std::nullopt;
    }
  }
  if (values[0] == 0 || values[1] <= values[0]) return std::nullopt;
  return std::pair{static_cast<uintptr_t>(values[0]), static_cast<uintptr_t>(values[1])};
}

// Overwrites with zero bytes every entry "NAME=..." of `names` in the initial environment block.
// The block itself is read, entry by entry, not the C environment's pointers: a variable set
// again before start-up (a sitecustomize doing `os.environ[K] = os.environ[K]`) has its pointer
// in a copy elsewhere, while the block still holds the value the process started with. Call it
// once no pointer of the C environment leads to those entries.
void wipe_initial_environment_entries(std::span<const char* const> names) {
  const auto block = initial_environment_block();
  if (!block) {
    log::debug(TARGET, "the process's initial environment could not be located");
    return;
  }
  char* at = reinterpret_cast<char*>(block->first);
  char* const end = reinterpret_cast<char*>(block->second);
  while (at < end) {
    const size_t room = static_cast<size_t>(end - at);
    char* entry_end = static_cast<char*>(std::memchr(at, '\0', room));
    if (entry_end == nullptr) entry_end = end;
    const std::string_view entry(at, static_cast<size_t>(entry_end - at));
    for (std::string_view name : names) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        ::explicit_bzero(at, entry.size());
        break;
      }
    }
    at = entry_end + 1;
  }
}

Result<fs::path> create_ipc_directory() {
  const std::string dir = ipc_directory_parent();
  std::string templ = (fs::path(dir) / IPC_DIRECTORY_TEMPLATE).string();
  // mkdtemp creates the directory with mode 0700.
  if (mkdtemp(templ.data()) == nullptr) return std::unexpected(os_error(errno, "Failed to create temporary directory in " + dir));
  return fs::path(templ);
}

}  // namespace

Result<void> test_output_directory(const fs::path& path) {
  const std::string shown = display_path(path);
  struct stat st;
  bool exists;
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
  } else if (errno == ENOENT) {
    // Only a missing entry means "does not exist". ENOTDIR (a regular file on the way), EACCES
    // and the like leave the question open, and creating the directory could not succeed.
    exists = false;
  } else {
    return std::unexpected(os_error(errno, "Couldn't check if output directory " + shown + " exists"));
  }

  if (exists) {
    fs::path test_file = path / ".test";
    int fd = ::open(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno, "Output directory " + shown + " is not writable"));
    ::close(fd);
    if (::unlink(test_file.c_str()) != 0)
      return std::unexpected(os_error(errno, "Couldn't delete test file in output directory?!"));
    return {};
  }

  std::error_code ec;
  // Like `mkdir -p`, creating the empty path creates nothing and succeeds; removing it then fails.
  if (!path.empty()) fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "Could not create output directory " + shown));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(os_error(errno, "Couldn't clean up output directory"));
  return {};
}

Result<Configuration> Configuration::load() {
  Configuration config;
  config.trace = util::env_var("KESTROVIN_TRACE") == "1";
  std::string server = util::env_var("KESTROVIN_SERVER").value_or(DEFAULT_SERVER);
  bool generate_report = util::env_var("KESTROVIN_NO_REPORT") != "1";
  std::optional<std::string> job_id = util::env_var("KESTROVIN_JOB_ID");

  ::setenv("KESTROVIN_MODE", "process", 1);

  if (auto ipc_directory = util::env_var("__KESTROVIN_IPC_DIRECTORY")) {
    config.mode = ChildProcess{fs::path(*ipc_directory)};
    config.open_browser = false;
    return config;
  }

  auto ipc_temp_directory = create_ipc_directory();
  if (!ipc_temp_directory) {
    remove_output_directory_made_for_run();
    return std::unexpected(ipc_temp_directory.error());
  }
  ::setenv("__KESTROVIN_IPC_DIRECTORY", ipc_temp_directory->c_str(), 1);

  ParentProcess parent;
  parent.server = std::move(server);
  parent.job_id = std::move(job_id);
  parent.generate_report = generate_report;
  parent.ipc_temp_directory = *ipc_temp_directory;
  auto set_and_not_empty = [](std::optional<std::string> value) {
    return value && !value->empty() ? std::move(value) : std::nullopt;
  };
  parent.access_key = set_and_not_empty(util::env_var("KESTROVIN_ACCESS_KEY"));
  parent.secret_key = set_and_not_empty(util::env_var("KESTROVIN_SECRET_KEY"));
  // Read once and gone: nothing this process starts (a shell command, a tool) inherits the secret.
  // Start-up takes them out of the interpreter's os.environ too. /proc/<pid>/environ keeps showing
  // the block the process started with, to the program and to every process of the user: there
  // the entries are overwritten with zero bytes, once no pointer of the C environment leads to them.
  for (const char* name : CREDENTIAL_VARIABLES) ::unsetenv(name);
  wipe_initial_environment_entries(CREDENTIAL_VARIABLES);
  // Like every variable, a value that is not valid UTF-8 text counts as unset.
  if (auto output = util::env_var("KESTROVIN_OUTPUT_PATH")) parent.output_path = fs::path(*output);
  config.open_browser = util::env_var("KESTROVIN_OPEN_BROWSER") == "yes";
  if (parent.output_path) {
    auto tested = test_output_directory(*parent.output_path);
    if (!tested) {
      // The process ends without a configuration: nothing would remove the directory at exit.
      ::rmdir(ipc_temp_directory->c_str());
      ::unsetenv("__KESTROVIN_IPC_DIRECTORY");
      remove_output_directory_made_for_run();
      return std::unexpected(tested.error());
    }
  }
  config.mode = std::move(parent);
  return config;
}

namespace {

Configuration load_or_exit() {
  auto loaded = Configuration::load();
  if (!loaded) {
    // The message with its cause: "Output directory x is not writable: Not a directory (os error 20)".
    std::string text = "Kestrovin configuration error, exiting!\n" + loaded.error().display() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(*loaded);
}

}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(Configuration, CONFIGURATION, load_or_exit, 90);

}  // namespace kestrovin::configuration
