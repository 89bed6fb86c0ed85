#include "python/linecache.h"

#include <Python.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pyapi/pyapi.h"
#include "util/hash.h"

namespace kestrovin::python::linecache {

namespace {

// ---- Finding and reading the file ---------------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The file the line cache would open: the name itself when something is there, else, for a
// relative name, the first entry of the search path under which something is (os.path.join).
std::optional<std::string> locate(std::string_view filename, const std::vector<std::string>& search_path) {
  if (filename.empty() || (filename.front() == '<' && filename.back() == '>')) return std::nullopt;
  std::string path(filename);
  if (exists(path)) return path;
  if (filename.front() == '/') return std::nullopt;
  for (const std::string& directory : search_path) {
    std::string full = directory;
    if (!full.empty() && full.back() != '/') full += '/';
    full += filename;
    if (exists(full)) return full;
  }
  return std::nullopt;
}

// The whole file; none for anything but a regular file that can be read. A FIFO or device is
// not waited for.
std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        contents = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return contents;
}

// ---- Decoding ---------------------------------------------------------------------------------

// Well-formed UTF-8 as the interpreter's strict decoder takes it: no overlong forms, no encoded
// surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Through the C library's converters; none when it knows no such encoding or the bytes don't
// convert.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, std::string name) {
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char& c : name)
      if (c == '_') c = '-';
    cd = ::iconv_open("UTF-8", name.c_str());
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* at = out.data();
  size_t out_left = out.size();
  bool ok = ::iconv(cd, &in, &in_left, &at, &out_left) != static_cast<size_t>(-1);
  // A stateful encoding ends in its initial state.
  ok = ok && ::iconv(cd, nullptr, nullptr, &at, &out_left) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string lower_with_underscores(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-' || c == ' ') c = '_';
    out += c;
  }
  return out;
}

bool one_of(const std::string& name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

// `bytes` decoded from the encoding named `name` (as a coding declaration names it) into
// UTF-8; none when it isn't valid there or the encoding is unknown.
std::optional<std::string> decode(std::string_view bytes, const std::string& name) {
  const std::string key = lower_with_underscores(name);
  if (one_of(key, {"utf_8", "utf8", "u8", "utf", "utf8_ucs2", "utf8_ucs4", "cp65001"})) {
    if (!is_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (one_of(key, {"latin_1", "latin1", "iso_8859_1", "iso8859_1", "8859", "cp819", "latin", "l1", "iso_ir_100",
                   "csisolatin1", "ibm819", "iso_8859_1_1987"}))
    return latin1_to_utf8(bytes);
  if (one_of(key, {"ascii", "646", "us_ascii", "ansi_x3.4_1968", "ansi_x3_4_1968", "ansi_x3.4_1986", "cp367",
                   "csascii", "ibm367", "iso646_us", "iso_646.irv_1991", "iso_ir_6", "us"})) {
    for (const char c : bytes)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return std::string(bytes);
  }
  return iconv_to_utf8(bytes, name);
}

// The line starting at `at`, up to and with its "\n" (a binary read's line).
std::string_view binary_line(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) return {};
  const size_t end = bytes.find('\n', at);
  return bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The encoding a coding declaration on this line names: blanks, "#", anything, then "coding"
// followed by ":" or "=", blanks and the name (the first such place that has a name).
std::optional<std::string> coding_declaration(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\f')) ++at;
  if (at == line.size() || line[at] != '#') return std::nullopt;
  const std::string_view rest = line.substr(at + 1, line.find('\n', at) - at - 1);
  for (size_t p = rest.find("coding"); p != std::string_view::npos; p = rest.find("coding", p + 1)) {
    size_t q = p + 6;
    if (q >= rest.size() || (rest[q] != ':' && rest[q] != '=')) continue;
    ++q;
    while (q < rest.size() && (rest[q] == ' ' || rest[q] == '\t')) ++q;
    size_t r = q;
    while (r < rest.size() && is_word(rest[r])) ++r;
    if (r > q) return std::string(rest.substr(q, r - q));
  }
  return std::nullopt;
}

// The name as the tokenizer normalises it.
std::string normal_name(const std::string& name) {
  const std::string head = lower_with_underscores(name.substr(0, 12));
  std::string dashed = head;
  for (char& c : dashed)
    if (c == '_') c = '-';
  if (dashed == "utf-8" || dashed.starts_with("utf-8-")) return "utf-8";
  for (std::string_view latin : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
    if (dashed == latin || dashed.starts_with(std::string(latin) + "-")) return "iso-8859-1";
  }
  return name;
}

// A line that holds nothing but blanks, optionally followed by a comment or the line end.
bool is_blank_line(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\f')) ++at;
  return at == line.size() || line[at] == '#' || line[at] == '\r' || line[at] == '\n';
}

// The source's text as UTF-8, decoded as the interpreter decodes a source file it reads for its
// line cache: a UTF-8 byte-order mark, or a coding declaration on the first line or on the second
// after a blank or comment line, else UTF-8. None when the declaration can't be read, names an
// unknown encoding or contradicts the mark, or the text doesn't decode.
std::optional<std::string> decode_source(std::string_view bytes) {
  bool bom = false;
  size_t start = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bom = true;
    start = 3;
  }
  std::optional<std::string> declared;
  auto find_declaration = [&](std::string_view line) -> bool {
    if (!is_utf8(line)) return false;
    if (auto name = coding_declaration(line)) declared = normal_name(*name);
    return true;
  };
  const std::string_view first = binary_line(bytes, start);
  if (!first.empty()) {
    if (!find_declaration(first)) return std::nullopt;
    if (!declared && is_blank_line(first)) {
      const std::string_view second = binary_line(bytes, start + first.size());
      if (!second.empty() && !find_declaration(second)) return std::nullopt;
    }
  }
  const std::string_view text = bytes.substr(start);
  if (!declared) {
    if (!is_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  if (bom && *declared != "utf-8") return std::nullopt;
  return decode(text, *declared);
}

// Lines with "\r\n" and "\r" read as "\n" (universal newlines), each with its "\n".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    line += '\n';
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(line + '\n');
  return lines;
}

// ---- The calling thread's scope -----------------------------------------------------------------

// The calling thread's scope, if one is active. Plain data: no constructor runs for it.
constinit thread_local ReportLines* ACTIVE = nullptr;

const InterpreterLines& nothing_known() {
  static const InterpreterLines NONE;
  return NONE;
}

}  // namespace

std::vector<std::string> read_source_lines(std::string_view filename, const std::vector<std::string>& search_path) {
  const auto path = locate(filename, search_path);
  if (!path) return {};
  const auto bytes = read_whole(*path);
  if (!bytes) return {};
  const auto text = decode_source(*bytes);
  if (!text) return {};
  return split_lines(*text);
}

size_t StringHash::operator()(std::string_view text) const noexcept {
  return static_cast<size_t>(XXH3_64bits(text.data(), text.size()));
}

InterpreterLines InterpreterLines::take(const std::vector<std::string_view>& filenames) {
  InterpreterLines taken;
  if (!Py_IsInitialized()) return taken;
  pyapi::Gil gil;
  // Objects are only looked at here (dictionaries, lists, strings): no attribute lookup or call
  // that could run the program's code.
  PyObject* modules = PyImport_GetModuleDict();                                    // borrowed
  PyObject* module = modules != nullptr ? PyDict_GetItemString(modules, "linecache") : nullptr;
  PyObject* namespace_ = module != nullptr ? PyModule_GetDict(module) : nullptr;   // null for a non-module
  PyObject* cache = namespace_ != nullptr ? PyDict_GetItemString(namespace_, "cache") : nullptr;
  if (cache != nullptr && PyDict_Check(cache)) {
    for (const std::string_view filename : filenames) {
      pyapi::Owned key = pyapi::Owned::steal(
          PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "surrogateescape"));
      PyObject* entry = key ? PyDict_GetItemWithError(cache, key.get()) : nullptr;  // borrowed
      // A one-item entry stands for a loader still to be asked: it would run the program's code.
      if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 3) continue;
      PyObject* lines = PyTuple_GET_ITEM(entry, 2);
      if (!PyList_Check(lines)) continue;
      std::vector<std::string> copied;
      copied.reserve(static_cast<size_t>(PyList_GET_SIZE(lines)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) copied.push_back(pyapi::str_lossy(PyList_GET_ITEM(lines, i)));
      taken.cached_.insert_or_assign(std::string(filename), std::move(copied));
    }
  }
  if (PyObject* path = PySys_GetObject("path"); path != nullptr && PyList_Check(path)) {  // borrowed
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
      PyObject* entry = PyList_GET_ITEM(path, i);
      if (!PyUnicode_Check(entry)) continue;  // os.path.join takes only text with a text name
      pyapi::Owned encoded = pyapi::Owned::steal(PyUnicode_EncodeFSDefault(entry));
      if (!encoded) continue;
      taken.search_path_.emplace_back(PyBytes_AS_STRING(encoded.get()),
                                      static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    }
  }
  PyErr_Clear();
  return taken;
}

const std::vector<std::string>* InterpreterLines::cached(std::string_view filename) const {
  auto found = cached_.find(filename);
  return found == cached_.end() ? nullptr : &found->second;
}

ReportLines::ReportLines(const InterpreterLines& interpreter) : interpreter_(&interpreter) {
  if (ACTIVE != nullptr) return;
  ACTIVE = this;
  active_ = true;
}

ReportLines::ReportLines() : ReportLines(nothing_known()) {}

ReportLines::~ReportLines() {
  if (active_) ACTIVE = nullptr;
}

const std::vector<std::string>& ReportLines::lines_of(std::string_view filename) {
  if (const auto* cached = interpreter_->cached(filename)) return *cached;
  if (auto found = read_.find(filename); found != read_.end()) return found->second;
  return read_.emplace(std::string(filename), read_source_lines(filename, interpreter_->search_path())).first->second;
}

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (line == 0) return std::string();
  auto pick = [line](const std::vector<std::string>& lines) {
    return line <= lines.size() ? lines[line - 1] : std::string();
  };
  if (ReportLines* scope = ACTIVE) return pick(scope->lines_of(filename));
  return pick(read_source_lines(filename, {}));
}

}  // namespace kestrovin::python::linecache
