#pragma once
// The report sink. Every file of a job's report is written through it, never straight to disk;
// the one implementation packs the files into the encrypted report archive.

#include <string_view>

#include "util/result.h"

namespace vornet_crypt {

class Archiver {
 public:
  virtual ~Archiver() = default;

  // Adds one file: its path inside the report (relative, "/"-separated) and its bytes.
  virtual kestrovin::Result<void> add_file(std::string_view path, std::string_view contents) = 0;

  // Ends the sink's life: writes what was collected to its destination. Called at most once;
  // afterwards the sink is only destroyed. A sink destroyed without it writes nothing.
  virtual kestrovin::Result<void> finish() = 0;
};

}  // namespace vornet_crypt
