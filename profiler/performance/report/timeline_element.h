#pragma once
// One entry of the report page's timeline view: a process headline, a thread's timeline chart or
// a native-thread chart, in the order the page shows them.

#include <cstdint>
#include <string>
#include <utility>

namespace kestrovin::performance::report {

struct TimelineHTMLElement {
  enum class Kind { Process, Thread, NativeThreads };
  Kind kind = Kind::Process;
  std::string headline;
  std::string svg_path;  // the chart's path inside the report; empty for a process headline
  // A thread chart's height in pixels as drawn, whatever its width (0: not known). The page
  // keeps that much room for a chart it loads only when it comes into view.
  uint64_t height = 0;
  static TimelineHTMLElement process(std::string headline);
  static TimelineHTMLElement thread(std::string headline, std::string path, uint64_t height = 0);
  static TimelineHTMLElement native_threads(std::string headline, std::string path);
  friend bool operator==(const TimelineHTMLElement&, const TimelineHTMLElement&) = default;
};

inline TimelineHTMLElement TimelineHTMLElement::process(std::string headline) {
  return TimelineHTMLElement{Kind::Process, std::move(headline), {}};
}

inline TimelineHTMLElement TimelineHTMLElement::thread(std::string headline, std::string path, uint64_t height) {
  return TimelineHTMLElement{Kind::Thread, std::move(headline), std::move(path), height};
}

inline TimelineHTMLElement TimelineHTMLElement::native_threads(std::string headline, std::string path) {
  return TimelineHTMLElement{Kind::NativeThreads, std::move(headline), std::move(path)};
}

}  // namespace kestrovin::performance::report
