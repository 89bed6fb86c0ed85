/*
 * Builds the text form of call stacks and turns its placeholders back after rendering. When the
 * form is to be post-processed, Callstack::as_string passes each frame's source line through
 * source_line_frame, which trims it with trim_end and then rewrites its blanks and semicolons.
 * turn_back_placeholders undoes these rewrites on the rendered text through replace_all.
 */
#include "callstack/frame_text.h"

#include "util/utf8.h"

namespace kestrovin::memory::memorytracking {

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Drops trailing white space (ASCII white space and the other Unicode White_Space characters).
void trim_end(std::string& s) {
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const utf8::Step last = utf8::step(s, start);
    // A broken tail is kept as it is.
    if (!last.valid || start + last.length != s.size()) return;
    if (!is_unicode_space(last.code_point)) return;
    s.resize(start);
  }
}

}  // namespace

std::string source_line_frame(std::string line) {
  trim_end(line);
  std::string out;
  // Each replaced byte becomes a three-byte UTF-8 placeholder, so three times the input size
  // covers every case except tabs.
  out.reserve(line.size() * 3);
  for (char c : line) {
    if (c == ' ') {
      out += BLANK_PLACEHOLDER;
    } else if (c == '\t') {
      // A tab always becomes eight placeholders, whatever column it starts in.
      for (int i = 0; i < 8; ++i) out += BLANK_PLACEHOLDER;
    } else if (c == ';') {
      out += SEMICOLON_PLACEHOLDER;
    } else {
      out += c;
    }
  }
  trim_end(out);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Returns without copying when from is empty, since find would match at every position, or when
  // from does not occur at all.
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // For example, "a;b;" with from ";" and to "X" hits at 1 and then at 3, which gives "aXbX" with
  // pos 4 and an empty tail.
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void turn_back_placeholders(std::string& text) {
  replace_all(text, SEMICOLON_PLACEHOLDER, ";");
  replace_all(text, BLANK_PLACEHOLDER, "\u00A0");
  replace_all(text, SOURCE_LINE_MARK, "");
}

std::string Callstack::as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                                 std::string_view separator, const SourceLines& lines) const {
  if (calls.empty()) return "[No Python stack]";
  std::string out;
  bool first = true;
  for (const auto& call : calls) {
    if (!first) out += separator;
    first = false;
    auto [function, filename, display_filename] = functions.get_function_and_filename_and_display_filename(call.function);
    // This panics on an unresolved bytecode offset, so every call site must be resolved before its
    // text is built.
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
    // The ";" makes the source line a child frame; its mark keeps that frame's name non-empty.
    out += ");";
    out += SOURCE_LINE_MARK;
    out += source_line_frame(lines.get_source_line(filename, line));
  }
  return out;
}

}  // namespace kestrovin::memory::memorytracking
