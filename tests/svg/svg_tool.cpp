// Writes a flame graph or a line chart from standard input to standard output, so the
// structural and browser tests can look at real renderer output.
//
//   kestrovin_svg_tool flamegraph [--title T] [--subtitle S] [--count-name N] [--factor F]
//       [--font-type F] [--font-size N] [--frame-height N] [--min-width PX]
//       [--min-width-percent P] [--inverted] [--diffusion] [--reverse] [--no-sort]
//       [--flame-chart] [--bgcolor RRGGBB] [--pretty] [--palette NAME] [--attributes FILE]
//       [--width N]                                   < folded lines
//   kestrovin_svg_tool chart [--y-labels N] [--y-max Y] < "label R G B: y0 y1 y2 ..." lines

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "svg/flamegraph.h"
#include "svg/line_chart.h"

namespace svg = kestrovin::svg;

namespace {

// Every error ends the process with status 2, the same status main uses for a usage error.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kestrovin_svg_tool: " << message << "\n";
  std::exit(2);
}

// Reads the whole stream, so rendering starts only once all the input has arrived.
std::string read_all(std::istream& in) {
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Returns views into `text`, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" and "a\nb" both give {"a", "b"}. Blank lines in the middle are kept as empty views.
std::vector<std::string_view> split_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return lines;
}

// Options may come in any order, and a repeated option keeps its last value. The `value` lambda
// consumes the next argument by advancing i, or fails if none is left.
int flamegraph(int argc, char** argv) {
  svg::FlamegraphOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--title") options.title = value();
    else if (arg == "--subtitle") options.subtitle = value();
    else if (arg == "--count-name") options.count_name = value();
    else if (arg == "--factor") options.factor = std::stod(value());
    else if (arg == "--font-type") options.font_type = value();
    else if (arg == "--font-size") options.font_size = std::stod(value());
    else if (arg == "--frame-height") options.frame_height = std::stod(value());
    else if (arg == "--min-width") options.min_width = svg::MinWidth::pixels(std::stod(value()));
    else if (arg == "--min-width-percent") options.min_width = svg::MinWidth::percent(std::stod(value()));
    else if (arg == "--inverted") options.inverted = true;
    else if (arg == "--diffusion") options.color_diffusion = true;
    else if (arg == "--reverse") options.reverse_stack_order = true;
    else if (arg == "--no-sort") options.no_sort = true;
    else if (arg == "--flame-chart") options.flame_chart = true;
    else if (arg == "--pretty") options.pretty_xml = true;
    else if (arg == "--width") options.image_width = static_cast<uint32_t>(std::stoul(value()));
    else if (arg == "--bgcolor") {
      // Reads the value as hexadecimal, and each cast keeps the low eight bits of the shifted
      // value. For example, "ff8000" gives red 0xff, green 0x80 and blue 0x00.
      const unsigned long rgb = std::stoul(value(), nullptr, 16);
      options.bgcolor = svg::Rgb{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                 static_cast<uint8_t>(rgb)};
    } else if (arg == "--palette") {
      auto palette = svg::parse_palette(value());
      if (!palette) fail(palette.error().display());
      options.palette = *palette;
    } else if (arg == "--attributes") {
      std::ifstream file(value());
      if (!file) fail("cannot read attributes file");
      auto attributes = svg::parse_frame_attributes(read_all(file));
      if (!attributes) fail(attributes.error().display());
      options.frame_attributes = std::move(*attributes);
    } else {
      fail("unknown option " + arg);
    }
  }
  const std::string input = read_all(std::cin);
  std::string out;
  // The line views point into `input`, which stays alive until rendering ends.
  auto rendered = svg::render_flamegraph(options, split_lines(input), out);
  if (!rendered) fail(rendered.error().display());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The size, margins, font and legend are fixed. Only the number of y labels and the y maximum come
// from the command line.
int chart(int argc, char** argv) {
  svg::LineChart c;
  c.width = 1150;
  c.height = 288;
  c.label_area_left = -35;
  c.margin_top = 10;
  c.margin_bottom = 10;
  c.x_grid = c.y_grid = false;
  c.y_description = "# threads";
  c.label_font = "monospace";
  c.legend = svg::Legend{};
  double y_max = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every chart option takes a value. The check runs before the name is matched, so a lone
    // unknown last argument is reported as a missing value.
    if (i + 1 >= argc) fail("missing value for " + arg);
    if (arg == "--y-labels") c.y_labels = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (arg == "--y-max") y_max = std::stod(argv[++i]);
    else fail("unknown option " + arg);
  }
  const std::string input = read_all(std::cin);
  size_t samples = 0;
  double highest = 0;
  // Each line reads "label R G B:" followed by y values separated by spaces. Lines without a colon
  // are skipped.
  for (std::string_view line : split_lines(input)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::istringstream head{std::string(line.substr(0, colon))};
    std::string label;
    int r, g, b;
    head >> label >> r >> g >> b;
    svg::LineSeries s;
    s.label = label;
    s.color = svg::Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    s.marker = svg::LegendMarker{-5, 1, 5, 0, false};
    std::istringstream values{std::string(line.substr(colon + 1))};
    double y;
    while (values >> y) {
      // A point's x is its index within its series, so samples are evenly spaced from 0.
      s.points.emplace_back(static_cast<double>(s.points.size()), y);
      highest = std::max(highest, y);
    }
    // The x range covers the longest series. Shorter series end early.
    samples = std::max(samples, s.points.size());
    c.series.push_back(std::move(s));
  }
  c.x_min = 0;
  // With no samples at all, the range collapses to the single point 0.
  c.x_max = samples > 0 ? static_cast<double>(samples - 1) : 0;
  c.y_min = 0;
  // Without a non-negative --y-max, the top sits one above the highest value. For values "0 3 2"
  // it becomes 4. Because `highest` starts at 0, inputs with only negative values give a top of 1.
  c.y_max = y_max >= 0 ? y_max : highest + 1;
  auto svg_text = c.to_svg();
  if (!svg_text) fail(svg_text.error().display());
  std::fwrite(svg_text->data(), 1, svg_text->size(), stdout);
  return 0;
}

}  // namespace

// The mode must be the first argument. Options follow it.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "flamegraph") return flamegraph(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "chart") return chart(argc, argv);
  std::cerr << "usage: kestrovin_svg_tool flamegraph|chart [options] < input > output.svg\n";
  return 2;
}
