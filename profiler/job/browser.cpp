#include "job/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/os_error.h"

extern char** environ;

namespace kestrovin::job::browser {

std::optional<std::string> file_url(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return std::nullopt;
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url += ch;
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 0xF];
    }
  }
  return url;
}

namespace {

// The opener runs in the background of a shell that then ends; "$1" keeps the URL one argument.
// Its exit status goes to descriptor 3, which the opener itself does not get.
constexpr const char* SHELL_SCRIPT = "(xdg-open \"$1\" 3>&-; echo $? >&3) &";
constexpr int STATUS_FD = 3;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string os_error(const char* what, int err) { return std::string(what) + ": " + util::os_error_text(err); }

// What the shell says of the opener's end: its status as the shell gives it.
std::optional<std::string> opener_failure(int status) {
  if (status == 0) return std::nullopt;
  if (status == 127) return "xdg-open was not found";
  if (status == 126) return "xdg-open could not be run";
  return "xdg-open exited with status " + std::to_string(status);
}

// Reads the opener's status line until it comes, the writer goes or the wait ends.
std::optional<int> read_status(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string text;
  while (text.find('\n') == std::string::npos && text.size() < 16) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;  // still running: taken as opening the page
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the shell went without a word
    text.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return status;
}

std::optional<std::string> open_and_watch(const std::string& url, std::chrono::milliseconds wait) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error("could not make a pipe", errno);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // The shell gets it as descriptor 3; a pipe end that is 3 already would reach it close-on-exec.
  if (write_end.get() == STATUS_FD) {
    const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STATUS_FD + 1);
    if (moved < 0) return os_error("could not make a pipe", errno);
    write_end.reset(moved);
  }

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return "could not start /bin/sh";
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return "could not start /bin/sh";
  }
  // The status descriptor first: the pipe may have taken a standard descriptor's number.
  bool ready = posix_spawn_file_actions_adddup2(&actions, write_end.get(), STATUS_FD) == 0;
  for (const int fd : {0, 1, 2})
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ready = ready && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID) == 0;
  pid_t shell = -1;
  int spawn_error = 0;
  if (ready) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(SHELL_SCRIPT),
                    const_cast<char*>("sh"), const_cast<char*>(url.c_str()), nullptr};
    spawn_error = posix_spawn(&shell, "/bin/sh", &actions, &attributes, argv, environ);
    if (spawn_error != 0) shell = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (shell <= 0) return spawn_error != 0 ? os_error("could not start /bin/sh", spawn_error) : "could not start /bin/sh";
  // Only the background shell holds the pipe from now on: its end is the end of the wait.
  write_end.reset();

  // The shell ends as soon as the opener is started. When the program reaps every child itself
  // (or ignores SIGCHLD), this ends with ECHILD instead, which is just as good.
  int shell_status = 0;
  while (::waitpid(shell, &shell_status, 0) < 0 && errno == EINTR) {
  }
  if (auto status = read_status(read_end.get(), wait)) return opener_failure(*status);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> open(const std::string& url, std::chrono::milliseconds wait) noexcept {
  try {
    return open_and_watch(url, wait);
  } catch (...) {
    return std::nullopt;  // out of memory for a message: the page may well be open
  }
}

}  // namespace kestrovin::job::browser
