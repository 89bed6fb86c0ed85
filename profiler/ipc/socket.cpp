#include "ipc/socket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

Result<int> open_socket(const std::string& path, const char* what, bool listening) {
  auto address = address_of(path);
  if (!address) return std::unexpected(std::move(address).error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(util::os_error_text(errno)).context(std::string(what) + path));
  const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
  int rc = listening ? ::bind(fd, raw, sizeof *address) : ::connect(fd, raw, sizeof *address);
  if (rc == 0 && listening) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error(util::os_error_text(err)).context(std::string(what) + path));
  }
  return fd;
}

bool names_path(const sockaddr_un& address, socklen_t length, const std::string& path) {
  if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return false;
  size_t size = strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  return std::string_view(address.sun_path, size) == path;
}

bool is_channel_socket(int fd, const std::string& path) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  // The listening socket and the connections it accepted carry its address; a child's
  // connection has it as its peer.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && names_path(address, length, path))
    return true;
  address = {};
  length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && names_path(address, length, path);
}

// The directory to remove at exit, and the process that may remove it.
std::string EXIT_DIRECTORY;
pid_t EXIT_OWNER = 0;

void remove_at_exit() {
  if (::getpid() != EXIT_OWNER) return;
  ::unlink(socket_path(EXIT_DIRECTORY).c_str());
  ::rmdir(EXIT_DIRECTORY.c_str());
}

}  // namespace

Result<int> bind_listening_socket(const std::string& path) { return open_socket(path, "Failed to bind ", true); }

Result<int> connect_socket(const std::string& path) { return open_socket(path, "Failed to connect to ", false); }

void close_inherited_sockets() noexcept {
  try {
    const char* directory = std::getenv("__KESTROVIN_IPC_DIRECTORY");
    if (directory == nullptr) return;
    const std::string path = socket_path(directory);
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    std::vector<int> ours;
    while (dirent* entry = ::readdir(fds)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
      if (is_channel_socket(static_cast<int>(fd), path)) ours.push_back(static_cast<int>(fd));
    }
    ::closedir(fds);
    for (int fd : ours) ::close(fd);
  } catch (...) {
    // Out of memory while listing: the descriptors stay open, as they would without this.
  }
}

void remove_ipc_directory_at_exit(const std::filesystem::path& ipc_directory) {
  static std::once_flag registered;
  EXIT_DIRECTORY = ipc_directory.string();
  EXIT_OWNER = ::getpid();
  std::call_once(registered, [] { std::atexit(remove_at_exit); });
}

}  // namespace kestrovin::ipc
