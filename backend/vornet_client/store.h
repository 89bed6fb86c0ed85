#pragma once
// Turns a finished job into its delivered report: builds the encrypted archive in a temporary
// file through a writer callable, uploads it through the job's session when there is one, and
// unpacks it into the job's output directory when there is one. The temporary file has no name
// in the temporary directory at any time (a killed process leaves none there) and is gone on
// every path once the operation and, after a time-out of the upload wait, the upload thread let
// go of it. Only an archive that is uploaded is compressed at the strongest level.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "util/result.h"
#include "vornet_client/job_session.h"
#include "vornet_crypt/archiver.h"

namespace vornet_client {

struct ReportOutcome {
  // No download key exists: the job has no session, or the service gave no key.
  struct Stored {
    std::optional<std::filesystem::path> directory;
  };
  // Uploaded, and the service's registration answer carried a download key.
  struct Uploaded {
    std::string download_key;
    std::string decryption_key;  // the combo key that encrypted the archive
    std::optional<std::filesystem::path> directory;
  };
  std::variant<Stored, Uploaded> value;
  // The directory was given but could not be created or filled in full (the failure was logged):
  // what it holds is not a report to show. Never set without a directory.
  bool local_copy_incomplete = false;
};

// Called at most once with the sink; fills it with the report's files.
using ReportWriter = std::move_only_function<kestrovin::Result<void>(vornet_crypt::Archiver&)>;

// Errors of creating the temporary file or the sink, of the writer, of finishing the archive and
// of the upload are returned as they are, and nothing later runs (a failed upload leaves the
// output directory uncreated). Failures to create the output directory or to unpack into it
// are logged (target "vornet_client"); the outcome still names the directory, and says that the
// local copy is incomplete.
kestrovin::Result<ReportOutcome> store_and_upload_report(const JobSession* session, ReportWriter writer,
                                                         std::chrono::nanoseconds wait_for,
                                                         std::optional<std::filesystem::path> write_to_directory,
                                                         std::string encryption_key);

}  // namespace vornet_client
