#pragma once
// A report sink for tests: keeps every added file in memory, in call order.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vornet_crypt/archiver.h"

namespace kestrovin::testing {

class MemoryArchiver : public vornet_crypt::Archiver {
 public:
  Result<void> add_file(std::string_view path, std::string_view contents) override {
    if (finished_) return make_error("add_file after finish");
    files_.emplace_back(std::string(path), std::string(contents));
    return {};
  }
  Result<void> finish() override {
    if (finished_) return make_error("finish called twice");
    finished_ = true;
    return {};
  }

  bool finished() const { return finished_; }
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }
  // The contents of `path`; empty when it was never added.
  std::string file(const std::string& path) const {
    for (const auto& [p, c] : files_)
      if (p == path) return c;
    return {};
  }
  bool has(const std::string& path) const {
    for (const auto& f : files_)
      if (f.first == path) return true;
    return false;
  }

 private:
  bool finished_ = false;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace kestrovin::testing
