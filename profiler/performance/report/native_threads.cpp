/*
 * Turns one library's per-sample thread-state counts into a line chart and a JSON record and
 * stores both in the report archive. new_ reduces the entries to one float list per run state, the
 * sample count and the largest rounded-up thread total. has_data, to_svg and to_json read only
 * that reduced value. dump_native_thread_group ties them together for one group: it numbers the
 * group, names it after the library's file name, and writes no files when no state has data.
 */
#include "performance/report/native_threads.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "svg/line_chart.h"
#include "util/utf8.h"

namespace kestrovin::performance::report {

NativeThreadStatusCountTimeline NativeThreadStatusCountTimeline::new_(std::vector<StatusCounts> entries,
                                                                      std::string_view shared_library) {
  // to_svg takes num_samples - 1 as the right edge of its x axis, so at least one entry is needed.
  KESTROVIN_ASSERT(!entries.empty());
  NativeThreadStatusCountTimeline out;
  // The sample count saturates at UINT32_MAX instead of wrapping.
  out.num_samples = entries.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(entries.size());
  out.shared_library = shared_library;
  // Entries are transposed into one list per status, so each list can become one chart series.
  std::array<std::vector<float>, THREAD_STATUS_COUNT> lists;
  for (auto& list : lists) list.reserve(entries.size());
  for (const StatusCounts& entry : entries) {
    float sum = 0;
    for (size_t i = 0; i < THREAD_STATUS_COUNT; ++i) {
      sum += entry.counts[i];
      lists[i].push_back(entry.counts[i]);
    }
    // Example: counts {1.5, 0.25, 0, 0} sum to 1.75, whose ceiling 2 is this entry's thread total;
    // max_threads keeps the largest total over all entries.
    const float ceiling = std::ceil(sum);
    // Saturating: a negative or not-a-number total counts as 0.
    uint32_t threads = 0;
    if (ceiling >= 4294967295.0f) {
      threads = UINT32_MAX;
    } else if (ceiling > 0) {
      threads = static_cast<uint32_t>(ceiling);
    }
    out.max_threads = std::max(out.max_threads, threads);
  }
  // A status whose counts add up to exactly zero stays none, so it gets neither a chart series nor
  // a JSON array.
  for (size_t i = 0; i < THREAD_STATUS_COUNT; ++i) {
    float sum = 0;
    for (float v : lists[i]) sum += v;
    // A not-a-number sum keeps its list.
    if (!(sum == 0.0f)) out.status_counts[i] = std::move(lists[i]);
  }
  return out;
}

// True when at least one status kept its list; dump_native_thread_group writes nothing for the
// group otherwise.
bool NativeThreadStatusCountTimeline::has_data() const {
  for (const auto& list : status_counts)
    if (list) return true;
  return false;
}

Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
  svg::LineChart chart;
  chart.width = 1150;
  chart.height = 288;
  // Negative: the y labels are drawn over the plotting area.
  chart.label_area_left = -35;
  chart.margin_top = 10;
  chart.margin_bottom = 10;
  chart.x_min = 0;
  chart.x_max = static_cast<double>(num_samples - 1);
  chart.y_min = 0;
  // One thread of headroom above the largest total: with max_threads 3 the y axis spans 0 to 4.
  chart.y_max = static_cast<double>(static_cast<float>(max_threads) + 1.0f);
  chart.x_grid = false;
  chart.y_grid = false;
  chart.y_description = "# threads";
  chart.y_labels = max_threads;
  chart.label_font = "monospace";
  // Series follow ALL_THREAD_STATUSES order, each with its status's legend name and colour, and
  // point i is entry i's count.
  for (ThreadStatus status : ALL_THREAD_STATUSES) {
    const auto& list = status_counts[static_cast<size_t>(status)];
    if (!list) continue;
    svg::LineSeries series;
    series.label = std::string(display_name(status));
    series.color = get_color(status);
    series.points.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) series.points.emplace_back(static_cast<double>(i), (*list)[i]);
    series.marker = svg::LegendMarker{-5, 1, 5, 0, false};
    chart.series.push_back(std::move(series));
  }
  chart.legend = svg::Legend{};
  auto text = chart.to_svg();
  if (!text) return std::unexpected(std::move(text.error()).context("Failed to present SVG"));

  // The root loses its fixed width and stretches to whatever width the page gives it.
  std::string out;
  out.reserve(text->size() + 32);
  constexpr std::string_view from = " width=\"1150\" ";
  constexpr std::string_view to = "  preserveAspectRatio=\"none\" ";
  size_t pos = 0;
  for (size_t hit; (hit = text->find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(*text, pos, hit - pos);
    out += to;
  }
  out.append(*text, pos, std::string::npos);
  return out;
}

// std::to_chars writes the shortest text that reads back as the same float. Example: 3.0f gives
// "3", which gains ".0" so it still reads as a fraction; 0.1f stays "0.1".
std::string float_to_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  const size_t e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+20" → "1e20", "1.5e-07" → "1.5e-7": the same number in the shorter JSON form.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Leading zeros of the exponent are dropped; an all-zero exponent becomes "0".
  const size_t digits = exponent.find_first_not_of('0');
  exponent = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy one whole UTF-8 sequence; a byte that starts none (a file name is not bound to be
    // UTF-8) becomes U+FFFD so the document stays valid.
    if (const utf8::Step next = utf8::step(text, i); next.valid) {
      out.append(text, i, next.length);
      i += next.length;
    } else {
      out += "\uFFFD";
      ++i;
    }
  }
  out += '"';
}

}  // namespace

// Keys come in a fixed order: max_threads, status_counts with one key per status under its variant
// name, num_samples, shared_library.
Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
  std::string out = "{\"max_threads\":" + std::to_string(max_threads) + ",\"status_counts\":{";
  for (ThreadStatus status : ALL_THREAD_STATUSES) {
    // A comma goes before every status but Running, so the object stays valid only while Running
    // comes first in ALL_THREAD_STATUSES.
    if (status != ThreadStatus::Running) out += ',';
    out += '"';
    out += variant_name(status);
    out += "\":";
    const auto& list = status_counts[static_cast<size_t>(status)];
    if (!list) {
      // A dropped status is written as null, not left out.
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ',';
      out += float_to_json((*list)[i]);
    }
    out += ']';
  }
  out += "},\"num_samples\":" + std::to_string(num_samples) + ",\"shared_library\":";
  append_json_string(out, shared_library);
  out += '}';
  return out;
}

Result<std::optional<TimelineHTMLElement>> dump_native_thread_group(
    const LibraryKey& key, std::vector<StatusCounts> entries,
    const memory::memorytracking::ReadFunctionLocations& functions, vornet_crypt::Archiver& archiver,
    uint64_t& group_counter) {
  // Every group advances the counter, drawn or not, so file numbers can have gaps.
  if (group_counter != UINT64_MAX) ++group_counter;
  auto [function, filename, display_filename] = functions.get_function_and_filename_and_display_filename(key.library);
  (void)function;
  (void)filename;
  std::string_view library = display_filename;
  // Only the part after the last slash names the library: "/usr/lib/libfoo.so" gives "libfoo.so"
  // and the headline "libfoo.so threads".
  if (const size_t slash = library.rfind('/'); slash != std::string_view::npos) library = library.substr(slash + 1);

  const auto chart = NativeThreadStatusCountTimeline::new_(std::move(entries), library);
  if (!chart.has_data()) return std::optional<TimelineHTMLElement>();

  std::string headline = std::string(library) + " threads";
  // The SVG and the JSON share one number; the first group numbered gets 1.
  const std::string number = std::to_string(group_counter);
  std::string svg_path = "performance/nativethreads-" + number + ".svg";
  auto svg = chart.to_svg();
  if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to generate native threadstatus count SVG"));
  // The SVG is stored before the JSON is built, so a JSON failure leaves the SVG in the archive.
  if (auto added = archiver.add_file(svg_path, *svg); !added) return std::unexpected(std::move(added.error()));

  auto json = chart.to_json();
  if (!json) return std::unexpected(std::move(json.error()).context("Failed to generate native threadstatus count JSON"));
  if (auto added = archiver.add_file("performance/nativethreads-" + number + ".json", *json); !added)
    return std::unexpected(std::move(added.error()));
  return TimelineHTMLElement::native_threads(std::move(headline), std::move(svg_path));
}

}  // namespace kestrovin::performance::report
