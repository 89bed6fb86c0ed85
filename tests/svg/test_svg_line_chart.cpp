/*
 * Tests LineChart::to_svg and nice_ticks by rendering charts and matching exact elements and
 * coordinates in the SVG text. thread_chart builds a fixed-size chart with a negative label area,
 * no grid, a legend, and a y range of 0 to max_threads + 1. line turns a list of y values into
 * points at x = 0, 1, 2, … with a flat legend marker. The cases check axis, tick, label and path
 * geometry, degenerate ranges and NaN points, rejection of unusable settings, grid line counts,
 * escaping, and tick choice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "svg/line_chart.h"

namespace svg = kestrovin::svg;

namespace {

// Restarts one byte past each match, so overlapping occurrences are counted.
size_t count_of(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// The chart as the native-thread view draws it.
svg::LineChart thread_chart(uint32_t max_threads, std::vector<svg::LineSeries> series, double x_max) {
  svg::LineChart c;
  c.width = 1150;
  c.height = 288;
  // A negative value reserves no space: the labels sit over the plot's left 35 px, as the first
  // test checks.
  c.label_area_left = -35;
  c.margin_top = 10;
  c.margin_bottom = 10;
  c.x_min = 0;
  c.x_max = x_max;
  c.y_min = 0;
  // One unit of headroom above the largest thread count, so a full line does not touch the top.
  c.y_max = max_threads + 1.0;
  c.x_grid = c.y_grid = false;
  c.y_description = "# threads";
  c.y_labels = max_threads;
  c.label_font = "monospace";
  c.series = std::move(series);
  c.legend = svg::Legend{};
  return c;
}

svg::LineSeries line(std::string label, svg::Rgb color, std::vector<double> ys) {
  svg::LineSeries s;
  s.label = std::move(label);
  s.color = color;
  // x is the index, so points are one unit apart, and the last one reaches the right edge only
  // when x_max equals the count minus one.
  for (size_t i = 0; i < ys.size(); ++i) s.points.emplace_back(static_cast<double>(i), ys[i]);
  s.marker = svg::LegendMarker{-5, 1, 5, 0, false};
  return s;
}

// The y range is 0..3 and the plot runs from y 10 to 278 (268 px). nice_ticks(0, 3, 2) gives ticks
// 0 and 2, hence one axis and two tick lines.
TEST(LineChart, ThreadChartHasReplaceableRootWidthSeriesAndLegend) {
  const svg::Rgb cpu{178, 178, 255}, waiting{255, 178, 100};
  auto c = thread_chart(2, {line("CPU", cpu, {1.0, 0.5}), line("Waiting", waiting, {0.0, 1.5})}, 1);
  auto doc = c.to_svg();
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_TRUE(doc->starts_with("<svg width=\"1150\" height=\"288\" viewBox=\"0 0 1150 288\""));
  // The width appears only on the root, so it can be swapped as a single string.
  EXPECT_EQ(count_of(*doc, " width=\"1150\" "), 1u);
  EXPECT_EQ(count_of(*doc, "<line"), 3u) << "axis and two ticks, no grid";
  EXPECT_NE(doc->find("font-family=\"monospace\""), std::string::npos);
  EXPECT_NE(doc->find(">0</text>"), std::string::npos);
  EXPECT_NE(doc->find(">2</text>"), std::string::npos);
  EXPECT_NE(doc->find("># threads</text>"), std::string::npos);
  // The y axis is the plot's left edge, where the lines start; ticks point into the plot and the
  // labels stand over it, right-aligned within the 35 px label area.
  EXPECT_NE(doc->find("<line x1=\"0\" y1=\"10\" x2=\"0\" y2=\"278\"/>"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("<line x1=\"0\" y1=\"278\" x2=\"5\" y2=\"278\"/>"), std::string::npos);
  EXPECT_NE(doc->find("<text text-anchor=\"end\" dominant-baseline=\"middle\" x=\"33\" y=\"278\">0</text>"),
            std::string::npos);
  // 278 − 2/3 × 268 = 99.33.
  EXPECT_NE(doc->find("<text text-anchor=\"end\" dominant-baseline=\"middle\" x=\"33\" y=\"99.33\">2</text>"),
            std::string::npos);
  EXPECT_NE(doc->find("<text dominant-baseline=\"hanging\" x=\"40\" y=\"12\"># threads</text>"), std::string::npos);
  // Plot spans x 0..1150, y 10..278: point (1, 1.5) of a 0..3 range sits at (1150, 76).
  EXPECT_NE(doc->find("stroke=\"#ffb264\" stroke-width=\"2\" stroke-linejoin=\"round\" clip-path=\"url(#plot-area)\" "
                      "d=\"M0,278 L1150,144\"/>"),
            std::string::npos)
      << *doc;
  // y = 1 maps to 278 − 268/3 = 188.67, and y = 0.5 maps to 278 − 44.67 = 233.33.
  EXPECT_NE(doc->find("d=\"M0,188.67 L1150,233.33\""), std::string::npos);
  // Legend: black-bordered box, flat rectangle marks outlined in the series colour.
  EXPECT_NE(doc->find("stroke=\"#000000\" stroke-width=\"1\"/>"), std::string::npos);
  EXPECT_EQ(count_of(*doc, "height=\"1\" width=\"10\" fill=\"none\" stroke=\"#b2b2ff\""), 1u);
  EXPECT_EQ(count_of(*doc, "height=\"1\" width=\"10\" fill=\"none\" stroke=\"#ffb264\""), 1u);
  EXPECT_NE(doc->find(">CPU</text>"), std::string::npos);
  EXPECT_NE(doc->find(">Waiting</text>"), std::string::npos);
}

// With x_max 0 the single point still draws at x 0. In the range 0..2, y = 1 maps to 278 − 134 =
// 144.
TEST(LineChart, SinglePointRangeAndBrokenPointsStillDraw) {
  auto c = thread_chart(1, {line("CPU", {1, 2, 3}, {1.0})}, 0);
  auto doc = c.to_svg();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("d=\"M0,144\""), std::string::npos);

  // The NaN at index 1 breaks the path: index 0 stays as a lone move, and a new subpath starts at
  // index 2, x = 2/3 × 1150 = 766.67.
  auto broken = thread_chart(1, {line("CPU", {1, 2, 3}, {1.0, NAN, 1.0, 1.0})}, 3);
  doc = broken.to_svg();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("d=\"M0,144 M766.67,144 L1150,144\""), std::string::npos);
}

// Each case alters one setting from the defaults, and to_svg must return an error instead of a
// document.
TEST(LineChart, UnusableSettingsAreErrors) {
  struct Case {
    const char* what;
    void (*change)(svg::LineChart&);
  };
  const Case cases[] = {
      {"empty canvas", [](svg::LineChart& c) { c.width = 0; }},
      {"reversed x", [](svg::LineChart& c) { c.x_min = 2; c.x_max = 1; }},
      {"NaN y", [](svg::LineChart& c) { c.y_max = NAN; }},
      {"no plot area", [](svg::LineChart& c) { c.margin_top = 300; c.margin_bottom = 300; }},
      {"zero font", [](svg::LineChart& c) { c.label_font_size = 0; }},
  };
  for (const Case& k : cases) {
    svg::LineChart c;
    k.change(c);
    EXPECT_FALSE(c.to_svg().has_value()) << k.what;
  }
}

// A positive label area is reserved beside the plot: the axis is the plot's left edge there too,
// with ticks and labels outside it.
TEST(LineChart, ReservedLabelAreaKeepsLabelsBesideThePlot) {
  svg::LineChart c;
  c.width = 200;
  c.height = 100;
  c.label_area_left = 40;
  c.x_grid = c.y_grid = false;
  c.y_max = 2;
  c.y_labels = 2;
  c.series.push_back(line("a", {0, 0, 0}, {1, 2}));
  auto doc = c.to_svg();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("<line x1=\"40\" y1=\"0\" x2=\"40\" y2=\"100\"/>"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("<line x1=\"40\" y1=\"100\" x2=\"35\" y2=\"100\"/>"), std::string::npos);
  EXPECT_NE(doc->find("x=\"33\" y=\"100\">0</text>"), std::string::npos);
  EXPECT_NE(doc->find("d=\"M40,50 L200,0\""), std::string::npos);
}

TEST(LineChart, GridAndEscaping) {
  svg::LineChart c;
  c.x_max = 10;
  c.y_max = 10;
  c.label_area_left = 40;
  c.label_area_bottom = 30;
  c.x_labels = 5;
  c.y_labels = 5;
  c.x_description = "x<&>";
  // Both quote characters in the series label must be escaped in the legend text.
  c.series.push_back(line("a\"b'", {0, 0, 0}, {1, 2}));
  c.legend = svg::Legend{};
  auto doc = c.to_svg();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(count_of(*doc, "<line"), 2u * 3 + 2 * (1 + 3)) << "grid, axes and ticks at 0, 5, 10";
  EXPECT_NE(doc->find(">x&lt;&amp;&gt;</text>"), std::string::npos);
  EXPECT_NE(doc->find(">a&quot;b&#39;</text>"), std::string::npos);
}

// The cases show at most n ticks on a round step within [lo, hi]. For 0..11 with n = 10, step 1
// would give 12 ticks, so step 2 gives 6. For 0..3 with n = 2, the result is {0, 2}. A zero-width
// range gives its single value, and n = 0 or a reversed range gives none.
TEST(NiceTicks, AtMostTheRequestedCountAtRoundValues) {
  struct Case {
    double lo, hi;
    uint32_t n;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {0, 3, 2, {0, 2}},
      {0, 2, 1, {0}},
      {0, 11, 10, {0, 2, 4, 6, 8, 10}},
      {0, 1, 5, {0, 0.5, 1}},
      {0, 1, 6, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {0, 0, 4, {0}},
      {-5, 5, 3, {-5, 0, 5}},
      {0, 100, 0, {}},
      {1, 0, 3, {}},
  };
  for (const Case& c : cases) {
    const auto ticks = svg::nice_ticks(c.lo, c.hi, c.n);
    ASSERT_EQ(ticks.size(), c.expected.size()) << c.lo << ".." << c.hi << " n=" << c.n;
    // EXPECT_NEAR, because steps such as 0.2 are not exact in binary floating point.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.expected[i], 1e-9);
  }
}

}  // namespace
