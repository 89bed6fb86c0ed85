#pragma once
// Shared by every flame graph and timeline of the reports: choosing which call stacks are worth
// drawing, turning call stacks with counts into the renderer's folded-stack lines, and rendering
// those lines to SVG with the placeholder characters of the lines turned back.
//
// A line is the call stack's text (callstack/frame_text.h), frames separated by ";" (outermost
// first), one blank and the count in decimal. Source lines become child frames, written with
// placeholders that the post-processing turns back.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "callstack/callstack.h"
#include "callstack/frame_text.h"
#include "python/linecache.h"
#include "svg/flamegraph.h"
#include "util/result.h"

namespace kestrovin::flamegraph {

using memory::memorytracking::Callstack;

inline constexpr std::string_view SUBTITLE_MARKER = "__QRV-SUBTITLE-HERE__";

// At most this many call stacks reach a renderer.
inline constexpr size_t MAX_CALLSTACKS = 10'000;
// At least this many are drawn (when there are that many), whatever share they cover.
inline constexpr size_t MIN_CALLSTACKS = 100;

// Picks the call stacks worth drawing from (key, count) pairs whose counts sum to `total`: the
// largest first (stable for equal counts), at least the 100 largest, then more while the sum of
// those before stays within 99 % of the total, never more than 10,000. Zero counts are dropped.
template <std::ranges::input_range R>
auto filter_to_useful_callstacks(R&& callstacks, uint64_t total) {
  using Pair = std::ranges::range_value_t<R>;
  using Key = std::remove_cvref_t<decltype(std::get<0>(std::declval<Pair>()))>;
  std::vector<std::pair<Key, uint64_t>> sorted;
  for (auto&& entry : callstacks) {
    uint64_t count = std::get<1>(entry);
    if (count != 0) sorted.emplace_back(std::get<0>(entry), count);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const uint64_t limit = static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 99 / 100);
  size_t chosen = 0;
  uint64_t sum_before = 0;
  for (; chosen < sorted.size() && chosen < MAX_CALLSTACKS; ++chosen) {
    if (chosen >= MIN_CALLSTACKS && sum_before > limit) break;
    uint64_t count = sorted[chosen].second;
    sum_before = count > UINT64_MAX - sum_before ? UINT64_MAX : sum_before + count;
  }
  sorted.resize(chosen);
  return sorted;
}

// Gives the form of a call stack to be shown; that form has a line number in every call site.
class CallstackCleaner {
 public:
  virtual ~CallstackCleaner() = default;
  virtual Callstack cleanup(const Callstack& callstack) const = 0;
};

// Call stacks with counts, the function locations to name their frames and the cleaner that
// gives their shown form. `Data` iterates as (Callstack, uint64_t) pairs; `Reader` is a
// `memory::memorytracking::ReadFunctionLocations`. The cleaner is borrowed and must outlive this.
template <class Data, class Reader>
class FlamegraphCallstacks {
 public:
  FlamegraphCallstacks(Data data, Reader functions, const CallstackCleaner& cleaner)
      : data_(std::move(data)), functions_(std::move(functions)), cleaner_(&cleaner) {}

  // One line per entry, in the data's own iteration order. With `to_be_post_processed` the
  // lines carry source lines and placeholders for `get_flamegraph_with_options`; without, they
  // are plain text.
  std::vector<std::string> to_lines(bool to_be_post_processed) const {
    python::linecache::LineCacher linecache;
    std::vector<std::string> lines;
    for (const auto& [callstack, count] : data_) {
      Callstack shown = cleaner_->cleanup(callstack);
      std::string line = shown.as_string(to_be_post_processed, functions_, ";", linecache);
      line += ' ';
      line += std::to_string(static_cast<uint64_t>(count));
      lines.push_back(std::move(line));
    }
    return lines;
  }

  const Data& data() const { return data_; }
  const Reader& functions() const { return functions_; }

 private:
  Data data_;
  Reader functions_;
  const CallstackCleaner* cleaner_;
};

// The render step: the lines, in order, to the SVG document, or the renderer's error.
using RenderFlamegraph = std::function<Result<std::string>(const std::vector<std::string_view>& lines)>;

// Renders `lines` and, with `to_be_post_processed`, runs `post_process_svg` over the result.
Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                const RenderFlamegraph& render,
                                                std::optional<std::string_view> subtitle);

// The same through the SVG flame-graph renderer with the given settings.
Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                svg::FlamegraphOptions options,
                                                std::optional<std::string_view> subtitle);

// Checks that `svg` is UTF-8, puts `subtitle` (if any) in place of every subtitle marker and
// turns every placeholder character back, wherever it occurs in the document.
Result<std::string> post_process_svg(std::string svg, std::optional<std::string_view> subtitle);

// None for valid UTF-8, else the error that describes the first bad sequence.
std::optional<Error> check_utf8(std::string_view text);

}  // namespace kestrovin::flamegraph
