#pragma once
// The anonymous mappings of one process as address ranges tagged with a value (the call-stack
// id of the mapping). Unmappings may cover a mapping partly, several mappings or nothing, so
// removal cuts ranges apart and reports the bytes removed per entry.
//
// A plain list in insertion order: entries are neither sorted nor merged and may overlap (an
// address mapped twice without an unmapping in between counts in both). `add` is an append,
// `remove` and `size` walk the whole list.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrovin::memory::rangemap {

// Half-open: covers start up to but not including end.
struct Range {
  uintptr_t start = 0;
  uintptr_t end = 0;

  // From start with end = start + length, saturating at the largest address. A length of 0 is
  // an internal error (panic "assertion failed: length > 0").
  static Range new_(uintptr_t start, uintptr_t length);

  // None when the ranges do not overlap; ranges that only touch do not intersect.
  std::optional<Range> intersection(const Range& other) const {
    uintptr_t s = start > other.start ? start : other.start;
    uintptr_t e = end < other.end ? end : other.end;
    if (s < e) return Range{s, e};
    return std::nullopt;
  }
  uintptr_t size() const { return end > start ? end - start : 0; }
  friend bool operator==(const Range&, const Range&) = default;
};

template <class V>
class RangeMap {
 public:
  RangeMap() = default;
  static RangeMap new_() { return RangeMap(); }

  void add(uintptr_t start, uintptr_t length, V value) {
    if (length == 0) return;
    entries_.emplace_back(Range::new_(start, length), std::move(value));
  }

  // Cuts [start, start + length) out of every entry; one (value, bytes removed) pair per entry
  // that the range touched, in list order. Split pieces stand where their entry stood.
  std::vector<std::pair<V, uintptr_t>> remove(uintptr_t start, uintptr_t length) {
    std::vector<std::pair<V, uintptr_t>> removed;
    if (length == 0) return removed;
    const Range cut = Range::new_(start, length);
    std::vector<std::pair<Range, V>> kept;
    kept.reserve(entries_.size() + 1);
    for (auto& [r, v] : entries_) {
      auto hit = r.intersection(cut);
      if (!hit) {
        kept.emplace_back(r, std::move(v));
      } else if (*hit == r) {
        removed.emplace_back(v, r.size());
      } else if (hit->start == r.start) {
        Range rest{hit->end, r.end};
        removed.emplace_back(v, floored_difference(r.size(), rest.size()));
        kept.emplace_back(rest, std::move(v));
      } else if (hit->end == r.end) {
        Range rest{r.start, hit->start};
        removed.emplace_back(v, floored_difference(r.size(), rest.size()));
        kept.emplace_back(rest, std::move(v));
      } else {
        // The cut lies strictly inside, so it is all removed.
        removed.emplace_back(v, cut.size());
        kept.emplace_back(Range{r.start, hit->start}, v);
        kept.emplace_back(Range{hit->end, r.end}, std::move(v));
      }
    }
    entries_ = std::move(kept);
    return removed;
  }

  uintptr_t size() const {
    uintptr_t total = 0;
    for (const auto& e : entries_) total += e.first.size();
    return total;
  }

  const std::vector<std::pair<Range, V>>& entries() const { return entries_; }

 private:
  static uintptr_t floored_difference(uintptr_t a, uintptr_t b) { return a > b ? a - b : 0; }

  std::vector<std::pair<Range, V>> entries_;
};

}  // namespace kestrovin::memory::rangemap
