#include "job/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
constexpr const char* SHELL_SCRIPT = "xdg-open \"$1\" &";

}  // namespace

void open(const std::string& url) noexcept {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  bool ready = true;
  for (const int fd : {0, 1, 2})
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ready = ready && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID) == 0;
  pid_t shell = -1;
  if (ready) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(SHELL_SCRIPT),
                    const_cast<char*>("sh"), const_cast<char*>(url.c_str()), nullptr};
    if (posix_spawnp(&shell, "sh", &actions, &attributes, argv, environ) != 0) shell = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (shell <= 0) return;
  // The shell ends as soon as the opener is started. When the program reaps every child itself
  // (or ignores SIGCHLD), this ends with ECHILD instead, which is just as good.
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kestrovin::job::browser
