/*
 * Validates a LineChart's settings and renders the chart as one SVG string, and picks round tick
 * values for its axes. to_svg derives the plot rectangle from the margins and label areas, then
 * writes in painting order: background, a clip path for the plot, grid, y axis, x axis, series
 * paths clipped to the plot, and the legend. nice_ticks supplies the values for both the grid
 * lines and the axis labels, so the two line up. The private attr and line helpers format every
 * numeric attribute through append_number, with two decimals unless told otherwise.
 */
#include "svg/line_chart.h"

#include <algorithm>
#include <cmath>

namespace kestrovin::svg {

namespace {

constexpr double TICK = 5;
constexpr double CHAR_WIDTH_FACTOR = 0.6;

// Fraction digits needed to show a tick step: the negated floor of its base-10 log, clamped to
// 0..12. For example, step 0.2 gives log10 -0.699, floor -1, so 1 decimal, and step 50 gives -1,
// clamped to 0. The 1e-9 keeps exact powers such as 0.1 from landing just below -1 and asking for
// 2 digits.
int decimals_for_step(double step) {
  // The negated test also sends NaN to 0.
  if (!(step > 0)) return 0;
  return std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
}

// Writes ` name="value"` with a leading blank, so calls can be chained after an element name.
void attr(std::string& out, std::string_view name, double value, int decimals = 2) {
  out += ' ';
  out += name;
  out += "=\"";
  append_number(out, value, decimals);
  out += '"';
}

void line(std::string& out, double x1, double y1, double x2, double y2) {
  out += "<line";
  attr(out, "x1", x1);
  attr(out, "y1", y1);
  attr(out, "x2", x2);
  attr(out, "y2", y2);
  out += "/>\n";
}

}  // namespace

// Returns nothing for a zero count, a non-finite range or a reversed range, and the single value
// for a zero-width range.
std::vector<double> nice_ticks(double lo, double hi, uint32_t max_count) {
  std::vector<double> ticks;
  if (max_count == 0 || !std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return ticks;
  if (hi == lo) {
    ticks.push_back(lo);
    return ticks;
  }
  // Starts from the power of ten at or below the even split. For example, lo 0, hi 7, max_count 10
  // gives raw 0.7 and magnitude 0.1. The steps 0.1, 0.2 and 0.5 give 71, 36 and 15 ticks, so the
  // next decade's 1 gives 8 ticks, 0 through 7.
  const double raw = (hi - lo) / max_count;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 0;
  // Tries up to four decades, 1, 2 and 5 in each. If none fits, step stays 0 and the result is
  // empty.
  for (int round = 0; round < 4 && step == 0; ++round, magnitude *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double candidate = m * magnitude;
      // Counts the multiples inside [lo, hi], both ends included. The epsilon lets a bound that is
      // a multiple within rounding error count.
      const double count = std::floor(hi / candidate + 1e-9) - std::ceil(lo / candidate - 1e-9) + 1;
      if (count <= max_count) {
        step = candidate;
        break;
      }
    }
  }
  if (step == 0) return ticks;
  const double first = std::ceil(lo / step - 1e-9);
  const double last = std::floor(hi / step + 1e-9);
  for (double k = first; k <= last && ticks.size() < max_count; k += 1) {
    const double v = k * step;
    ticks.push_back(v == 0 ? 0 : v);  // no "-0"
  }
  return ticks;
}

Result<std::string> LineChart::to_svg() const {
  const auto finite = [](double v) { return std::isfinite(v); };
  // Checks run before any output, so an error never leaves a partial document.
  if (width == 0 || height == 0) return make_error("Chart canvas is empty");
  if (!finite(x_min) || !finite(x_max) || !finite(y_min) || !finite(y_max)) {
    return make_error("Chart axis ranges must be finite");
  }
  if (x_min > x_max || y_min > y_max) return make_error("Chart axis ranges are reversed");
  // Written as a negated comparison so NaN is rejected too.
  if (!(label_font_size > 0) || !finite(label_font_size)) return make_error("Chart label font size must be positive");
  for (double v : {label_area_left, label_area_bottom, margin_top, margin_bottom, margin_left, margin_right}) {
    if (!finite(v)) return make_error("Chart layout sizes must be finite");
  }

  // A negative label area reserves no space here; only its sign and size are used later, to draw
  // the labels over the plot.
  const double left = margin_left + std::max(label_area_left, 0.0);
  const double right = width - margin_right;
  const double top = margin_top;
  const double bottom = height - margin_bottom - std::max(label_area_bottom, 0.0);
  if (!(right > left) || !(bottom > top)) return make_error("Chart plot area is empty");

  // Linear map from the data range onto the plot's pixels. For example, x range 0..10 on pixels
  // 50..800 puts x 4 at 50 + 0.4 × 750 = 350. A zero-width range puts everything on the left edge.
  const auto map_x = [&](double x) {
    return x_max > x_min ? left + (x - x_min) / (x_max - x_min) * (right - left) : left;
  };
  // Inverted, because SVG y grows downward: y_min lands on bottom and y_max on top.
  const auto map_y = [&](double y) {
    return y_max > y_min ? bottom - (y - y_min) / (y_max - y_min) * (bottom - top) : bottom;
  };
  const double fs = label_font_size;

  std::string out;
  out.reserve(4096 + series.size() * 16 * 1024);
  out += "<svg width=\"";
  out += std::to_string(width);
  out += "\" height=\"";
  out += std::to_string(height);
  out += "\" viewBox=\"0 0 ";
  out += std::to_string(width);
  out += ' ';
  out += std::to_string(height);
  out += "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  if (background) {
    out += "<rect x=\"0\" y=\"0\" height=\"100%\" width=\"100%\" fill=\"" + css_hex(*background) + "\"/>\n";
  }
  // Written with width last so the root's ` width="W" ` stays the only one of its kind.
  out += "<defs><clipPath id=\"plot-area\"><rect";
  attr(out, "x", left);
  attr(out, "y", top);
  attr(out, "height", bottom - top);
  attr(out, "width", right - left);
  out += "/></clipPath></defs>\n";

  out += "<g font-family=\"";
  // Escaped because the font name sits inside an attribute value.
  append_escaped(out, label_font);
  out += "\" font-size=\"";
  append_number(out, fs, 2);
  // This group's black fill is inherited by every text below; the group is closed at the end of
  // the document.
  out += "\" fill=\"#000000\">\n";

  const std::vector<double> xticks = nice_ticks(x_min, x_max, x_labels);
  const std::vector<double> yticks = nice_ticks(y_min, y_max, y_labels);

  // Grid lines under everything else.
  if (x_grid || y_grid) {
    out += "<g stroke=\"#e4e4e4\" stroke-width=\"1\" shape-rendering=\"crispEdges\">\n";
    if (x_grid) {
      for (double t : xticks) {
        line(out, map_x(t), top, map_x(t), bottom);
      }
    }
    if (y_grid) {
      for (double t : yticks) {
        line(out, left, map_y(t), right, map_y(t));
      }
    }
    out += "</g>\n";
  }

  // Y axis. Beside the plot for a positive label area; for a negative one the axis is the plot's
  // left edge (where the first point is drawn) and the ticks and labels stand over the plot,
  // inside the label area's width, right-aligned.
  if (label_area_left != 0) {
    const bool over_plot = label_area_left < 0;
    const double axis_x = left;
    const double band = std::abs(label_area_left);
    // The label precision comes from the spacing of the first two ticks; a single tick is shown
    // with no decimals.
    const int decimals = yticks.size() > 1 ? decimals_for_step(yticks[1] - yticks[0]) : 0;
    out += "<g stroke=\"#000000\" stroke-width=\"1\" shape-rendering=\"crispEdges\">\n";
    line(out, axis_x, top, axis_x, bottom);
    for (double t : yticks) {
      // Tick marks point into the plot when the labels stand over it, and out to the left
      // otherwise.
      line(out, axis_x, map_y(t), over_plot ? axis_x + TICK : axis_x - TICK, map_y(t));
    }
    out += "</g>\n";
    for (double t : yticks) {
      out += "<text text-anchor=\"end\" dominant-baseline=\"middle\"";
      // The labels are right-aligned either at the far edge of the band inside the plot, 2 px
      // short of it, or just left of the tick mark.
      attr(out, "x", over_plot ? axis_x + band - 2 : axis_x - TICK - 2);
      attr(out, "y", map_y(t));
      out += '>';
      append_number(out, t, decimals);
      out += "</text>\n";
    }
    if (!y_description.empty() && over_plot) {
      // No room beside labels drawn over the plot: the description reads across, just right
      // of the label area at the axis's top.
      out += "<text dominant-baseline=\"hanging\"";
      attr(out, "x", axis_x + band + TICK);
      attr(out, "y", top + 2);
      out += '>';
      append_escaped(out, y_description);
      out += "</text>\n";
    } else if (!y_description.empty()) {
      // With a positive area, axis_x minus label_area_left is margin_left, the outer edge of the
      // band. Half a font size past it centres the rotated text, which reads bottom to top.
      const double x = axis_x - label_area_left + fs * 0.5 + 2;
      const double y = (top + bottom) / 2;
      out += "<text text-anchor=\"middle\" dominant-baseline=\"middle\"";
      attr(out, "x", x);
      attr(out, "y", y);
      out += " transform=\"rotate(-90 ";
      append_number(out, x, 2);
      out += ' ';
      append_number(out, y, 2);
      out += ")\">";
      append_escaped(out, y_description);
      out += "</text>\n";
    }
  }

  // X axis, the same way along the bottom.
  if (label_area_bottom != 0) {
    // A negative area lifts the axis by its size into the plot. The ticks, labels and description
    // then hang below it, inside that band.
    const double axis_y = label_area_bottom > 0 ? bottom : bottom + label_area_bottom;
    const int decimals = xticks.size() > 1 ? decimals_for_step(xticks[1] - xticks[0]) : 0;
    out += "<g stroke=\"#000000\" stroke-width=\"1\" shape-rendering=\"crispEdges\">\n";
    line(out, left, axis_y, right, axis_y);
    for (double t : xticks) {
      line(out, map_x(t), axis_y, map_x(t), axis_y + TICK);
    }
    out += "</g>\n";
    for (double t : xticks) {
      out += "<text text-anchor=\"middle\" dominant-baseline=\"hanging\"";
      attr(out, "x", map_x(t));
      attr(out, "y", axis_y + TICK + 2);
      out += '>';
      append_number(out, t, decimals);
      out += "</text>\n";
    }
    if (!x_description.empty()) {
      out += "<text text-anchor=\"middle\"";
      attr(out, "x", (left + right) / 2);
      // The description's baseline sits 2 px above the band's lower edge.
      attr(out, "y", axis_y + std::abs(label_area_bottom) - 2);
      out += '>';
      append_escaped(out, x_description);
      out += "</text>\n";
    }
  }

  // Series.
  for (const LineSeries& s : series) {
    out += "<path fill=\"none\" stroke=\"" + css_hex(s.color) + "\"";
    // A non-positive or non-finite width falls back to 1.
    attr(out, "stroke-width", std::isfinite(s.stroke_width) && s.stroke_width > 0 ? s.stroke_width : 1);
    out += " stroke-linejoin=\"round\" clip-path=\"url(#plot-area)\" d=\"";
    // pen_down says whether the previous point was drawn. A non-finite point lifts it, so the next
    // finite point opens a new subpath with M. For example, (0,0), (1,NaN), (2,1) gives two
    // separate M commands and no L.
    bool pen_down = false;
    bool any = false;
    for (const auto& [x, y] : s.points) {
      if (!finite(x) || !finite(y)) {
        pen_down = false;
        continue;
      }
      if (any) out += ' ';
      out += pen_down ? 'L' : 'M';
      append_number(out, map_x(x), 2);
      out += ',';
      append_number(out, map_y(y), 2);
      pen_down = true;
      any = true;
    }
    // A series with no drawable point still writes a move command, so d is never empty.
    if (!any) out += "M0,0";
    out += "\"/>\n";
  }

  // Legend.
  std::vector<const LineSeries*> entries;
  // Legend entries follow series order; only labelled series get one.
  for (const LineSeries& s : series) {
    if (!s.label.empty()) entries.push_back(&s);
  }
  if (legend && !entries.empty()) {
    constexpr double PAD = 8;
    const double row = fs + 8;
    size_t longest = 0;
    for (const auto* s : entries) longest = std::max(longest, code_point_count(s->label));
    // Estimates the width: padding on both sides, 30 px for the marker and the gap, and the
    // longest label in code points times fs × 0.6. For fs 12 and 10 code points that is 16 + 30 +
    // 72 = 118.
    const double box_w = PAD * 2 + 30 + static_cast<double>(longest) * fs * CHAR_WIDTH_FACTOR;
    // Rows are fs + 8 high, less the gap after the last row. Two entries at fs 12 give 16 + 40 − 8
    // = 48.
    const double box_h = PAD * 2 + row * static_cast<double>(entries.size()) - 8;
    const bool at_left = legend->position == Legend::Position::UpperLeft ||
                         legend->position == Legend::Position::LowerLeft;
    const bool at_top = legend->position == Legend::Position::UpperLeft ||
                        legend->position == Legend::Position::UpperRight;
    // With labels drawn over the plot, a left-side legend starts past their band.
    const double inner_left = label_area_left < 0 ? left - label_area_left : left;
    const double bx = at_left ? inner_left + 10 : right - 10 - box_w;
    const double by = at_top ? top + 10 : bottom - 10 - box_h;
    out += "<rect";
    attr(out, "x", bx);
    attr(out, "y", by);
    attr(out, "height", box_h);
    attr(out, "width", box_w);
    out += " fill=\"" + css_hex(legend->background) + "\"";
    attr(out, "fill-opacity", legend->background_opacity, 3);
    out += " stroke=\"" + css_hex(legend->border) + "\" stroke-width=\"1\"/>\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      const LineSeries& s = *entries[i];
      const double ax = bx + PAD + 10;
      // ay is the vertical centre of row i; the marker and the text are both centred on it.
      const double ay = by + PAD + row * static_cast<double>(i) + fs / 2;
      const LegendMarker& m = s.marker;
      out += "<rect";
      // min and abs normalise the marker, so corners given in either order still yield a
      // non-negative rectangle.
      attr(out, "x", ax + std::min(m.x0, m.x1));
      attr(out, "y", ay + std::min(m.y0, m.y1));
      attr(out, "height", std::abs(m.y1 - m.y0));
      attr(out, "width", std::abs(m.x1 - m.x0));
      out += " fill=\"" + (m.filled ? css_hex(s.color) : std::string("none")) + "\" stroke=\"" + css_hex(s.color) +
             "\" stroke-width=\"1\"/>\n";
      out += "<text dominant-baseline=\"middle\"";
      attr(out, "x", ax + 20);
      attr(out, "y", ay);
      out += '>';
      append_escaped(out, s.label);
      out += "</text>\n";
    }
  }

  out += "</g>\n</svg>\n";
  return out;
}

}  // namespace kestrovin::svg
