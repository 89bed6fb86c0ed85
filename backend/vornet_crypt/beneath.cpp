/*
 * Resolves and creates directories below a root descriptor by one of two methods, chosen when the
 * root is opened. The openat2 method looks up each longer prefix afresh from the root with
 * RESOLVE_BENEATH and makes a missing component inside the last directory it resolved. The walk
 * keeps a stack of directory descriptors, pops it on "..", and splices each link's target into the
 * components still to resolve. replace_file creates the file in the directory descriptor that
 * either method returns.
 */
#include "vornet_crypt/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "vornet_crypt/io.h"

namespace vornet_crypt {

namespace {

using kestrovin::Error;
using kestrovin::Result;

// Bounds the symbolic links followed for one lookup, as the kernel does.
constexpr int MAX_LINKS = 40;
// Bounds the retries of a lookup whose directory another process keeps creating or removing.
constexpr int MAX_RETRIES = 40;

// open_how is zeroed so its mode is 0; its size tells the kernel which struct version it gets.
int sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Returns the descriptor, or -1 with errno of the last attempt; EAGAIN and EINTR are retried, 41
// attempts at most.
int openat2_beneath_dir(int dirfd, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    int fd = sys_openat2(dirfd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                         RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // EAGAIN: a rename or mount raced with the lookup; the kernel asks for a retry.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || attempt == MAX_RETRIES) return fd;
  }
}

Error outside(const std::string& shown, const std::filesystem::path& root) {
  return Error("refusing to unpack " + shown + ": its directory lies outside " + root.string());
}

Result<UniqueFd> reopen(int fd) {
  int copy = ::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(os_error(errno, "cannot open the target directory"));
  return UniqueFd(copy);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BeneathDirectory> BeneathDirectory::open(const std::filesystem::path& root, Resolution resolution) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, "cannot open directory " + root.string()));
  UniqueFd root_fd(fd);
  if (resolution == Resolution::Auto) {
    // Some kernels lack openat2 and some sandboxes filter it out; both answer the probe so.
    UniqueFd probe(openat2_beneath_dir(root_fd.get(), "."));
    // Only ENOSYS or EPERM picks the walk; success or any other error keeps openat2, whose errors
    // then show up in each lookup.
    resolution = probe.get() < 0 && (errno == ENOSYS || errno == EPERM) ? Resolution::Walk : Resolution::OpenAt2;
  }
  return BeneathDirectory(std::move(root_fd), root, resolution);
}

Result<UniqueFd> BeneathDirectory::make_directories(const std::vector<std::string>& components,
                                                    const std::string& shown) {
  if (resolution_ == Resolution::Walk) return make_directories_walk(components, shown);
  bool unsupported = false;
  auto made = make_directories_openat2(components, shown, unsupported);
  // A missing openat2 found only now (OpenAt2 forced) is an error, never a fallback to the walk.
  if (unsupported) return std::unexpected(Error("openat2 is not available: cannot unpack " + shown + " safely"));
  return made;
}

Result<UniqueFd> BeneathDirectory::make_directories_openat2(const std::vector<std::string>& components,
                                                            const std::string& shown, bool& unsupported) {
  // current starts at the root, so an empty list returns the root and the first mkdirat has a
  // parent.
  auto parent = reopen(fd_.get());
  if (!parent) return parent;
  UniqueFd current = std::move(*parent);
  std::string prefix;
  for (const auto& component : components) {
    if (!prefix.empty()) prefix += '/';
    prefix += component;
    for (int attempt = 0;; ++attempt) {
      // Each prefix is looked up again from the root, so every link along it is checked anew:
      // {"a","b"} looks up "a", then "a/b".
      int fd = openat2_beneath_dir(fd_.get(), prefix);
      if (fd >= 0) {
        current = UniqueFd(fd);
        break;
      }
      int err = errno;
      if (err == ENOSYS) unsupported = true;
      if (err == EXDEV) return std::unexpected(outside(shown, root_));
      // Only ENOENT leads to mkdirat and a retry of the same prefix, MAX_RETRIES times at most;
      // EEXIST means a racing process made it.
      if (err != ENOENT || attempt == MAX_RETRIES)
        return std::unexpected(os_error(err, "cannot open the directory of " + shown));
      // Made inside the directory the lookup so far resolved to, never through a link.
      if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(os_error(errno, "cannot create the directory of " + shown));
    }
  }
  return current;
}

Result<UniqueFd> BeneathDirectory::make_directories_walk(const std::vector<std::string>& components,
                                                         const std::string& shown) {
  std::vector<UniqueFd> stack;  // the directories walked into below the root, innermost last
  std::deque<std::string> todo(components.begin(), components.end());
  int links = 0;
  int retries = 0;
  while (!todo.empty()) {
    std::string component = std::move(todo.front());
    todo.pop_front();
    // Empty and "." parts come from link targets such as "a//b" or a trailing slash.
    if (component.empty() || component == ".") continue;
    // ".." pops the innermost directory; with the stack empty it would climb above the root.
    if (component == "..") {
      if (stack.empty()) return std::unexpected(outside(shown, root_));
      stack.pop_back();
      continue;
    }
    int at = stack.empty() ? fd_.get() : stack.back().get();
    // O_NOFOLLOW with O_PATH opens a link itself, so fstat sees S_ISLNK and the link is expanded
    // here.
    int fd = ::openat(at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // retries resets on each successful open, so it only runs out when one component vanishes
      // again after each mkdirat.
      if (err != ENOENT || ++retries > MAX_RETRIES)
        return std::unexpected(os_error(err, "cannot open the directory of " + shown));
      if (::mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(os_error(errno, "cannot create the directory of " + shown));
      todo.push_front(std::move(component));
      continue;
    }
    UniqueFd opened(fd);
    retries = 0;
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return std::unexpected(os_error(errno, "cannot inspect the directory of " + shown));
    if (S_ISDIR(st.st_mode)) {
      stack.push_back(std::move(opened));
    } else if (S_ISLNK(st.st_mode)) {
      // links counts over the whole lookup, so a loop of links ends with ELOOP.
      if (++links > MAX_LINKS) return std::unexpected(os_error(ELOOP, "cannot open the directory of " + shown));
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(opened.get(), "", target, sizeof target);
      if (n < 0) return std::unexpected(os_error(errno, "cannot read a link in the directory of " + shown));
      // A result that fills the buffer may be truncated, so it is refused.
      if (n == 0 || static_cast<std::size_t>(n) == sizeof target)
        return std::unexpected(os_error(n == 0 ? ENOENT : ENAMETOOLONG, "cannot open the directory of " + shown));
      std::string_view link(target, static_cast<std::size_t>(n));
      // Like RESOLVE_BENEATH: an absolute link always leaves the tree.
      if (link.front() == '/') return std::unexpected(outside(shown, root_));
      std::vector<std::string> parts;
      // Empty parts are kept: "../x/" gives "..", "x" and "", and the last is skipped later.
      for (std::size_t from = 0; from <= link.size();) {
        std::size_t slash = link.find('/', from);
        if (slash == std::string_view::npos) slash = link.size();
        parts.emplace_back(link.substr(from, slash - from));
        from = slash + 1;
      }
      // The parts go first and resolve from the link's directory: with {"d","a","c"} and d/a
      // pointing to "../b", ".." pops d and the walk ends at b/c below the root.
      todo.insert(todo.begin(), parts.begin(), parts.end());
    } else {
      return std::unexpected(os_error(ENOTDIR, "cannot open the directory of " + shown));
    }
  }
  if (stack.empty()) return reopen(fd_.get());
  return std::move(stack.back());
}

Result<UniqueFd> BeneathDirectory::replace_file(const UniqueFd& parent, const std::string& name,
                                                const std::string& shown) {
  // Removing a link removes the link itself, never what it points to.
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(os_error(errno, "cannot replace " + shown));
  // O_EXCL fails if something took the name after the unlink, rather than writing through it.
  int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno, "cannot create " + shown));
  return UniqueFd(fd);
}

}  // namespace vornet_crypt
