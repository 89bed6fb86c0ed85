#pragma once
// The performance flame graphs: "performance.prof" (the lines as text), "performance.svg" and
// "performance-reversed.svg". Every line ends with one frame that names the sample's run state,
// so stacks split by state and the leaf frames can be coloured by it.

#include <string>
#include <string_view>
#include <vector>

#include "callstack/frame_text.h"
#include "flamegraph/flamegraph.h"
#include "performance/items.h"
#include "svg/flamegraph.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::performance::report {

using memory::memorytracking::ReadFunctionLocations;
using flamegraph::CallstackCleaner;

inline constexpr std::string_view STATUS_UNSTARTED = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr std::string_view STATUS_RUNNING = "\u27A4 CPU \u27A4";
inline constexpr std::string_view STATUS_WAITING = "\u29D7 Waiting \u29D7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u29D7 Uninterruptible wait \u29D7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
inline constexpr std::string_view STATUS_DEAD = "\u25AA (Finished thread) \u25AA";

inline constexpr std::string_view NO_RUNTIME_DATA_LINE =
    "No runtime data available, perhaps the job was too short-lived 1";

// One line per status label: "<label>\tclass=<word>-frame\n".
const std::string& frame_attribute_text();
// The renderer's per-frame attributes parsed from that text; none if it can't be parsed.
svg::FrameAttributes status_frame_attributes();
// The style block that ends both performance flame graphs (it closes the document again).
const std::string& flamegraph_style_block();

// The flame-graph lines of the counts, plain or meant for SVG post-processing.
std::vector<std::string> flamegraph_lines(const FlameCounts& counts, const ReadFunctionLocations& functions,
                                          const CallstackCleaner& cleaner, bool to_be_post_processed);

// Adds "performance.prof", "performance.svg" and "performance-reversed.svg", in this order.
Result<void> dump_flamegraphs(const FlameCounts& counts, vornet_crypt::Archiver& archiver,
                              const ReadFunctionLocations& functions, const CallstackCleaner& cleaner);

}  // namespace kestrovin::performance::report
