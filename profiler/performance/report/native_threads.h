#pragma once
// Native-thread charts: per process and library, the mean number of the library's threads in
// each run state over the job, as a line chart ("performance/nativethreads-N.svg") with its data
// ("performance/nativethreads-N.json").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callstack/frame_text.h"
#include "performance/items.h"
#include "performance/report/timelines.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::performance::report {

struct NativeThreadStatusCountTimeline {
  // The largest ceiling of an entry's total count.
  uint32_t max_threads = 0;
  // Per status, its count in each entry; none when they add up to exactly zero.
  std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts;
  uint32_t num_samples = 0;
  // Borrowed from the function-locations reader, which outlives the value.
  std::string_view shared_library;

  // `entries` must not be empty (every timeline key has at least one entry).
  static NativeThreadStatusCountTimeline new_(std::vector<StatusCounts> entries, std::string_view shared_library);
  bool has_data() const;
  Result<std::string> to_svg() const;
  // Compact JSON; counts in their shortest round-trip form, whole numbers with ".0", non-finite
  // values as null.
  Result<std::string> to_json() const;
};

// A 32-bit float as JSON number text (or "null" when not finite).
std::string float_to_json(float value);

// One native-thread group inside `dump_timelines`: advances `group_counter` and, when the group
// has data, adds its chart and JSON and returns its entry for the page.
Result<std::optional<TimelineHTMLElement>> dump_native_thread_group(
    const LibraryKey& key, std::vector<StatusCounts> entries,
    const memory::memorytracking::ReadFunctionLocations& functions, vornet_crypt::Archiver& archiver,
    uint64_t& group_counter);

}  // namespace kestrovin::performance::report
