// The report writer's memory files and page for a large job: 5,000 distinct allocation stacks of
// 12 to 40 frames over 2,000 functions in 97 real source files, sharing prefixes as a program's
// call tree does, all live at the peak; and the page with 20 threads' timeline entries. Measures
// the time the state thread spends on them before compression.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "report/report.h"
#include "report/template.h"
#include "report_fixtures.h"

using namespace kestrovin;
using namespace kestrovin::bench;

namespace {

void BM_WriteMemoryProfiling(benchmark::State& bench) {
  ensure_python();
  auto job = large_job(static_cast<size_t>(bench.range(0)));
  uint64_t bytes = 0;
  for (auto _ : bench) {
    CountingArchiver sink;
    auto written = report::write_memory_profiling(job, sink);
    if (!written) bench.SkipWithError(written.error().display().c_str());
    bytes = sink.bytes;
  }
  bench.counters["output_MiB"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK(BM_WriteMemoryProfiling)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RenderPage(benchmark::State& bench) {
  report::ReportTemplate page;
  page.command_line = "python3.12 -m kestrovin run app.py --workers 20";
  page.finish_time = page.start_time = "2024-10-05T09:03:07.250000Z";
  page.job_id = "job";
  for (int process = 0; process < 2; ++process) {
    page.timeline_elements.push_back(performance::report::TimelineHTMLElement::process("Process " + std::to_string(process)));
    for (int thread = 0; thread < 10; ++thread) {
      page.timeline_elements.push_back(performance::report::TimelineHTMLElement::thread(
          "Thread " + std::to_string(thread) + " timeline", "performance/thread-" + std::to_string(thread) + ".svg"));
    }
  }
  for (auto _ : bench) benchmark::DoNotOptimize(page.render());
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
