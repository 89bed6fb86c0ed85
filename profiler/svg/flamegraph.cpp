/*
 * Renders folded stack lines such as "main;foo;bar 12" as an interactive SVG flame graph.
 * render_flamegraph checks the options, then merge_lines parses each line and adds its frames to a
 * Tree. lay_out walks that tree depth first, giving each kept node a start offset and finding the
 * deepest row. write_document then emits the head (styles, script, controls), followed by one
 * group per placed node. Frame positions and widths are written in percent of the total count, and
 * colours come from a hash of the frame name. The file also parses palette names and a
 * tab-separated frame attribute text.
 */
#include "svg/flamegraph.h"

#include "svg/flamegraph_steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

namespace kestrovin::svg {

namespace {


// Only trailing spaces, tabs, CR and LF are removed; leading whitespace stays. The result is a
// view into the same buffer.
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The integer path runs first so that whole counts convert exactly. The double path catches
// decimals such as "1.5" and integers too large for uint64_t, where the integer parse reports out
// of range. Empty text gives nullopt.
std::optional<double> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t integer = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
  if (ec == std::errc() && end == text.data() + text.size()) return static_cast<double>(integer);
  // The double parser accepts a leading minus, so any sign is rejected here before it is tried.
  if (text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be consumed: "12x" fails, and so does "1e3", because the fixed format
  // stops before the 'e'. NaN, infinity and negatives are rejected as well.
  if (ec2 != std::errc() || end2 != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}


// ---- colours ---------------------------------------------------------------------------------

struct HashValues {
  // Each value lies in [0, 1) and is built from a different 16-bit slice of the same hash.
  double v1, v2, v3;
};

// Stable per-name variation: three values in [0, 1) from FNV-1a of the name, no randomness,
// so the same input always gives the same picture.
HashValues name_hash(std::string_view name) {
  // Each byte is folded into a 64-bit FNV-1a state. The shift-multiply-shift steps after the loop
  // spread the high bits into the low 48 bits that the parts read.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  // A slice of 0x8000 gives 0.5, and the largest slice gives 65535/65536, so no value reaches 1.
  const auto part = [&](int shift) { return static_cast<double>((h >> shift) & 0xFFFF) / 65536.0; };
  return {part(0), part(16), part(32)};
}

// Rounds to the nearest integer (halves away from zero) and clamps to 0..255, so 205 + 50 * 0.99 =
// 254.5 becomes 255 and a negative value becomes 0.
uint8_t channel(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Only Hot uses v3, and only Hot, Mem, Io and the .py branch of Python use v2. Python and Java
// pick another palette from the name and recurse with the same values, so a given name always maps
// to one colour.
Rgb palette_color(Palette palette, std::string_view name, double v1, double v2, double v3) {
  switch (palette) {
    case Palette::Hot:
      return {channel(205 + 50 * v3), channel(230 * v1), channel(55 * v2)};
    case Palette::Mem:
      return {channel(0), channel(190 + 50 * v2), channel(210 * v1)};
    case Palette::Io:
      return {channel(80 + 60 * v1), channel(80 + 60 * v1), channel(190 + 55 * v2)};
    case Palette::Red:
      return {channel(200 + 55 * v1), channel(50 + 80 * v1), channel(50 + 80 * v1)};
    case Palette::Green:
      return {channel(50 + 60 * v1), channel(200 + 55 * v1), channel(50 + 60 * v1)};
    case Palette::Blue:
      return {channel(80 + 60 * v1), channel(80 + 60 * v1), channel(205 + 50 * v1)};
    case Palette::Aqua:
      return {channel(50 + 60 * v1), channel(165 + 55 * v1), channel(165 + 55 * v1)};
    case Palette::Yellow:
      return {channel(175 + 55 * v1), channel(175 + 55 * v1), channel(50 + 20 * v1)};
    case Palette::Purple:
      return {channel(190 + 65 * v1), channel(80 + 60 * v1), channel(190 + 65 * v1)};
    case Palette::Orange:
      return {channel(190 + 65 * v1), channel(90 + 65 * v1), channel(0)};
    case Palette::Python:
      // Any name containing ".py" anywhere gets the blue scheme; every other name falls back to
      // Hot.
      if (name.find(".py") != std::string_view::npos) {
        return {channel(70 + 60 * v1), channel(120 + 60 * v1), channel(200 + 55 * v2)};
      }
      return palette_color(Palette::Hot, name, v1, v2, v3);
    case Palette::Java:
      // The order decides ties: "a.b_[k]" is orange because the suffix tests run before the "::",
      // '/' and '.' tests. A name matching none of the tests is red.
      if (name.ends_with("_[j]")) return palette_color(Palette::Green, name, v1, v2, v3);
      if (name.ends_with("_[i]")) return palette_color(Palette::Aqua, name, v1, v2, v3);
      if (name.ends_with("_[k]")) return palette_color(Palette::Orange, name, v1, v2, v3);
      if (name.find("::") != std::string_view::npos) return palette_color(Palette::Yellow, name, v1, v2, v3);
      if (name.find('/') != std::string_view::npos || name.find('.') != std::string_view::npos) {
        return palette_color(Palette::Green, name, v1, v2, v3);
      }
      return palette_color(Palette::Red, name, v1, v2, v3);
  }
  return {};
}


// ---- text ------------------------------------------------------------------------------------

void append_grouped_integer(std::string& out, uint64_t value) {
  // Thirty-two bytes hold any uint64_t, which needs at most 20 digits, so to_chars cannot fail
  // here.
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const auto length = static_cast<size_t>(end - digits);
  for (size_t i = 0; i < length; ++i) {
    // A comma goes before each digit whose count of remaining digits is a multiple of three. For
    // 1234567 (length 7), commas go before index 1 (6 left) and index 4 (3 left), giving
    // "1,234,567".
    if (i > 0 && (length - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

// Counts as people read them: "1,234", "1.5", "0.00098".
void append_count(std::string& out, double value) {
  // NaN and infinities print as "0" rather than failing.
  if (!std::isfinite(value)) {
    out += "0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Tiny nonzero values keep two significant digits, so 0.00098 prints as "0.00098" instead of
  // rounding to "0".
  if (value > 0 && value < 0.01) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2g", value);
    out += buffer;
    return;
  }
  // Rounding to hundredths happens before the split, so 2.999 prints "3" rather than carrying a
  // cent value of 100. For 1234.5, the integer part is 1234 and cents is 50, giving "1,234.5"; the
  // trailing zero is dropped.
  const double rounded = std::round(value * 100) / 100;
  const auto integer = static_cast<uint64_t>(std::floor(rounded));
  append_grouped_integer(out, integer);
  const auto cents = static_cast<int>(std::lround((rounded - static_cast<double>(integer)) * 100));
  if (cents > 0) {
    out += '.';
    out += static_cast<char>('0' + cents / 10);
    if (cents % 10) out += static_cast<char>('0' + cents % 10);
  }
}

// Writes "name (scaled count unit, percent%)". Only the shown count is multiplied by factor; the
// percent uses the raw count over the total, and it is 0 when the total is 0.
void append_tooltip(std::string& out, const FlamegraphOptions& options, std::string_view name, double count,
                    double total) {
  append_escaped(out, name);
  out += " (";
  append_count(out, count * options.factor);
  out += ' ';
  append_escaped(out, options.count_name);
  out += ", ";
  append_number(out, total > 0 ? count / total * 100 : 0, 2);
  out += "%)";
}

// A font family list is written bare when it only holds family names and generic keywords
// (so "monospace" stays the generic family), quoted otherwise.
std::string css_font_family(std::string_view family) {
  // An empty family does not count as bare, so it is written as "".
  const bool bare = !family.empty() && std::all_of(family.begin(), family.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
           c == '-' || c == '_';
  });
  if (bare) return std::string(family);
  // Quotes and backslashes get a backslash. <, > and & become CSS hex escapes, and the space after
  // each one ends the escape so that a following character is not read as another hex digit.
  std::string quoted = "\"";
  for (char c : family) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '<') {
      quoted += "\\3c ";  // keep the style element's text free of markup
      continue;
    }
    if (c == '>') {
      quoted += "\\3e ";
      continue;
    }
    if (c == '&') {
      quoted += "\\26 ";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Indentation for the pretty form; the compact form puts one element per line.
struct Indent {
  bool pretty;
  // Writes four spaces per level in pretty mode and nothing otherwise.
  void operator()(std::string& out, int level) const {
    if (pretty) out.append(static_cast<size_t>(level) * 4, ' ');
  }
};

// Keys from the attribute file are written unescaped into the group's tag, so only a letter or
// underscore may start a key, followed by letters, digits, '_', '-', '.' or ':'.
bool valid_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

}  // namespace

// Matching is exact and case-sensitive, so "Hot" is reported as an unknown palette.
Result<Palette> parse_palette(std::string_view name) {
  static constexpr std::pair<std::string_view, Palette> NAMES[] = {
      {"hot", Palette::Hot},       {"mem", Palette::Mem},       {"io", Palette::Io},
      {"red", Palette::Red},       {"green", Palette::Green},   {"blue", Palette::Blue},
      {"aqua", Palette::Aqua},     {"yellow", Palette::Yellow}, {"purple", Palette::Purple},
      {"orange", Palette::Orange}, {"python", Palette::Python}, {"java", Palette::Java},
  };
  for (const auto& [text, palette] : NAMES) {
    if (text == name) return palette;
  }
  return make_error("Unknown palette: " + std::string(name));
}

// Each line reads "frame TAB key=value [TAB key=value ...]". Blank or whitespace-only lines are
// skipped but still counted, so error messages give the line's position in the text. A frame named
// on several lines collects all of its pairs in one list.
Result<FrameAttributes> parse_frame_attributes(std::string_view text) {
  FrameAttributes result;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is taken whole, which ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return make_error("Frame attribute line " + std::to_string(line_number) + " has no tab");
    }
    auto& attributes = result[std::string(line.substr(0, tab))];
    std::string_view rest = line.substr(tab + 1);
    while (true) {
      const size_t next = rest.find('\t');
      const std::string_view item = rest.substr(0, next);
      const size_t equals = item.find('=');
      // The split is at the first '=', so a value may contain '=' or be empty ("a="). A trailing
      // tab yields an empty item, which fails here.
      if (equals == std::string_view::npos || !valid_attribute_name(item.substr(0, equals))) {
        return make_error("Frame attribute line " + std::to_string(line_number) + " has an invalid attribute \"" +
                          std::string(item) + "\"");
      }
      attributes.emplace_back(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  return result;
}

namespace flamegraph_steps {

// Returns the first failing check. The width must exceed both side pads plus 10 so that the frames
// keep some room. The factor only has to be finite, so zero or negative factors pass.
Result<void> check_options(const FlamegraphOptions& options) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (options.image_width <= 2 * XPAD + 10) return make_error("Flame graph image width is too small");
  if (!positive(options.font_size)) return make_error("Flame graph font size must be positive");
  if (!positive(options.frame_height)) return make_error("Flame graph frame height must be positive");
  if (!std::isfinite(options.factor)) return make_error("Flame graph count factor must be finite");
  if (!std::isfinite(options.min_width.value) || options.min_width.value < 0) {
    return make_error("Flame graph minimum width must not be negative");
  }
  return {};
}

// ---- parse ---------------------------------------------------------------------------------

std::optional<ParsedLine> parse_line(std::string_view line) {
  // The count is whatever follows the last space, so frames may themselves contain spaces:
  // "main;do work 3" gives stack "main;do work" and count 3. Lines with no space, a count that is
  // zero or unparsable, or an empty stack give nullopt.
  line = trim_right(line);
  const size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto count = parse_count(line.substr(blank + 1));
  if (!count || *count <= 0) return std::nullopt;
  std::string_view stack = trim_right(line.substr(0, blank));
  if (stack.empty()) return std::nullopt;
  return ParsedLine{stack, *count};
}

// Every ';' splits, so empty frames are kept: "a;;b" gives a, "" and b. The vector is cleared
// first so one buffer serves every line.
void split_frames(std::string_view stack, bool reverse, std::vector<std::string_view>& frames) {
  frames.clear();
  while (true) {
    const size_t semicolon = stack.find(';');
    frames.push_back(stack.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    stack = stack.substr(semicolon + 1);
  }
  if (reverse) std::reverse(frames.begin(), frames.end());
}

// ---- merge ---------------------------------------------------------------------------------

Tree merge_lines(const FlamegraphOptions& options, const std::vector<std::string_view>& lines) {
  // lay_out computes this same flag again for its children query. The frame estimate counts
  // semicolons plus one per line, including lines that parse_line will later drop.
  const bool adjacent_only = options.no_sort || options.flame_chart;
  size_t frame_estimate = 0;
  for (std::string_view line : lines) frame_estimate += 1 + static_cast<size_t>(std::count(line.begin(), line.end(), ';'));
  Tree tree(adjacent_only, frame_estimate);
  std::vector<std::string_view> frames;
  const auto add_line = [&](std::string_view raw) {
    auto parsed = parse_line(raw);
    // Lines that fail to parse are skipped silently and add nothing to the tree.
    if (!parsed) return;
    split_frames(parsed->stack, options.reverse_stack_order, frames);
    tree.add(frames, parsed->count);
  };
  if (options.flame_chart) {
    // In flame chart mode the lines are added last to first; otherwise in input order.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) add_line(*it);
  } else {
    for (std::string_view line : lines) add_line(line);
  }
  return tree;
}

// ---- lay out -------------------------------------------------------------------------------

Layout lay_out(const FlamegraphOptions& options, const Tree& tree) {
  const auto& nodes = tree.nodes();
  Layout layout;
  // Node 0 is the root, and its value is the graph's total.
  layout.total = nodes[0].value;
  const double frames_width = options.image_width - 2 * XPAD;
  // Converts min_width into a count. At 0.5 percent of a total of 1000, that is 5. At 0.1 px on a
  // nominal 1180 px frame area, it is 1000 * 0.1 / 1180, about 0.085.
  const double min_count = options.min_width.unit == MinWidth::Unit::Percent
                               ? layout.total * options.min_width.value / 100
                               : layout.total * options.min_width.value / frames_width;

  const bool adjacent_only = options.no_sort || options.flame_chart;
  std::vector<uint32_t> offsets, children;
  // As the loops below read them, the children of node n sit in children from offsets[n] up to
  // offsets[n + 1].
  tree.children(!adjacent_only, offsets, children);

  layout.placed.reserve(nodes.size());
  std::vector<Placed> stack;
  // An explicit stack walks the tree without recursion. It places each parent before its children,
  // which is the order the frames are written in.
  stack.push_back({0, 0});
  while (!stack.empty()) {
    const Placed p = stack.back();
    stack.pop_back();
    layout.placed.push_back(p);
    layout.max_depth = std::max(layout.max_depth, nodes[p.node].depth);
    // Push children in reverse so they pop in drawing order; walking backwards from the end
    // of the children's span gives each its start.
    double end = p.start;
    // Example: a parent starting at 10 has children worth 3 and 5, so end is 18. Walking
    // backwards, the second child starts at 13 and the first at 10. A pruned child still takes its
    // span, so its siblings keep their positions, and its whole subtree is dropped.
    for (uint32_t k = offsets[p.node]; k < offsets[p.node + 1]; ++k) end += nodes[children[k]].value;
    for (uint32_t k = offsets[p.node + 1]; k > offsets[p.node]; --k) {
      const uint32_t c = children[k - 1];
      end -= nodes[c].value;
      if (nodes[c].value >= min_count && nodes[c].value > 0) stack.push_back({c, end});
    }
  }
  return layout;
}

// ---- colour --------------------------------------------------------------------------------

Rgb frame_color(const FlamegraphOptions& options, std::string_view name, double share) {
  // Leaves v2 and v3 alone; only v1 is adjusted, and only when diffusion is on.
  HashValues h = name_hash(name);
  if (options.color_diffusion) {
    // Wider frames (larger share of the total) get the deep end of the palette; a little of
    // the name's own variation keeps neighbours apart.
    const double depth = 1.0 - std::sqrt(std::clamp(share, 0.0, 1.0));
    h.v1 = 0.85 * depth + 0.15 * h.v1;
  }
  return palette_color(options.palette, name, h.v1, h.v2, h.v3);
}

// ---- write ---------------------------------------------------------------------------------

namespace {

// The document's measures, shared by its head and its frames.
struct Geometry {
  // Example with font size 12, frame height 16, max depth 9 and no subtitle: the top pad is 36,
  // the rows take 160 and the bottom pad is 28, so the height is 224. text_dy centres a label
  // within its row.
  Geometry(const FlamegraphOptions& options, const Layout& layout)
      : width(options.image_width),
        frames_width(width - 2 * XPAD),
        fs(options.font_size),
        fh(options.frame_height),
        has_subtitle(options.subtitle.has_value() && !options.subtitle->empty()),
        ypad_top(fs * 3 + (has_subtitle ? fs * 1.5 : 0)),
        ypad_bottom(fs * 2 + 4),
        height(std::ceil(ypad_top + (layout.max_depth + 1) * fh + ypad_bottom)),
        char_width(fs * CHAR_WIDTH_FACTOR),
        text_dy(fh / 2 + fs * 0.35 - 0.5) {}

  // The nominal width: labels are cut for it before the script measures the real one.
  double width, frames_width, fs, fh;
  // An empty subtitle is treated like none, so it takes no space and writes no element.
  bool has_subtitle;
  double ypad_top, ypad_bottom, height, char_width, text_dy;
};

// The root, styles and script, background, title, controls and status line, and the opening of
// the frames' viewport.
//
// The root is fluid: as wide as whatever shows it, as high as its rows, with no view box, so a
// wider graph gets wider frames but keeps its rows' height and its text's size. Everything
// across the width is placed in percent of it or from its right edge; the frames' viewport
// and the labels get the measured width from the script.
void write_head(const FlamegraphOptions& options, const Geometry& g, double total, const Indent& indent,
                std::string& doc) {
  // The nested frames viewport opened at the end stays open; write_document closes it after the
  // last frame.
  doc += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  doc += "<svg version=\"1.1\" width=\"100%\" height=\"";
  append_number(doc, g.height, 0);
  doc += "\" onload=\"init(evt)\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";

  indent(doc, 1);
  doc += "<defs><linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\"><stop stop-color=\"#eeeeee\" "
         "offset=\"5%\"/><stop stop-color=\"#eeeeb0\" offset=\"95%\"/></linearGradient></defs>\n";
  indent(doc, 1);
  doc += "<style type=\"text/css\">\n";
  {
    std::string style;
    style += "text { font-family: ";
    style += css_font_family(options.font_type);
    style += "; font-size: ";
    append_number(style, g.fs, 2);
    style += "px; fill: #000000; }\n";
    style += "#title { text-anchor: middle; font-size: ";
    append_number(style, g.fs + 5, 2);
    style += "px; }\n";
    style += "#subtitle { text-anchor: middle; }\n";
    style += "#matched { text-anchor: end; }\n";
    style += "#search { text-anchor: end; opacity: 0.3; cursor: pointer; }\n";
    style += "#search:hover, #search.show { opacity: 1; }\n";
    style += "#unzoom { cursor: pointer; }\n";
    style += "#frames > g { cursor: pointer; }\n";
    style += "#frames > g:hover rect { stroke: #000000; stroke-width: 0.5; }\n";
    style += "#frames rect { rx: 2px; ry: 2px; }\n";
    style += "#frames text { pointer-events: none; }\n";
    style += ".hide { display: none; }\n";
    style += ".parent rect { opacity: 0.5; }\n";
    // Where a view is taller than the graph (a browser tab), the rest takes the graph's flat
    // background colour, or white under the gradient, rather than the viewer's.
    style += "svg:root { background-color: ";
    // Root background: the flat bgcolor when given, otherwise white.
    style += options.bgcolor ? css_hex(*options.bgcolor) : std::string("#ffffff");
    style += "; }\n";
    doc += style;
  }
  indent(doc, 1);
  doc += "</style>\n";
  indent(doc, 1);
  doc += "<script type=\"text/ecmascript\"><![CDATA[\n";
  doc += FLAMEGRAPH_SCRIPT;
  doc += "]]></script>\n";

  // Background, title, controls and status line.
  indent(doc, 1);
  doc += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"";
  doc += options.bgcolor ? css_hex(*options.bgcolor) : std::string("url(#background)");
  doc += "\"/>\n";
  // x is a length ("10", "50%"), dx an offset from it.
  const auto text_element = [&](std::string_view id, std::string_view x, double y, std::string_view content,
                                std::string_view extra = {}) {
    indent(doc, 1);
    doc += "<text id=\"";
    doc += id;
    doc += "\" x=\"";
    doc += x;
    doc += "\" y=\"";
    append_number(doc, y, 2);
    doc += '"';
    doc += extra;
    doc += '>';
    append_escaped(doc, content);
    doc += "</text>\n";
  };
  std::string pad;
  append_number(pad, XPAD, 2);
  // With text-anchor end from the styles, a negative dx of one pad ends the search and matched
  // texts that far from the right edge.
  std::string from_right = " dx=\"-";
  from_right += pad;
  from_right += '"';
  text_element("title", "50%", g.fs * 2, options.title);
  if (g.has_subtitle) text_element("subtitle", "50%", g.fs * 3.5, *options.subtitle);
  text_element("unzoom", pad, g.fs * 2, "Reset Zoom", " class=\"hide\"");
  text_element("search", "100%", g.fs * 2, "Search", from_right);
  text_element("details", pad, g.height - g.fs * 0.7, " ");
  text_element("matched", "100%", g.height - g.fs * 0.7, " ", from_right);

  // Frames, in a nested viewport so their geometry can be given in percent of its width. Its
  // width is the nominal one until the script sets the measured one.
  indent(doc, 1);
  // Besides its nominal width, the viewport carries the total, orientation, character width and
  // label offset that the labels were written with, as data attributes.
  doc += "<svg id=\"frames\" x=\"";
  append_number(doc, XPAD, 2);
  doc += "\" width=\"";
  append_number(doc, g.frames_width, 2);
  doc += "\" data-total=\"";
  append_number(doc, total, 6);
  doc += "\" data-inverted=\"";
  doc += options.inverted ? '1' : '0';
  doc += "\" data-fw=\"";
  append_number(doc, g.char_width, 3);
  doc += "\" data-ty=\"";
  append_number(doc, g.text_dy, 2);
  doc += "\">\n";
}

// One frame: its group with the frame's own attributes, an optional link, the tooltip, the
// rectangle and the label when at least three characters fit.
void write_frame(const FlamegraphOptions& options, const Geometry& g, const Layout& layout, const Node& node,
                 double start, const Indent& indent, std::string& doc) {
  // Position and width are percents of the total, so they stay right at any viewport width; a zero
  // total places everything at 0.
  const double total = layout.total;
  const double x_pct = total > 0 ? start / total * 100 : 0;
  const double w_pct = total > 0 ? node.value / total * 100 : 0;
  // Inverted puts the root in the top row. Otherwise the root sits in the bottom row: with max
  // depth 4, a depth-1 frame goes in row 3 from the top.
  const double y = options.inverted ? g.ypad_top + node.depth * g.fh : g.ypad_top + (layout.max_depth - node.depth) * g.fh;
  const auto found = options.frame_attributes.find(node.name);
  // Attributes are looked up by the exact frame name; frames with no entry get a plain group.
  const auto* attributes = found == options.frame_attributes.end() ? nullptr : &found->second;
  const std::string* title_override = nullptr;
  const std::string* href = nullptr;
  const std::string* target = nullptr;

  indent(doc, 2);
  doc += "<g";
  if (attributes) {
    for (size_t a = 0; a < attributes->size(); ++a) {
      const auto& [key, value] = (*attributes)[a];
      // A repeated attribute would make the element ill-formed; the first one wins.
      bool repeated = false;
      for (size_t b = 0; b < a; ++b) repeated = repeated || (*attributes)[b].first == key;
      if (repeated) continue;
      if (key == "title") {
        title_override = &value;
      } else if (key == "href" || key == "xlink:href") {
        href = &value;
      } else if (key == "target") {
        target = &value;
      } else if (key != "data-s" && key != "data-v") {
        doc += ' ';
        doc += key;
        doc += "=\"";
        append_escaped(doc, value);
        doc += '"';
      }
    }
  }
  doc += '>';
  // Children of the group sit at level 3, or at level 4 inside a link.
  int level = 3;
  if (options.pretty_xml) doc += '\n';
  if (href) {
    indent(doc, level);
    doc += "<a xlink:href=\"";
    append_escaped(doc, *href);
    doc += '"';
    if (target) {
      doc += " target=\"";
      append_escaped(doc, *target);
      doc += '"';
    }
    doc += '>';
    if (options.pretty_xml) doc += '\n';
    ++level;
  }
  indent(doc, level);
  doc += "<title>";
  if (title_override) {
    append_escaped(doc, *title_override);
  } else {
    append_tooltip(doc, options, node.name, node.value, total);
  }
  doc += "</title>";
  if (options.pretty_xml) doc += '\n';
  indent(doc, level);
  doc += "<rect x=\"";
  append_number(doc, x_pct, 4);
  doc += "%\" y=\"";
  append_number(doc, y, 2);
  doc += "\" width=\"";
  append_number(doc, w_pct, 4);
  doc += "%\" height=\"";
  // One pixel less than the row height leaves a gap between rows.
  append_number(doc, g.fh - 1, 2);
  doc += "\" fill=\"";
  doc += css_hex(frame_color(options, node.name, total > 0 ? node.value / total : 0));
  doc += "\" data-s=\"";
  append_number(doc, start, 6);
  doc += "\" data-v=\"";
  append_number(doc, node.value, 6);
  doc += "\"/>";
  if (options.pretty_xml) doc += '\n';

  // Labels that cannot show at least three characters are left out; zooming adds them.
  const double frame_px = w_pct / 100 * g.frames_width;
  // Example with a 118 px frame, a 3 px inset and 7 px characters: (118 - 6) / 7 gives 16
  // characters.
  const double fit = std::floor((frame_px - 2 * TEXT_INSET) / g.char_width);
  if (fit >= 3) {
    const auto chars = static_cast<size_t>(fit);
    indent(doc, level);
    // The inset is an offset in pixels from the frame's edge, right at any width.
    doc += "<text x=\"";
    append_number(doc, x_pct, 4);
    doc += "%\" dx=\"";
    append_number(doc, TEXT_INSET, 2);
    doc += "\" y=\"";
    append_number(doc, y + g.text_dy, 2);
    doc += "\">";
    // Lengths are counted in code points, so a cut never splits a UTF-8 sequence. A cut name keeps
    // chars - 2 code points plus "..", so it still fits in chars.
    if (code_point_count(node.name) <= chars) {
      append_escaped(doc, node.name);
    } else {
      append_escaped(doc, code_point_prefix(node.name, chars - 2));
      doc += "..";
    }
    doc += "</text>";
    if (options.pretty_xml) doc += '\n';
  }
  if (href) {
    --level;
    indent(doc, level);
    doc += "</a>";
    if (options.pretty_xml) doc += '\n';
  }
  if (options.pretty_xml) indent(doc, 2);
  doc += "</g>\n";
}

}  // namespace

// The document is built in a local buffer and then appended to out, which keeps any content it
// already had. The reserve allows about 220 bytes per frame plus 16 KiB for the head.
void write_document(const FlamegraphOptions& options, const Tree& tree, const Layout& layout, std::string& out) {
  const Geometry geometry(options, layout);
  const Indent indent{options.pretty_xml};
  std::string doc;
  doc.reserve(layout.placed.size() * 220 + 16384);
  write_head(options, geometry, layout.total, indent, doc);
  for (const Placed& p : layout.placed) write_frame(options, geometry, layout, tree.nodes()[p.node], p.start, indent, doc);
  // The frame viewport closes directly before the document does.
  doc += "</svg></svg>\n";
  out += doc;
}

}  // namespace flamegraph_steps

// Returns the options error before out is touched. On success the whole document is appended to
// out.
Result<void> render_flamegraph(const FlamegraphOptions& options, const std::vector<std::string_view>& lines,
                               std::string& out) {
  using namespace flamegraph_steps;
  if (auto checked = check_options(options); !checked) return checked;
  const Tree tree = merge_lines(options, lines);
  const Layout layout = lay_out(options, tree);
  write_document(options, tree, layout, out);
  return {};
}
}  // namespace kestrovin::svg
