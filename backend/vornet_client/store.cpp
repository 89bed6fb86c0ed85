#include "vornet_client/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/log.h"
#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/io.h"
#include "vornet_crypt/unpack.h"

namespace vornet_client {

namespace {

using kestrovin::Error;
using kestrovin::Result;
namespace fs = std::filesystem;

constexpr const char* TARGET = "vornet_client";

// The archive's file in the temporary directory, without a name from the start: a process killed
// while it writes or uploads its report leaves nothing behind. It is reached through its
// descriptor alone and goes when that is closed.
class TempFile {
 public:
  static Result<TempFile> create() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = (base != nullptr && *base != '\0') ? base : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd);
    // A file system without unnamed files: a name that is taken away at once.
    std::string name = (fs::path(dir) / "kestrovin-report-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(vornet_crypt::os_error(errno, "failed to create a temporary file in " + dir));
    ::unlink(name.c_str());
    return TempFile(fd);
  }
  TempFile(TempFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit TempFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Result<ReportOutcome> store_and_upload_report(const JobSession* session, ReportWriter writer,
                                              std::chrono::nanoseconds wait_for,
                                              std::optional<fs::path> write_to_directory,
                                              std::string encryption_key) {
  auto temp = TempFile::create();
  if (!temp) return std::unexpected(temp.error());
  vornet_crypt::File file = vornet_crypt::File::borrow(temp->fd());
  {
    // Chunks are written one by one; the buffer turns them into large writes.
    vornet_crypt::BufferedWriter destination(file);
    // Only an archive that is sent away is worth the time of the strongest compression.
    const int level = session != nullptr ? vornet_crypt::ARCHIVE_COMPRESSION_LEVEL
                                         : vornet_crypt::ARCHIVE_LOCAL_COMPRESSION_LEVEL;
    auto sink = vornet_crypt::ArchiverV1::new_(destination, encryption_key, level);
    if (!sink) return std::unexpected(sink.error());
    if (auto written = writer(**sink); !written) return std::unexpected(written.error());
    if (auto finished = (*sink)->finish(); !finished) return std::unexpected(finished.error());
  }

  std::optional<std::string> download_key;
  if (session != nullptr) {
    auto uploaded = session->upload(temp->fd(), wait_for);
    if (!uploaded) return std::unexpected(uploaded.error());
    download_key = std::move(*uploaded);
  }

  bool incomplete = false;
  if (write_to_directory) {
    std::error_code ec;
    fs::create_directories(*write_to_directory, ec);
    if (ec) {
      kestrovin::log::error(TARGET, "Failed to create report directory: {}", vornet_crypt::os_error_text(ec.value()));
      incomplete = true;
    }
    auto unpacked = file.seek(0);
    if (unpacked) unpacked = vornet_crypt::unpack(encryption_key, file, *write_to_directory);
    if (!unpacked) {
      kestrovin::log::error(TARGET, "Failed to write report to disk: {}", unpacked.error().display());
      incomplete = true;
    }
  }

  if (session != nullptr && download_key)
    return ReportOutcome{ReportOutcome::Uploaded{std::move(*download_key), std::move(encryption_key),
                                                 std::move(write_to_directory)},
                         incomplete};
  return ReportOutcome{ReportOutcome::Stored{std::move(write_to_directory)}, incomplete};
}

}  // namespace vornet_client
