#pragma once
// File operations confined to one directory tree, for unpacking archives whose bytes pick the
// file names. Every lookup starts from a descriptor of the target directory and may follow a
// symbolic link only while it stays beneath that directory: a link that leads out (through
// "..", or any absolute link) is an error, and so are the kernel's magic links.
//
// With openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) the kernel enforces this. Where openat2
// is missing or filtered, a walk does the same by hand: one component at a time with O_NOFOLLOW
// from a directory descriptor, reading and expanding each symbolic link itself. Files are
// always created with O_CREAT | O_EXCL | O_NOFOLLOW relative to their resolved directory.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace vornet_crypt {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class Resolution {
  Auto,      // openat2 when the kernel allows it, else the walk
  OpenAt2,   // openat2 only
  Walk,      // the walk only
};

class BeneathDirectory {
 public:
  // Opens `root`, which must be an existing directory (a link to one is followed).
  static kestrovin::Result<BeneathDirectory> open(const std::filesystem::path& root,
                                                  Resolution resolution = Resolution::Auto);

  // The directory `components` (each one non-empty, never "." or "..") below the root, made
  // with the process's default permissions where missing. `shown` names the entry in errors.
  kestrovin::Result<UniqueFd> make_directories(const std::vector<std::string>& components, const std::string& shown);

  // Replaces any entry `name` in `parent` by a new empty regular file opened for writing
  // (default permissions for new files). An existing directory of that name is an error.
  static kestrovin::Result<UniqueFd> replace_file(const UniqueFd& parent, const std::string& name,
                                                  const std::string& shown);

  const std::filesystem::path& root() const { return root_; }

 private:
  BeneathDirectory(UniqueFd fd, std::filesystem::path root, Resolution resolution)
      : fd_(std::move(fd)), root_(std::move(root)), resolution_(resolution) {}

  kestrovin::Result<UniqueFd> make_directories_openat2(const std::vector<std::string>& components,
                                                       const std::string& shown, bool& unsupported);
  kestrovin::Result<UniqueFd> make_directories_walk(const std::vector<std::string>& components,
                                                    const std::string& shown);

  UniqueFd fd_;
  std::filesystem::path root_;
  Resolution resolution_;
};

}  // namespace vornet_crypt
