// Writes a report page or a memory flame graph to standard output, so the browser test can look
// at what the report writer makes.
//
//   kestrovin_report_tool page [--job-id T] [--command-line T] [--host-name T] [--finish-time T]
//       [--start-time T] [--cpus N] [--process HEADLINE] [--thread HEADLINE PATH HEIGHT]
//       [--native HEADLINE PATH] ...          (timeline elements in the order given; a thread
//                                              chart's HEIGHT in pixels, 0 when not known)
//   kestrovin_report_tool flamegraph [--reversed] TITLE   < post-processed folded lines

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.h"
#include "report/template.h"

namespace report = kestrovin::report;
using kestrovin::performance::report::TimelineHTMLElement;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kestrovin_report_tool: " << message << "\n";
  std::exit(2);
}

int page(int argc, char** argv) {
  report::ReportTemplate t;
  t.command_line = "python3.12 -m kestrovin run app.py";
  t.finish_time = "2024-10-05T09:03:07.250000Z";
  t.job_id = "unknown";
  t.start_time = "2024-10-05T09:01:00.000000Z";
  t.python_version = "3.12.1";
  t.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  t.host_name = "test-host";
  t.cpu_count = 8;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--job-id") t.job_id = value();
    else if (arg == "--command-line") t.command_line = value();
    else if (arg == "--host-name") t.host_name = value();
    else if (arg == "--finish-time") t.finish_time = value();
    else if (arg == "--start-time") t.start_time = value();
    else if (arg == "--cpus") t.cpu_count = std::stoull(value());
    else if (arg == "--process") t.timeline_elements.push_back(TimelineHTMLElement::process(value()));
    else if (arg == "--thread") {
      std::string headline = value();
      std::string path = value();
      t.timeline_elements.push_back(TimelineHTMLElement::thread(headline, path, std::stoull(value())));
    } else if (arg == "--native") {
      std::string headline = value();
      t.timeline_elements.push_back(TimelineHTMLElement::native_threads(headline, value()));
    } else {
      fail("unknown option " + arg);
    }
  }
  auto rendered = t.render();
  if (!rendered) fail(rendered.error().display());
  std::cout << *rendered;
  return 0;
}

int flamegraph(int argc, char** argv) {
  bool reversed = false;
  std::string title;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reversed") reversed = true;
    else title = arg;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  auto svg = report::get_flamegraph(report::ensure_not_empty(std::move(lines)), reversed, title);
  if (!svg) fail(svg.error().display());
  std::cout << *svg;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "page") return page(argc, argv);
  if (command == "flamegraph") return flamegraph(argc, argv);
  fail("usage: kestrovin_report_tool page|flamegraph ...");
}
