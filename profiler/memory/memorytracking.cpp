#include "memory/memorytracking.h"

#include "python/linecache.h"

namespace kestrovin::memory::memorytracking {

namespace {

// Length of the trailing white space of a UTF-8 text: ASCII white space and the other Unicode
// White_Space characters.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void trim_end(std::string& s) {
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
    const size_t width = s.size() - start;
    char32_t c;
    if (p[0] < 0x80 && width == 1) {
      c = p[0];
    } else if ((p[0] & 0xE0) == 0xC0 && width == 2) {
      c = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    } else if ((p[0] & 0xF0) == 0xE0 && width == 3) {
      c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    } else {
      return;  // four-byte characters are never white space; broken tails are kept as they are
    }
    if (!is_unicode_space(c)) return;
    s.resize(start);
  }
}

// A source line made into a frame name: trailing white space gone, blanks and tabs as U+12E4
// (so the renderer neither trims nor collapses them) and ";" as U+FF1B (so it does not split
// the frame).
std::string source_line_frame(std::string line) {
  trim_end(line);
  std::string out;
  out.reserve(line.size() * 3);
  for (char c : line) {
    if (c == ' ') {
      out += "\u12E4";
    } else if (c == '\t') {
      for (int i = 0; i < 8; ++i) out += "\u12E4";
    } else if (c == ';') {
      out += "\uFF1B";
    } else {
      out += c;
    }
  }
  trim_end(out);
  return out;
}

}  // namespace

std::string Callstack::as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                                 std::string_view separator, const python::linecache::LineCacher& linecache) const {
  if (calls.empty()) return "[No Python stack]";
  std::string out;
  bool first = true;
  for (const auto& call : calls) {
    if (!first) out += separator;
    first = false;
    auto [function, filename, display_filename] = functions.get_function_and_filename_and_display_filename(call.function);
    const uint32_t line = call.line_number.get_line_number();
    out += display_filename;
    out += ':';
    out += std::to_string(line);
    out += " (";
    out += function;
    if (!to_be_post_processed) {
      out += ')';
      continue;
    }
    // The ";" makes the source line a child frame; U+2800 keeps that frame's name non-empty.
    out += ");\u2800";
    out += source_line_frame(linecache.get_source_line(filename, line));
  }
  return out;
}

}  // namespace kestrovin::memory::memorytracking
