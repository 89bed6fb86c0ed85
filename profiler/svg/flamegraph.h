#pragma once
// Flame-graph renderer: folded-stack lines in, one self-contained interactive SVG out.
//
// Input lines are "frame;frame;...;frame COUNT": frames are split at ";" (outermost first) and
// the count follows the last blank. Lines that do not parse are skipped. Frame names are
// written as given (escaped for XML); any UTF-8 passes through untouched, so callers may
// post-process marker texts and placeholder characters in the output.
//
// The root is fluid: width="100%", its height in pixels and no view box, so whatever shows the
// graph (a page's <object>, a browser tab, full screen) decides its width, and a wider graph
// has wider frames with rows and text of the same size. Its script measures that width at load
// and on every resize and fits the labels to it.
//
// The document ends with the frames' nested <svg> closed right before the root's end, i.e.
// its last bytes are "</svg></svg>\n", and its script defines a global `zoom(obj)` that is
// looked up by name on every click, so a later <script> may replace it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svg/xml.h"
#include "util/result.h"

namespace kestrovin::svg {

enum class Palette {
  Hot,     // reds to yellows
  Mem,     // greens
  Io,      // blues
  Red,
  Green,
  Blue,
  Aqua,
  Yellow,
  Purple,
  Orange,
  Python,  // Python frames (".py" in the name) blue, native frames warm
  Java,    // "_[j]" green, "_[i]" aqua, "_[k]" orange, frames with "/" or "." green, others red
};

// Accepts the lower-case names: "hot", "mem", "io", "red", ... "python", "java".
Result<Palette> parse_palette(std::string_view name);

// Extra SVG attributes per frame name. A frame whose name equals a key gets the attributes on
// its <g> element; "title" replaces the tooltip text and "href" (with optional "target")
// makes the frame a link.
using FrameAttributes = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// Reads lines of the form "name<TAB>attr=value[<TAB>attr=value...]". Blank lines are
// ignored; a line without a tab or an attribute without "=" or with an invalid name is an
// error.
Result<FrameAttributes> parse_frame_attributes(std::string_view text);

struct MinWidth {
  enum class Unit { Pixels, Percent };
  // Frames narrower than a fifth of a pixel cannot be seen; leaving them out keeps graphs of
  // ten thousand deep stacks within a few megabytes.
  double value = 0.2;
  Unit unit = Unit::Pixels;

  static MinWidth pixels(double v) { return {v, Unit::Pixels}; }
  static MinWidth percent(double v) { return {v, Unit::Percent}; }
};

struct FlamegraphOptions {
  std::string title = "Flame Graph";
  // Drawn under the title when set.
  std::optional<std::string> subtitle;
  // Unit shown after counts in tooltips and the details line, e.g. "samples", "MiB".
  std::string count_name = "samples";
  // Counts are multiplied by this before they are shown (layout uses raw counts).
  double factor = 1.0;
  // CSS font family list, e.g. "monospace" or "Verdana, sans-serif".
  std::string font_type = "Verdana";
  double font_size = 12;
  double frame_height = 16;
  // Frames narrower than this are left out, with all their descendants.
  MinWidth min_width;
  // Outermost frame at the top (icicle) instead of at the bottom.
  bool inverted = false;
  // Colour by share of the total: wider frames get deeper colours.
  bool color_diffusion = false;
  // Reverse every stack before merging (leaf frames become the roots).
  bool reverse_stack_order = false;
  // Keep the input order: only adjacent lines with equal prefixes merge.
  bool no_sort = false;
  // Time-ordered layout: lines come newest first, the oldest is drawn at the left; implies
  // no sorting.
  bool flame_chart = false;
  // One flat background colour instead of the default gradient.
  std::optional<Rgb> bgcolor;
  // Nested elements indented by four spaces per level.
  bool pretty_xml = false;
  Palette palette = Palette::Hot;
  FrameAttributes frame_attributes;
  // Nominal width in pixels: labels are cut for it before the script measures the real width
  // (what a viewer without script shows), and a minimum width in pixels is taken of it.
  uint32_t image_width = 1200;
};

// Renders `lines` into `out` (appended to). Fails, leaving `out` unchanged, only on unusable
// options (zero width, non-positive or non-finite sizes and factors).
Result<void> render_flamegraph(const FlamegraphOptions& options, const std::vector<std::string_view>& lines,
                               std::string& out);

// The renderer's JavaScript, shared with tests.
extern const std::string_view FLAMEGRAPH_SCRIPT;

}  // namespace kestrovin::svg
