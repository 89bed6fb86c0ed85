#include "flamegraph/flamegraph.h"

#include <fmt/format.h>

namespace kestrovin::flamegraph {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::optional<Error> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return Error(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    // Count the bytes that belong to a valid prefix, to describe the error like the reader sees it.
    size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= n) {
        return Error(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      }
      const unsigned char b = s[i + good];
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i));
    }
    i += width;
  }
  return std::nullopt;
}

Result<std::string> post_process_svg(std::string svg, std::optional<std::string_view> subtitle) {
  if (auto error = check_utf8(svg)) return std::unexpected(std::move(*error));
  if (subtitle) replace_all(svg, SUBTITLE_MARKER, *subtitle);
  replace_all(svg, "\uFF1B", ";");
  replace_all(svg, "\u12E4", "\u00A0");
  replace_all(svg, "\u2800", "");
  return svg;
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                const RenderFlamegraph& render,
                                                std::optional<std::string_view> subtitle) {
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
