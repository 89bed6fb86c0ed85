/*
 * Tests the flame-graph renderer end to end through render_flamegraph, parse_frame_attributes and
 * parse_palette, checking the SVG text by substring searches and by regex pulls of tooltip titles
 * and frame fills. The helpers do the following: render fails the test on any render error,
 * count_of counts occurrences including overlapping ones, titles lists tooltip texts in document
 * order, and valid_utf8 checks that bytes are well-formed UTF-8. The cases cover option
 * validation, determinism, merging and skipping of input lines, count formatting, escaping, label
 * cutting, per-label frame attributes, palettes and empty input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "svg/flamegraph.h"

namespace svg = kestrovin::svg;

namespace {

// On a render error this records a non-fatal failure and still returns whatever the buffer holds,
// so the calling test keeps running and its own assertions report what follows.
std::string render(const svg::FlamegraphOptions& options, const std::vector<std::string_view>& lines) {
  std::string out;
  auto result = svg::render_flamegraph(options, lines, out);
  // The conditional calls error() only when there is no value, so a successful result never has
  // its error read.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  return out;
}

size_t count_of(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  // Each search restarts one byte past the last match, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Tooltip texts of all drawn frames, in document order.
std::vector<std::string> titles(const std::string& doc) {
  std::vector<std::string> out;
  // Static, so it is compiled once across calls. [^<]* stops at the first '<', and escaped titles
  // contain no raw '<', so entities such as "&lt;" come back as written.
  static const std::regex TITLE("<title>([^<]*)</title>");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), TITLE); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte picks the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3 and 11110xxx gives 4. A lone continuation byte or anything from 0xF8 up gives 0, meaning
    // invalid. For example, 0xC3 >> 5 is 6, so it starts a two-byte sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence whose length runs past the end of the string also fails.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      // Every byte after the lead must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Each case changes one setting from the defaults. Rendering must then fail with a non-empty
// message, and the buffer, pre-filled with "kept", must come back untouched, which proves nothing
// was half-written.
TEST(FlamegraphOptions, UnusableSettingsAreErrorsAndLeaveTheBufferAlone) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to plain function pointers, so the cases fit in an ordinary
    // array.
    void (*change)(svg::FlamegraphOptions&);
  };
  const Case cases[] = {
      {"zero width", [](svg::FlamegraphOptions& o) { o.image_width = 0; }},
      {"zero font size", [](svg::FlamegraphOptions& o) { o.font_size = 0; }},
      {"NaN frame height", [](svg::FlamegraphOptions& o) { o.frame_height = std::nan(""); }},
      {"infinite factor", [](svg::FlamegraphOptions& o) { o.factor = INFINITY; }},
      {"negative min width", [](svg::FlamegraphOptions& o) { o.min_width = svg::MinWidth::percent(-1); }},
  };
  for (const Case& c : cases) {
    svg::FlamegraphOptions options;
    c.change(options);
    std::string out = "kept";
    auto result = svg::render_flamegraph(options, {"a;b 1"}, out);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_FALSE(result.error().display().empty()) << c.what;
    EXPECT_EQ(out, "kept") << c.what;
  }
}

// Rendering twice with the same input shows no hidden state carries between calls. Rendering the
// shuffled copy shows that, with sorting left on by default, line order does not matter.
TEST(Flamegraph, OutputIsDeterministicAndIndependentOfInputOrderWhenSorted) {
  svg::FlamegraphOptions options;
  options.color_diffusion = true;
  const std::vector<std::string_view> lines = {"main;a;x 5", "main;b 3", "main;a;y 2", "other 1"};
  const std::vector<std::string_view> shuffled = {"other 1", "main;a;y 2", "main;b 3", "main;a;x 5"};
  const std::string first = render(options, lines);
  EXPECT_EQ(first, render(options, lines));
  EXPECT_EQ(first, render(options, shuffled));
}

// Trace: only "a;b 2", "a;b 3" and "a;c 1\r" are accepted (the trailing CR is ignored). Lines with
// no count, a negative, zero or non-numeric count, or an empty stack are dropped. So b = 2 + 3 = 5
// and c = 1, total 6, giving 5/6 = 83.33% and 1/6 = 16.67%.
TEST(Flamegraph, IdenticalStacksMergeAndMalformedLinesAreSkipped) {
  svg::FlamegraphOptions options;
  const std::string doc = render(options, {"a;b 2", "no-count-here", "a;b 3", "a;b -4", "a;b x", " 7", "", "a;c 1\r",
                                           "a;b 0"});
  const auto t = titles(doc);
  ASSERT_EQ(t.size(), 4u);  // all, a, b, c
  EXPECT_EQ(t[0], "all (6 samples, 100%)");
  EXPECT_EQ(t[1], "a (6 samples, 100%)");
  EXPECT_EQ(t[2], "b (5 samples, 83.33%)");
  EXPECT_EQ(t[3], "c (1 samples, 16.67%)");
}

// Counts are multiplied by factor before printing. Whole numbers get thousands separators;
// fractions are shortened. For example, 1572864 / 1048576 = 1.5 and 1024 / 1048576 = 0.0009765625,
// printed as 0.00098.
TEST(Flamegraph, CountsAreShownWithFactorAndUnit) {
  struct Case {
    double factor;
    const char* count_name;
    std::string_view line;
    const char* expected_root;
  };
  const Case cases[] = {
      {1.0, "samples", "f 1234567", "all (1,234,567 samples, 100%)"},
      {1.0 / 1048576, "MiB", "f 1572864", "all (1.5 MiB, 100%)"},
      {1.0 / 1048576, "MiB", "f 1024", "all (0.00098 MiB, 100%)"},
      {1.0, "ms", "f 47.5", "all (47.5 ms, 100%)"},
  };
  for (const Case& c : cases) {
    svg::FlamegraphOptions options;
    options.factor = c.factor;
    options.count_name = c.count_name;
    options.min_width = svg::MinWidth::percent(0.2);
    EXPECT_EQ(titles(render(options, {c.line})).at(0), c.expected_root);
  }
}

// Both the title and a frame name hold the document's own closing sequence. Escaping must keep
// both from appearing as markup, so the only literal "</svg></svg>" is the true end, in compact
// and pretty output alike. No name may close the script's CDATA section either.
TEST(Flamegraph, DocumentEndsWithTheFrameViewportClosedOnce) {
  for (bool pretty : {false, true}) {
    svg::FlamegraphOptions options;
    options.pretty_xml = pretty;
    options.title = "</svg></svg>";
    const std::string doc = render(options, {"</svg></svg>;x 1", "y 2"});
    EXPECT_TRUE(doc.ends_with("</svg></svg>\n")) << pretty;
    EXPECT_EQ(count_of(doc, "</svg></svg>"), 1u) << pretty;
    EXPECT_EQ(count_of(doc, "]]>"), 1u) << "only the script's CDATA end";
    // The zoom hook must be a global, replaceable function.
    EXPECT_NE(doc.find("\nfunction zoom(node) {"), std::string::npos);
  }
}

TEST(Flamegraph, RootIsFluidWithItsHeightInPixelsAndNoViewBox) {
  // Default sizes: 12 px font, 16 px rows; three rows (all, a, b) between 36 px of title and
  // 28 px of status line. The nominal width changes the frames' viewport, never the root.
  for (const uint32_t width : {1200u, 300u}) {
    svg::FlamegraphOptions options;
    options.image_width = width;
    const std::string doc = render(options, {"a;b 1"});
    // 112 = 36 px of title + 3 rows × 16 px + 28 px of status line.
    EXPECT_NE(doc.find("\n<svg version=\"1.1\" width=\"100%\" height=\"112\" onload=\"init(evt)\" xmlns="),
              std::string::npos)
        << doc.substr(0, 200);
    EXPECT_EQ(doc.find("viewBox"), std::string::npos);
    // The frames viewport is inset 10 px on each side: 1200 gives 1180 and 300 gives 280.
    EXPECT_NE(doc.find("<svg id=\"frames\" x=\"10\" width=\"" + std::to_string(width - 20) + "\""), std::string::npos);
    // Across the width, only percentages and offsets from the edges.
    EXPECT_NE(doc.find("<text id=\"title\" x=\"50%\""), std::string::npos);
    EXPECT_NE(doc.find("<text id=\"search\" x=\"100%\" y=\"24\" dx=\"-10\">Search</text>"), std::string::npos);
    EXPECT_NE(doc.find("<text id=\"matched\" x=\"100%\" y=\"103.6\" dx=\"-10\">"), std::string::npos);
  }
}

// All five XML-special characters are escaped, the apostrophe as &#39;, and count_name is escaped
// inside the tooltip too.
TEST(Flamegraph, TextIsEscapedAndAlwaysValidUtf8) {
  svg::FlamegraphOptions options;
  options.title = "T<&\"'>";
  options.count_name = "u<";
  const std::string doc = render(options, {"f<a>&\"b\"'c';g\x01\xff\xc3 3"});
  EXPECT_NE(doc.find("<title>f&lt;a&gt;&amp;&quot;b&quot;&#39;c&#39; (3 u&lt;, 100%)</title>"), std::string::npos);
  EXPECT_NE(doc.find(">T&lt;&amp;&quot;&#39;&gt;</text>"), std::string::npos);
  // Control and broken bytes become U+FFFD.
  EXPECT_NE(doc.find("<title>g\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD (3"), std::string::npos);
  // The whole document must stay valid UTF-8 even though the input held broken bytes.
  EXPECT_TRUE(valid_utf8(doc));
}

// Non-ASCII placeholder characters and the marker text must come out byte for byte, neither
// escaped nor replaced.
TEST(Flamegraph, MarkersAndPlaceholderCharactersPassThroughUntouched) {
  svg::FlamegraphOptions options;
  options.subtitle.emplace("__QRV-SUBTITLE-HERE__");
  options.title = "";
  // U+FF1B, U+12E4, U+2800 as the line builder writes them.
  const std::string name = "\xE2\xA0\x80\xE1\x8B\xA4\xE1\x8B\xA4x = 1\xEF\xBC\x9B y = 2";
  const std::string line = "f;" + name + " 10";
  const std::string doc = render(options, {line});
  EXPECT_NE(doc.find(">__QRV-SUBTITLE-HERE__</text>"), std::string::npos);
  EXPECT_NE(doc.find("<title>" + name + " (10 samples"), std::string::npos);
  EXPECT_NE(doc.find(">" + name + "</text>"), std::string::npos);
}

TEST(Flamegraph, LongLabelsAreCutAtCodePointsWithTwoDots) {
  svg::FlamegraphOptions options;
  options.image_width = 220;  // 200 px of frames
  options.font_size = 10;     // 5.9 px per character: 32 characters fit a full-width frame
  std::string name;
  for (int i = 0; i < 60; ++i) name += "\xC3\xA9";  // é
  const std::string line = name + " 1";
  const std::string doc = render(options, {line});
  // Each é is two bytes. A cut label keeps 30 code points plus "..", 32 characters in all, which
  // ends on a whole character (60 bytes). A cut counted in bytes could split a character, which
  // valid_utf8 would catch.
  const std::string label = ">" + std::string(name.data(), 30 * 2) + "..</text>";
  EXPECT_NE(doc.find(label), std::string::npos);
  EXPECT_TRUE(valid_utf8(doc));
}

// Each input line is a label, a tab, then tab-separated name=value pairs. For "w" a repeated class
// keeps only the first. href and target go onto a wrapping <a> with xlink:href, title replaces the
// tooltip text, and values are escaped (& becomes &amp;, < becomes &lt;).
TEST(Flamegraph, FrameAttributesGoOnTheFrameGroup) {
  auto attributes = svg::parse_frame_attributes("\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
                                                "w\tclass=waiting-frame\tclass=ignored\n"
                                                "linked\thref=http://x/?a=1&b=2\ttarget=_top\ttitle=see <docs>\n");
  ASSERT_TRUE(attributes.has_value());
  svg::FlamegraphOptions options;
  options.frame_attributes = *attributes;
  const std::string doc = render(options, {"main;\xE2\x9E\xA4 CPU \xE2\x9E\xA4 5", "main;w 2", "main;linked 9"});
  EXPECT_EQ(count_of(doc, "<g class=\"running-frame\">"), 1u);
  EXPECT_EQ(count_of(doc, "<g class=\"waiting-frame\">"), 1u);
  EXPECT_EQ(count_of(doc, "class=\"ignored\""), 0u);
  EXPECT_NE(doc.find("<a xlink:href=\"http://x/?a=1&amp;b=2\" target=\"_top\"><title>see &lt;docs&gt;</title>"),
            std::string::npos);
}

// Blank lines are skipped, CRLF endings are accepted and labels may hold spaces. A line with no
// tab fails, as does a pair with no '=', an empty name, or a name that starts with a digit or
// holds a space.
TEST(FrameAttributes, ParsingAcceptsLabelTabPairsAndRejectsOthers) {
  struct Case {
    std::string_view text;
    bool ok;
    size_t labels;
  };
  const Case cases[] = {
      {"", true, 0},
      {"\n  \n", true, 0},
      {"a\tclass=x-frame\nb\tclass=y\tstyle=fill:red\r\n", true, 2},
      {"label with spaces\tid=z", true, 1},
      {"no tab here", false, 0},
      {"a\tnovalue", false, 0},
      {"a\t=x", false, 0},
      {"a\t1bad=x", false, 0},
      {"a\tbad name=x", false, 0},
  };
  for (const Case& c : cases) {
    auto parsed = svg::parse_frame_attributes(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->size(), c.labels) << c.text;
    }
  }
}

// Palette names are case-sensitive, and the empty name is rejected.
TEST(Palette, NamesParseAndUnknownOnesAreErrors) {
  EXPECT_EQ(svg::parse_palette("hot").value(), svg::Palette::Hot);
  EXPECT_EQ(svg::parse_palette("mem").value(), svg::Palette::Mem);
  EXPECT_EQ(svg::parse_palette("python").value(), svg::Palette::Python);
  EXPECT_FALSE(svg::parse_palette("Hot").has_value());
  EXPECT_FALSE(svg::parse_palette("").has_value());
}

std::vector<std::string> fills(const std::string& doc) {
  std::vector<std::string> out;
  // Only rects whose x is a percentage match. That excludes the background, so there is one fill
  // per drawn frame, which the counts 5, 3 and 7 below rely on.
  static const std::regex FILL("<rect x=\"[^\"]*%\"[^>]* fill=\"(#[0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), FILL); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(Palette, ColoursComeFromTheNameAndDiffusionDeepensWideFrames) {
  svg::FlamegraphOptions options;
  // Same name in two places: same colour (without diffusion).
  auto f = fills(render(options, {"a;same 1", "b;same 1"}));
  ASSERT_EQ(f.size(), 5u);  // all, a, same, b, same
  EXPECT_EQ(f[2], f[4]);

  options.color_diffusion = true;
  f = fills(render(options, {"wide 99", "narrow 1"}));
  ASSERT_EQ(f.size(), 3u);  // all, narrow, wide (sorted by name)
  // The green byte is hex characters 3–4 of "#rrggbb". In the hot palette less green means redder,
  // and f[2] is "wide" because frames are sorted by name.
  const auto green = [](const std::string& hex) { return std::stoi(hex.substr(3, 2), nullptr, 16); };
  EXPECT_LT(green(f[2]), green(f[1])) << "the wider hot frame is redder";
}

// The one stack mixes frame names in several styles, so each palette's name handling runs. Six
// frames plus "all" give 7 fills.
TEST(Flamegraph, ManyPalettesAndOptionsRenderWithoutErrors) {
  for (auto palette : {svg::Palette::Hot, svg::Palette::Mem, svg::Palette::Io, svg::Palette::Red,
                       svg::Palette::Green, svg::Palette::Blue, svg::Palette::Aqua, svg::Palette::Yellow,
                       svg::Palette::Purple, svg::Palette::Orange, svg::Palette::Python, svg::Palette::Java}) {
    svg::FlamegraphOptions options;
    options.palette = palette;
    options.bgcolor = svg::Rgb{252, 252, 252};
    const std::string doc = render(options, {"main (a.py:1);g_[j];k_[k];i_[i];n::m;java/lang 3"});
    EXPECT_EQ(fills(doc).size(), 7u);
    // Rgb{252, 252, 252} is written as #fcfcfc.
    EXPECT_NE(doc.find("fill=\"#fcfcfc\""), std::string::npos);
  }
}

// With no lines at all the renderer still writes a full document, from the XML declaration to the
// closing tags.
TEST(Flamegraph, EmptyInputStillGivesADocument) {
  const std::string doc = render(svg::FlamegraphOptions{}, {});
  EXPECT_TRUE(doc.starts_with("<?xml"));
  EXPECT_TRUE(doc.ends_with("</svg></svg>\n"));
}

}  // namespace
