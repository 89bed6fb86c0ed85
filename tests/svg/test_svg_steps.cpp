// The flame-graph renderer's steps one by one: parse, merge, lay out, colour. (Writing is
// covered byte for byte through render_flamegraph in test_svg_flamegraph.cpp and by the
// structural checks.)

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "svg/flamegraph_steps.h"

using namespace kestrovin::svg;
using namespace kestrovin::svg::flamegraph_steps;

namespace {

// name@depth:value for every node but the root, in node order.
std::vector<std::string> describe(const Tree& tree) {
  // Starts at 1 to skip the root node at index 0. Values are cut to int only for the text.
  std::vector<std::string> out;
  for (size_t i = 1; i < tree.nodes().size(); ++i) {
    const Node& n = tree.nodes()[i];
    out.push_back(std::string(n.name) + "@" + std::to_string(n.depth) + ":" + std::to_string(static_cast<int>(n.value)));
  }
  return out;
}

}  // namespace

// The count is the last whitespace-separated token. Trailing spaces, tabs and CR/LF are ignored,
// spaces inside the stack are kept, and extra spaces before the count are trimmed. Zero, negative,
// explicitly signed or non-numeric counts, a missing count and an empty stack all fail.
TEST(FlamegraphSteps, ParseLines) {
  struct Case {
    std::string_view line;
    bool parsed;
    std::string_view stack;
    double count;
  } cases[] = {
      {"a;b 3", true, "a;b", 3},
      {"a;b 2 \t\r\n", true, "a;b", 2},
      {"a b 1.5", true, "a b", 1.5},
      {"a  4", true, "a", 4},
      {"a 0", false, "", 0},
      {"a -3", false, "", 0},
      {"a +3", false, "", 0},
      {"a x", false, "", 0},
      {"novalue", false, "", 0},
      {" 3", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto parsed = parse_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.parsed);
    if (!parsed) continue;
    EXPECT_EQ(parsed->stack, c.stack);
    EXPECT_EQ(parsed->count, c.count);
  }
  std::vector<std::string_view> frames;
  // Empty frames between adjacent separators are kept. The second call shows that true reverses
  // the order and that the vector is replaced, not appended to.
  split_frames("a;b;;c", false, frames);
  EXPECT_EQ(frames, (std::vector<std::string_view>{"a", "b", "", "c"}));
  split_frames("a;b;c", true, frames);
  EXPECT_EQ(frames, (std::vector<std::string_view>{"c", "b", "a"}));
}

// Sorted, identical prefixes merge anywhere: a = 1 + 3 + 4 = 8 and the root is 10, with nodes
// listed in creation order. Unsorted, only adjacent lines merge, so "c" splits the two "a" runs
// (1, then 3 + 4 = 7). A flame chart walks the lines backwards, and reversed stacks put the leaf
// at depth 1.
TEST(FlamegraphSteps, MergeSortedAnywhereUnsortedOnlyAdjacentFlameChartBackwards) {
  const std::vector<std::string_view> lines = {"a;b 1", "c 2", "a;b 3", "a;d 4", "bad"};
  FlamegraphOptions sorted;
  Tree merged = merge_lines(sorted, lines);
  EXPECT_EQ(merged.nodes()[0].value, 10);
  EXPECT_EQ(describe(merged), (std::vector<std::string>{"a@1:8", "b@2:4", "c@1:2", "d@2:4"}));

  FlamegraphOptions unsorted;
  unsorted.no_sort = true;
  EXPECT_EQ(describe(merge_lines(unsorted, lines)),
            (std::vector<std::string>{"a@1:1", "b@2:1", "c@1:2", "a@1:7", "b@2:3", "d@2:4"}));

  FlamegraphOptions chart;
  chart.flame_chart = true;
  EXPECT_EQ(describe(merge_lines(chart, lines)),
            (std::vector<std::string>{"a@1:7", "d@2:4", "b@2:3", "c@1:2", "a@1:1", "b@2:1"}));

  FlamegraphOptions reversed;
  reversed.reverse_stack_order = true;
  EXPECT_EQ(describe(merge_lines(reversed, {"a;b 1"})), (std::vector<std::string>{"b@1:1", "a@2:1"}));
}

TEST(FlamegraphSteps, LayoutPlacesChildrenAfterParentsAndDropsNarrowFrames) {
  FlamegraphOptions options;
  options.image_width = 120;  // 100 px of frames
  options.min_width = MinWidth::pixels(5);  // 5 % of the total here
  const Tree tree = merge_lines(options, {"a;x 60", "b 36", "c;deep 4"});
  const Layout layout = lay_out(options, tree);
  // The total is 60 + 36 + 4, and "b" starts after the 60 used by "a".
  EXPECT_EQ(layout.total, 100);
  std::vector<std::string> placed;
  for (const Placed& p : layout.placed)
    placed.push_back(std::string(tree.nodes()[p.node].name) + "+" + std::to_string(static_cast<int>(p.start)));
  // Sorted by name, left to right; "c" (4 %) and its child fall below the minimum width.
  EXPECT_EQ(placed, (std::vector<std::string>{"all+0", "a+0", "x+0", "b+60"}));
  EXPECT_EQ(layout.max_depth, 2u);
}

// Without diffusion the colour depends only on the name. With it the share changes the colour too.
TEST(FlamegraphSteps, ColoursAreStablePerNameAndDiffusionFollowsTheShare) {
  FlamegraphOptions options;
  EXPECT_EQ(css_hex(frame_color(options, "main", 0.1)), css_hex(frame_color(options, "main", 0.9)));
  EXPECT_NE(css_hex(frame_color(options, "main", 0.5)), css_hex(frame_color(options, "other", 0.5)));
  options.color_diffusion = true;
  EXPECT_NE(css_hex(frame_color(options, "main", 0.01)), css_hex(frame_color(options, "main", 1.0)));
  options.palette = Palette::Mem;
  EXPECT_EQ(frame_color(options, "main", 1.0).red, 0) << "the memory palette has no red";
}
