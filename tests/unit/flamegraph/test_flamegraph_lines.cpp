/*
 * Checks how text flamegraphs are built and finished. filter_to_useful_callstacks selects which
 * stacks to keep. FlamegraphCallstacks turns cleaned call stacks into "frames count" lines, using
 * a fake name reader and a fake cleaner. get_flamegraph_with_options post-processes the rendered
 * SVG: placeholder characters become ";" and no-break spaces, the subtitle marker is replaced,
 * renderer errors pass through, and the output is validated as UTF-8. The last test runs the real
 * SVG renderer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "flamegraph/flamegraph.h"
#include "memory/memorytracking.h"
#include "python_env.h"

using namespace kestrovin::flamegraph;
using namespace kestrovin::memory::memorytracking;
using kestrovin::Result;

namespace {

// Numbers each count by its position, so the result shows which positions were chosen and in what
// order. The loop also checks that every chosen count comes back unchanged.
std::vector<size_t> chosen_positions(const std::vector<uint64_t>& counts) {
  std::vector<std::pair<size_t, uint64_t>> input;
  uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    input.emplace_back(i, counts[i]);
    total += counts[i];
  }
  std::vector<size_t> out;
  for (const auto& [key, count] : filter_to_useful_callstacks(input, total)) {
    EXPECT_EQ(count, counts[key]);
    out.push_back(key);
  }
  return out;
}

std::vector<size_t> iota(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace

// The expectations follow one rule: largest counts first with zeros dropped; always the first
// hundred; then onward until the running sum exceeds ⌊total × 99 / 100⌋; never more than 10,000.
TEST(FilterToUsefulCallstacks, WorkedExamples) {
  std::vector<uint64_t> ones150(150, 1);
  std::vector<uint64_t> big_then_ones{900};
  big_then_ones.resize(201, 1);
  std::vector<uint64_t> equal20000(20'000, 3);
  std::vector<uint64_t> zeros(50, 0);
  // Largest first, stable among equals; zeros dropped even among the first hundred.
  std::vector<uint64_t> mixed{0, 5, 9, 5, 0, 9};

  // The total is 150 and the bound is ⌊148.5⌋ = 148. The 149th one makes the sum 149 > 148, so
  // positions 0 to 148 are chosen.
  EXPECT_EQ(chosen_positions(ones150), iota(0, 149));
  // The total is 1,100 and the bound is 1,089. 900 plus 189 ones only equals the bound; the 190th
  // one makes 1,090, so 191 positions are chosen.
  EXPECT_EQ(chosen_positions(big_then_ones), iota(0, 191));
  // Passing the bound of 59,400 would need 19,801 entries, but the 10,000 cap applies first.
  EXPECT_EQ(chosen_positions(equal20000), iota(0, 10'000));
  EXPECT_TRUE(chosen_positions(zeros).empty());
  EXPECT_TRUE(chosen_positions({}).empty());
  // The 9s at positions 2 and 5 come first, then the 5s at 1 and 3. Registration order holds among
  // equals.
  EXPECT_EQ(chosen_positions(mixed), (std::vector<size_t>{2, 5, 1, 3}));
}

TEST(FilterToUsefulCallstacks, TheHundredLargestEvenPastTheShare) {
  // The first pair alone covers 99 %; the next 99 are still chosen, the 101st is not.
  std::vector<uint64_t> counts{1'000'000};
  counts.resize(151, 1);
  // The total is 1,000,150 and the first count alone passes the bound, yet positions 0 to 99 are
  // kept.
  EXPECT_EQ(chosen_positions(counts), iota(0, 100));
}

TEST(FilterToUsefulCallstacks, HugeTotalsDoNotOverflow) {
  std::vector<std::pair<int, uint64_t>> input;
  for (int i = 0; i < 200; ++i) input.emplace_back(i, UINT64_MAX / 100);
  // After 100 entries the sum is UINT64_MAX − 15, already past the bound, and the hundred-entry
  // minimum gives 100 as well.
  auto chosen = filter_to_useful_callstacks(input, UINT64_MAX);
  // ⌊total × 99 / 100⌋ in exact arithmetic; the running sum saturates.
  EXPECT_EQ(chosen.size(), 100u);
}

namespace {

class NamesReader final : public ReadFunctionLocations {
 public:
  explicit NamesReader(std::string file) : file_(std::move(file)) {}
  std::tuple<std::string_view, std::string_view, std::string_view>
  get_function_and_filename_and_display_filename(FunctionId id) const override {
    // The views returned point into file_, so they stay valid only while this reader lives. file_
    // is the path that is read for source text; "shown.py" is what the lines display.
    return {id.as_u64() == 1 ? "main" : "work", file_, "shown.py"};
  }

 private:
  std::string file_;
};

// Resolves every bytecode index to line 10 + index and drops function 99 frames, so the tests
// see that lines are made from the cleaned call stack.
class FakeCleaner final : public CallstackCleaner {
 public:
  Callstack cleanup(const Callstack& c) const override {
    std::vector<CallSiteId> out;
    for (auto call : c.calls) {
      if (call.function.as_u64() == 99) continue;
      if (!call.line_number.is_line_number()) {
        call.line_number = LineNumberInfo::line_number(10 + static_cast<uint32_t>(call.line_number.bytecode_offset()));
      }
      out.push_back(call);
    }
    return Callstack::from_vec(out);
  }
};

// Builds a call site that still carries a bytecode index, which the fake cleaner turns into a
// line.
CallSiteId at(uint64_t f, int32_t index) {
  return CallSiteId::new_(FunctionId::new_(f), LineNumberInfo::bytecode_index(index));
}

}  // namespace

// Trace: frame 99 is dropped, and (1, 2) and (2, 5) become main:12 and work:15. The frames are
// joined by ";" and the count follows a space. An empty stack gets the "[No Python stack]" label.
TEST(FlamegraphCallstacks, PlainLinesFromCleanedCallstacks) {
  FakeCleaner cleaner;
  std::vector<std::pair<Callstack, uint64_t>> data{
      {Callstack::from_vec({at(99, 0), at(1, 2), at(2, 5)}), 4096},
      {Callstack(), 7},
  };
  FlamegraphCallstacks<decltype(data), NamesReader> fg(data, NamesReader("real.py"), cleaner);
  EXPECT_EQ(fg.to_lines(false),
            (std::vector<std::string>{"shown.py:12 (main);shown.py:15 (work) 4096", "[No Python stack] 7"}));
}

TEST(FlamegraphCallstacks, PostProcessedLinesCarrySourceLinesFromTheRealFile) {
  kestrovin::testing::ensure_python();
  char path[] = "/tmp/kestrovin-lines-XXXXXX.py";
  // The suffix length of 3 keeps ".py" after the six random characters.
  int fd = mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    for (int i = 1; i < 12; ++i) out << "\n";
    out << "a = 1; b = 2\n";  // line 12
  }
  FakeCleaner cleaner;
  std::vector<std::pair<Callstack, uint64_t>> data{{Callstack::from_vec({at(1, 2)}), 3}};
  FlamegraphCallstacks<decltype(data), NamesReader> fg(data, NamesReader(path), cleaner);
  // With source lines on, the text becomes its own frame. It is marked by U+2800, with its spaces
  // as U+12E4 and its ";" as U+FF1B, so that none of them reads as a frame or count separator.
  EXPECT_EQ(fg.to_lines(true), (std::vector<std::string>{
                                   "shown.py:12 (main);\u2800a\u12E4=\u12E41\uFF1B\u12E4b\u12E4=\u12E42 3"}));
  std::remove(path);
}

namespace {

// Stands in for the SVG renderer: writes its lines into a tiny document and remembers them.
struct FakeRenderer {
  std::vector<std::string> seen;
  std::string prefix = "<svg>__QRV-SUBTITLE-HERE__|";
  RenderFlamegraph fn() {
    // The renderer records every line it receives and returns prefix + line + "|" for each line,
    // followed by "</svg>".
    return [this](const std::vector<std::string_view>& lines) -> Result<std::string> {
      std::string svg = prefix;
      for (auto l : lines) {
        seen.emplace_back(l);
        svg += l;
        svg += "|";
      }
      return svg + "</svg>";
    };
  }
};

}  // namespace

// Without post-processing the output is returned untouched, marker included. With it, U+2800 is
// removed, U+12E4 becomes U+00A0, U+FF1B becomes ";", and a subtitle replaces the marker.
TEST(GetFlamegraphWithOptions, PostProcessingTable) {
  const std::string line = "f.py:1 (g);\u2800x\u12E4=\u12E41\uFF1B\u12E4y\u12E4=\u12E42 5";
  struct Case {
    const char* name;
    bool post;
    std::optional<std::string_view> subtitle;
    std::string expected;
  } cases[] = {
      {"untouched without post-processing", false, "sub", "<svg>__QRV-SUBTITLE-HERE__|" + line + "|</svg>"},
      {"placeholders turned back, marker kept without subtitle", true, std::nullopt,
       "<svg>__QRV-SUBTITLE-HERE__|f.py:1 (g);x\u00A0=\u00A01;\u00A0y\u00A0=\u00A02 5|</svg>"},
      {"subtitle replaces the marker", true, "\u27F2 See the timeline \u27F2",
       "<svg>\u27F2 See the timeline \u27F2|f.py:1 (g);x\u00A0=\u00A01;\u00A0y\u00A0=\u00A02 5|</svg>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRenderer r;
    auto svg = get_flamegraph_with_options({line}, c.post, r.fn(), c.subtitle);
    ASSERT_TRUE(svg.has_value()) << svg.error().display();
    EXPECT_EQ(*svg, c.expected);
    // The renderer always receives the line unchanged: post-processing acts only on its output.
    EXPECT_EQ(r.seen, std::vector<std::string>{line});
  }
}

TEST(GetFlamegraphWithOptions, EveryMarkerAndPlaceholderInTheDocumentIsReplaced) {
  FakeRenderer r;
  r.prefix = "<title>__QRV-SUBTITLE-HERE__ \uFF1B\u2800</title>__QRV-SUBTITLE-HERE__";
  auto svg = get_flamegraph_with_options({}, true, r.fn(), "S");
  ASSERT_TRUE(svg.has_value());
  // Both markers become "S". The title's U+FF1B becomes ";" and its U+2800 vanishes, leaving "S
  // ;".
  EXPECT_EQ(*svg, "<title>S ;</title>S</svg>");
  EXPECT_TRUE(r.seen.empty());  // an empty list reaches the renderer as it is
}

TEST(GetFlamegraphWithOptions, RendererErrorsAndInvalidUtf8) {
  RenderFlamegraph failing = [](const std::vector<std::string_view>&) -> Result<std::string> {
    return kestrovin::make_error("width must be positive");
  };
  auto failed = get_flamegraph_with_options({"a 1"}, true, failing, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  // The renderer's error comes back with its message unchanged.
  EXPECT_EQ(failed.error().display(), "width must be positive");

  // Indexes are byte offsets: "bad " is 4 bytes, so the bad byte is at 4. The lengths follow
  // UTF-8's rules. Overlong forms, surrogates and code points above U+10FFFF fail at their first
  // byte. E1 88 followed by "x" is a 2-byte invalid sequence; at the end of the text it is
  // incomplete.
  struct Case {
    std::string svg;
    bool post;
    std::optional<std::string> error;
  } cases[] = {
      {"ok \u00A0\u12E4\U0001F600", true, std::nullopt},
      {"bad \xFF tail", true, "invalid utf-8 sequence of 1 bytes from index 4"},
      {"bad \xFF tail", false, std::nullopt},  // bytes are handed back as they are
      {"trunc \xE1\x88", true, "incomplete utf-8 byte sequence from index 6"},
      {"broken \xE1\x88x", true, "invalid utf-8 sequence of 2 bytes from index 7"},
      {"overlong \xC0\xAF", true, "invalid utf-8 sequence of 1 bytes from index 9"},
      {"overlong \xE0\x80\xAF", true, "invalid utf-8 sequence of 1 bytes from index 9"},
      {"surrogate \xED\xA0\x80", true, "invalid utf-8 sequence of 1 bytes from index 10"},
      {"too big \xF4\x90\x80\x80", true, "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svg);
    // This renderer ignores its lines and returns fixed bytes, so the validation sees exactly
    // c.svg.
    RenderFlamegraph fixed = [&](const std::vector<std::string_view>&) -> Result<std::string> { return c.svg; };
    auto svg = get_flamegraph_with_options({}, c.post, fixed, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(svg.has_value());
      EXPECT_EQ(svg.error().display(), *c.error);
    } else {
      ASSERT_TRUE(svg.has_value()) << svg.error().display();
    }
  }
}

TEST(GetFlamegraphWithOptions, ThroughTheSvgRenderer) {
  kestrovin::svg::FlamegraphOptions options;
  options.title = "Peak \uFF1B";
  // The subtitle is set to the marker so that post-processing has something to replace.
  options.subtitle = std::string(SUBTITLE_MARKER);
  const std::vector<std::string> lines{
      "a.py:1 (main);\u2800x\u12E4=\u12E41\uFF1B\u12E4y\u12E4=\u12E42 7",
      "a.py:1 (main);\u2800x\u12E4=\u12E41\uFF1B\u12E4y\u12E4=\u12E42;b.py:3 (work);\u2800pass 3",
  };

  auto svg = get_flamegraph_with_options(lines, true, options, "my subtitle");
  ASSERT_TRUE(svg.has_value()) << svg.error().display();
  EXPECT_NE(svg->find("my subtitle"), std::string::npos);
  EXPECT_EQ(svg->find(SUBTITLE_MARKER), std::string::npos);
  EXPECT_NE(svg->find("Peak ;"), std::string::npos);
  // The source line is one frame, shown with ";" and no-break spaces, under its function's frame.
  EXPECT_NE(svg->find("x\u00A0=\u00A01;\u00A0y\u00A0=\u00A02"), std::string::npos);
  // No placeholder may survive anywhere in the real renderer's output.
  for (auto placeholder : {"\u2800", "\u12E4", "\uFF1B"}) EXPECT_EQ(svg->find(placeholder), std::string::npos);

  auto kept = get_flamegraph_with_options(lines, true, options, std::nullopt);
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find(SUBTITLE_MARKER), std::string::npos);

  // Without post-processing both the placeholders and the marker stay, and the subtitle argument
  // has no effect.
  auto raw = get_flamegraph_with_options(lines, false, options, "ignored");
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("\u2800"), std::string::npos);

  options.image_width = 0;
  // With a zero width the renderer fails, and the call yields no value.
  EXPECT_FALSE(get_flamegraph_with_options(lines, true, options, std::nullopt).has_value());
}
