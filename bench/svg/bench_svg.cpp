// Rendering speed and size of the SVG writers on report-sized inputs: a flame graph of 10,000
// folded lines with stacks 40 frames deep on average, and a thread chart of 1,000 points per
// series. Sizes are reported as counters ("svg_bytes").

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "svg/flamegraph.h"
#include "svg/line_chart.h"

namespace svg = kestrovin::svg;

namespace {

// Deterministic generator (xorshift) so runs are comparable.
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Stacks as a profiler sees them: random walks down a call graph of ~600 functions with a few
// callees each, so prefixes are shared; depth 40 on average; sample counts skewed (a few hot
// stacks, a long tail), the way the report's selection of stacks leaves them.
std::vector<std::string> profile_lines(size_t count) {
  Rng rng;
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    names.push_back("module_" + std::to_string(i % 37) + ".function_name_" + std::to_string(i) + " (src/pkg/file_" +
                    std::to_string(i % 53) + ".py:" + std::to_string(10 + i * 7 % 400) + ")");
  }
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t depth = 20 + rng.below(41);  // 20..60, mean 40
    std::string line;
    uint64_t node = 0;
    for (size_t d = 0; d < depth; ++d) {
      // Each function calls one of 3 callees, so stacks share long prefixes.
      node = (node * 3 + 1 + rng.below(3)) % names.size();
      if (d) line += ';';
      line += names[node];
    }
    const uint64_t samples = 1 + 100000 / (1 + i) + rng.below(5);
    line += ' ';
    line += std::to_string(samples);
    lines.push_back(std::move(line));
  }
  return lines;
}

void run_flamegraph(benchmark::State& state, const svg::FlamegraphOptions& options) {
  const auto owned = profile_lines(10000);
  const std::vector<std::string_view> lines(owned.begin(), owned.end());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    auto result = svg::render_flamegraph(options, lines, out);
    if (!result) state.SkipWithError("render failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}

void BM_FlamegraphPerformance(benchmark::State& state) {
  svg::FlamegraphOptions options;
  options.title = "Runtime flamegraph";
  options.subtitle.emplace("__QRV-SUBTITLE-HERE__");
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = svg::MinWidth::pixels(0.2);
  options.inverted = true;
  options.color_diffusion = true;
  run_flamegraph(state, options);
}
BENCHMARK(BM_FlamegraphPerformance)->Unit(benchmark::kMillisecond);

void BM_FlamegraphDefaults(benchmark::State& state) { run_flamegraph(state, svg::FlamegraphOptions{}); }
BENCHMARK(BM_FlamegraphDefaults)->Unit(benchmark::kMillisecond);

void BM_FlamegraphMemoryPretty(benchmark::State& state) {
  svg::FlamegraphOptions options;
  options.count_name = "MiB";
  options.factor = 1.0 / 1048576;
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = svg::MinWidth::percent(0.2);
  options.inverted = true;
  options.color_diffusion = true;
  options.pretty_xml = true;
  run_flamegraph(state, options);
}
BENCHMARK(BM_FlamegraphMemoryPretty)->Unit(benchmark::kMillisecond);

void BM_FlamegraphTimeline(benchmark::State& state) {
  svg::FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.inverted = true;
  options.color_diffusion = true;
  options.no_sort = true;
  options.flame_chart = true;
  options.bgcolor = svg::Rgb{252, 252, 252};
  run_flamegraph(state, options);
}
BENCHMARK(BM_FlamegraphTimeline)->Unit(benchmark::kMillisecond);

void BM_ThreadChart(benchmark::State& state) {
  Rng rng;
  svg::LineChart chart;
  chart.width = 1150;
  chart.height = 288;
  chart.label_area_left = -35;
  chart.margin_top = chart.margin_bottom = 10;
  chart.x_max = 999;
  chart.y_max = 9;
  chart.x_grid = chart.y_grid = false;
  chart.y_description = "# threads";
  chart.y_labels = 8;
  chart.label_font = "monospace";
  chart.legend = svg::Legend{};
  for (const char* label : {"CPU", "Waiting", "Uninterruptible wait", "Other"}) {
    svg::LineSeries s;
    s.label = label;
    s.color = {255, 178, 100};
    s.marker = {-5, 1, 5, 0, false};
    for (int i = 0; i < 1000; ++i) s.points.emplace_back(i, static_cast<double>(rng.below(800)) / 100);
    chart.series.push_back(std::move(s));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = chart.to_svg();
    if (!out) state.SkipWithError("chart failed");
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadChart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
