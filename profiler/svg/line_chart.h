#pragma once
// A small cartesian line chart written as SVG text: numeric ranges, optional grid, axis
// labels and descriptions, line series and a legend box.
//
// The root element is written as `<svg width="W" height="H" viewBox="0 0 W H" ...>`, so a
// caller may replace ` width="W" ` to let the picture stretch; no other element writes a
// ` width="…" ` followed by a blank.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "svg/xml.h"
#include "util/result.h"

namespace kestrovin::svg {

// A legend mark: the rectangle between (x + x0, y + y0) and (x + x1, y + y1) around the
// entry's anchor (x, y), outlined in the series colour and optionally filled with it.
struct LegendMarker {
  double x0 = -5, y0 = -5, x1 = 5, y1 = 5;
  bool filled = true;
};

struct LineSeries {
  std::string label;  // legend text; series without a label get no legend entry
  Rgb color;
  std::vector<std::pair<double, double>> points;  // (x, y); non-finite points break the line
  LegendMarker marker;
  double stroke_width = 2;
};

struct Legend {
  enum class Position { UpperLeft, UpperRight, LowerLeft, LowerRight };
  Position position = Position::UpperRight;
  Rgb border{0, 0, 0};
  Rgb background{255, 255, 255};
  double background_opacity = 0.8;
};

struct LineChart {
  uint32_t width = 800;
  uint32_t height = 600;
  std::optional<Rgb> background;  // nothing painted when unset
  // Space reserved for the axis labels beside the plot. Negative on the left: nothing is
  // reserved, the y axis is the plot's left edge (the x of the first point) and its ticks and
  // labels stand over the plot, inside that many pixels. Zero: no labels on that axis.
  double label_area_left = 0;
  double label_area_bottom = 0;
  double margin_top = 0, margin_bottom = 0, margin_left = 0, margin_right = 0;
  double x_min = 0, x_max = 1;
  double y_min = 0, y_max = 1;
  bool x_grid = true;
  bool y_grid = true;
  std::string x_description;
  std::string y_description;
  uint32_t x_labels = 10;  // at most this many labels, at round values
  uint32_t y_labels = 10;
  std::string label_font = "sans-serif";
  double label_font_size = 12;
  std::vector<LineSeries> series;
  std::optional<Legend> legend;

  // The SVG document, or an error for unusable settings (empty canvas or plot area,
  // non-finite or reversed ranges).
  Result<std::string> to_svg() const;
};

// Round tick values within [lo, hi], at most `max_count` of them (steps 1, 2 or 5 × 10^k).
std::vector<double> nice_ticks(double lo, double hi, uint32_t max_count);

}  // namespace kestrovin::svg
