#include "ipc/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "core/configuration.h"
#include "ipc/framing.h"
#include "util/os_error.h"

namespace kestrovin::ipc {

// Loading the configuration places the IPC directory so that this name fits behind it.
static_assert(std::string_view(SOCKET_FILE_NAME) == configuration::IPC_SOCKET_FILE_NAME);

namespace {

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return make_error("socket path " + path + " is longer than " + std::to_string(sizeof address.sun_path - 1) +
                      " bytes");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Result<int> new_socket(const std::string& path, const char* what) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(util::os_error_text(errno)).context(std::string(what) + path));
  return fd;
}

// The directory to remove at exit, and the process that may remove it.
std::string EXIT_DIRECTORY;
pid_t EXIT_OWNER = 0;

// How old a directory must be before it can count as left behind: a run binds its socket as it
// makes the directory, at start-up, and listens at once.
constexpr time_t STALE_AFTER_SECONDS = 10;

// The prefix and the six letters or digits that mkdtemp puts in place of XXXXXX.
bool is_ipc_directory_name(std::string_view name) {
  const std::string_view prefix = configuration::IPC_DIRECTORY_PREFIX;
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// Whether nobody listens on the socket in the directory open as `directory`: only a refused
// connection says so (a socket whose listener has gone never listens again). Reached through the
// descriptor, so no link on the way leads elsewhere; the probe never waits.
bool nobody_listens(int directory) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length =
      std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", directory, SOCKET_FILE_NAME);
  if (length < 0 || static_cast<size_t>(length) >= sizeof address.sun_path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

// Removes the entry `name` of `parent` when it is a directory that a run of `user` left behind:
// a directory, not a link, of that user, at least STALE_AFTER_SECONDS old, holding only the
// socket, which is that user's and refuses connections. Everything is looked at through
// descriptors, from the directory opened without following links.
void remove_if_left_behind(int parent, const char* name, uid_t user, time_t now) {
  struct stat seen {};
  if (::fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != user ||
      now - seen.st_mtime < STALE_AFTER_SECONDS)
    return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    ::close(fd);
    return;
  }
  struct stat opened {};
  bool stale = ::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
  int others = 0;
  bool has_socket = false;
  while (stale) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      stale = errno == 0;
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry_name == SOCKET_FILE_NAME)
      has_socket = true;
    else
      ++others;
  }
  struct stat socket_file {};
  stale = stale && has_socket && others == 0 &&
          ::fstatat(fd, SOCKET_FILE_NAME, &socket_file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(socket_file.st_mode) &&
          socket_file.st_uid == user && nobody_listens(fd);
  if (stale && ::unlinkat(fd, SOCKET_FILE_NAME, 0) == 0) ::unlinkat(parent, name, AT_REMOVEDIR);
  ::closedir(directory);
}

}  // namespace

Result<int> bind_listening_socket(const std::string& path) {
  constexpr const char* WHAT = "Failed to bind ";
  auto address = address_of(path);
  if (!address) return std::unexpected(std::move(address).error());
  auto fd = new_socket(path, WHAT);
  if (!fd) return fd;
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(*fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(Error(util::os_error_text(err)).context(std::string(WHAT) + path));
  }
  return fd;
}

Result<int> connect_socket(const std::string& path) {
  auto fd = new_unconnected_socket(path);
  if (!fd) return fd;
  auto connected = connect_socket(*fd, path);
  if (!connected) ::close(*fd);
  return connected;
}

Result<int> new_unconnected_socket(const std::string& path) { return new_socket(path, "Failed to connect to "); }

Result<int> connect_socket(int fd, const std::string& path) {
  auto address = address_of(path);
  int err = 0;
  if (address) {
    int rc;
    // A signal may cut short the wait for room in the listener's backlog.
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EISCONN) return fd;
    err = errno;
  }
  if (!address) return std::unexpected(std::move(address).error());
  return std::unexpected(Error(util::os_error_text(err)).context("Failed to connect to " + path));
}

void remove_ipc_directory_at_exit(const std::filesystem::path& ipc_directory) {
  static std::once_flag registered;
  EXIT_DIRECTORY = ipc_directory.string();
  EXIT_OWNER = ::getpid();
  std::call_once(registered, [] { std::atexit(remove_ipc_directory_now); });
}

void remove_ipc_directory_now() noexcept {
  if (EXIT_OWNER == 0 || ::getpid() != EXIT_OWNER) return;
  try {
    ::unlink(socket_path(EXIT_DIRECTORY).c_str());
  } catch (...) {
    // Out of memory for the path: the directory can't be emptied, and stays for a later run.
  }
  ::rmdir(EXIT_DIRECTORY.c_str());
}

void remove_stale_ipc_directories(const std::filesystem::path& own_directory) noexcept {
  std::string parent_path;
  std::string own_name;
  try {
    parent_path = own_directory.parent_path().string();
    own_name = own_directory.filename().string();
  } catch (...) {
    return;  // out of memory: the leftovers wait for a later run
  }
  DIR* parent = ::opendir(parent_path.c_str());
  if (parent == nullptr) return;
  const uid_t user = ::geteuid();
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(parent)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (!is_ipc_directory_name(entry->d_name) || own_name == entry->d_name) continue;
    remove_if_left_behind(::dirfd(parent), entry->d_name, user, now);
  }
  ::closedir(parent);
}

}  // namespace kestrovin::ipc
