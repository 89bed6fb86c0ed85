#pragma once
// The process-wide settings, read once from the environment on first use. Loading also decides
// the process's role: a process that finds __KESTROVIN_IPC_DIRECTORY is a child of a profiled
// parent; any other process is a top-level parent, which creates a private IPC directory and
// exports it so its descendants become its children.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/safe_lazy.h"
#include "util/result.h"

namespace kestrovin::configuration {

// The parent's socket in the IPC directory. Its whole path must fit a Unix-domain socket address,
// which decides where the directory can go.
inline constexpr std::string_view IPC_SOCKET_FILE_NAME = "memory.sock";
// The IPC directory's name: this prefix and the six letters or digits that mkdtemp chooses.
inline constexpr std::string_view IPC_DIRECTORY_PREFIX = "kestrovin-ipc-";

// Used when KESTROVIN_SERVER is unset.
inline constexpr const char* DEFAULT_SERVER = "https://reports.kestrovin.dev";

// Set by the launcher to KESTROVIN_OUTPUT_PATH when it made that directory for this run (the
// default report directory): a load that fails removes it again while it is empty.
inline constexpr const char* LAUNCHER_MADE_OUTPUT_PATH = "__KESTROVIN_LAUNCHER_MADE_OUTPUT_PATH";

// The report service's credentials: read by a top-level process, then removed from its
// environment so that no child process inherits them.
inline constexpr const char* CREDENTIAL_VARIABLES[] = {"KESTROVIN_ACCESS_KEY", "KESTROVIN_SECRET_KEY"};

struct ParentProcess {
  std::string server;
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> job_id;
  // Created for this process's children; never deleted (the configuration is never dropped and
  // a rebuild after fork abandons it).
  std::filesystem::path ipc_temp_directory;
  bool generate_report = true;
  // The report service's basic-authentication user name and password, from KESTROVIN_ACCESS_KEY
  // and KESTROVIN_SECRET_KEY; an empty value counts as unset. A job registers with the service
  // only when both are present. Secrets: never logged, printed or put into a message.
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;

  bool has_report_service_credentials() const { return access_key.has_value() && secret_key.has_value(); }
};

// A child's local tracking-command queue belongs to the state-thread handle's side
// (memory::api::CHILD_QUEUE); the configuration only says where the parent listens.
struct ChildProcess {
  std::filesystem::path ipc_directory;
};

using Mode = std::variant<ParentProcess, ChildProcess>;

struct Configuration {
  Mode mode;
  bool trace = false;
  bool open_browser = false;

  bool is_child() const { return std::holds_alternative<ChildProcess>(mode); }
  static Result<Configuration> load();
};

// Tests the report directory: writes and removes ".test" in an existing one; creates and removes
// a missing one (parents created on the way stay).
Result<void> test_output_directory(const std::filesystem::path& path);

KESTROVIN_DECLARE_REBUILDABLE_STATIC(Configuration, CONFIGURATION);

}  // namespace kestrovin::configuration
