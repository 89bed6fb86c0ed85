#pragma once
// Error values with a chain of context messages, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kestrovin {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message; the outer one is shown first.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // Every message, outermost first, joined by ": ".
  std::string display() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kestrovin
