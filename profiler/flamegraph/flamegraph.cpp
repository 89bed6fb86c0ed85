/*
 * Renders folded-stack lines to SVG through a render function and can post-process the result. The
 * options overload wraps svg::render_flamegraph in such a function and hands it to the generic
 * overload. That overload renders, returns the raw SVG when post-processing is off, and otherwise
 * checks UTF-8, inserts the subtitle and turns placeholders back.
 */
#include "flamegraph/flamegraph.h"

#include "callstack/frame_text.h"
#include "util/utf8.h"

namespace kestrovin::flamegraph {

std::optional<Error> check_utf8(std::string_view text) { return utf8::check(text); }

Result<std::string> post_process_svg(std::string svg, std::optional<std::string_view> subtitle) {
  // The UTF-8 check runs before any replacement, so an invalid document is rejected unchanged.
  if (auto error = check_utf8(svg)) return std::unexpected(std::move(*error));
  // Without a subtitle the marker stays in the document as it is.
  if (subtitle) memory::memorytracking::replace_all(svg, SUBTITLE_MARKER, *subtitle);
  memory::memorytracking::turn_back_placeholders(svg);
  return svg;
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                const RenderFlamegraph& render,
                                                std::optional<std::string_view> subtitle) {
  // The views borrow from lines, which stays alive until render returns.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  auto svg = render(views);
  if (!svg) return make_error(svg.error().display());
  if (!to_be_post_processed) return std::move(*svg);
  return post_process_svg(std::move(*svg), subtitle);
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                svg::FlamegraphOptions options,
                                                std::optional<std::string_view> subtitle) {
  auto render = [&options](const std::vector<std::string_view>& views) -> Result<std::string> {
    std::string out;
    if (auto rendered = svg::render_flamegraph(options, views, out); !rendered) {
      return std::unexpected(std::move(rendered.error()));
    }
    return out;
  };
  return get_flamegraph_with_options(std::move(lines), to_be_post_processed, render, subtitle);
}

}  // namespace kestrovin::flamegraph
