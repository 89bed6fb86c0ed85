#pragma once
// The flame-graph renderer's steps, each on its own: parse the folded lines, merge them into a
// call tree, lay the tree out, colour each frame, write the document. render_flamegraph
// (svg/flamegraph.h) runs them in that order; tests run them one by one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svg/flamegraph.h"
#include "util/result.h"

namespace kestrovin::svg::flamegraph_steps {

inline constexpr double XPAD = 10;                 // left and right padding of the frame area
inline constexpr double CHAR_WIDTH_FACTOR = 0.59;  // average glyph width / font size
inline constexpr double TEXT_INSET = 3;            // label distance from the frame's left edge, px

// The options the renderer can't draw with, as an error.
Result<void> check_options(const FlamegraphOptions& options);

// ---- parse ---------------------------------------------------------------------------------

// One folded line: the stack ("outer;inner") and its count, a positive number after the last
// blank (trailing white space ignored). None for a line that is not one.
struct ParsedLine {
  std::string_view stack;
  double count;
};
std::optional<ParsedLine> parse_line(std::string_view line);

// The frames of a stack, outermost first (innermost first with `reverse`), into `frames`.
void split_frames(std::string_view stack, bool reverse, std::vector<std::string_view>& frames);

// ---- merge ---------------------------------------------------------------------------------

struct Node {
  std::string_view name;
  double value = 0;
  uint32_t parent = 0;
  uint32_t depth = 0;
};

inline uint64_t hash_name(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The call tree. Children are found through an open-addressing table keyed by (parent, name):
// one flat array, no per-node allocation, which matters at hundreds of thousands of frames.
class Tree {
 public:
  Tree(bool merge_adjacent_only, size_t expected_nodes) : adjacent_only_(merge_adjacent_only) {
    nodes_.reserve(expected_nodes + 1);
    nodes_.push_back(Node{"all", 0, 0, 0});
    if (adjacent_only_) {
      last_child_.reserve(expected_nodes + 1);
      last_child_.push_back(NONE);
    } else {
      size_t capacity = 1024;
      while (capacity < expected_nodes * 2) capacity *= 2;
      slots_.assign(capacity, Slot{});
    }
  }

  // Adds one stack; `frames` outermost first.
  void add(const std::vector<std::string_view>& frames, double count) {
    uint32_t current = 0;
    nodes_[0].value += count;
    for (std::string_view name : frames) {
      current = child(current, name);
      nodes_[current].value += count;
    }
  }

  const std::vector<Node>& nodes() const { return nodes_; }

  // Children of every node, in the order they are to be drawn (compressed rows).
  void children(bool sort, std::vector<uint32_t>& offsets, std::vector<uint32_t>& list) const {
    offsets.assign(nodes_.size() + 1, 0);
    for (size_t i = 1; i < nodes_.size(); ++i) ++offsets[nodes_[i].parent + 1];
    for (size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    list.assign(nodes_.size() - 1, 0);
    std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (size_t i = 1; i < nodes_.size(); ++i) list[fill[nodes_[i].parent]++] = static_cast<uint32_t>(i);
    if (sort) {
      for (size_t p = 0; p < nodes_.size(); ++p) {
        if (offsets[p + 1] - offsets[p] < 2) continue;
        std::sort(list.begin() + offsets[p], list.begin() + offsets[p + 1],
                  [&](uint32_t a, uint32_t b) { return nodes_[a].name < nodes_[b].name; });
      }
    }
  }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;

  struct Slot {
    uint64_t key_hash = 0;
    uint32_t node = NONE;
  };

  uint32_t new_node(uint32_t parent, std::string_view name) {
    const auto index = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{name, 0, parent, nodes_[parent].depth + 1});
    if (adjacent_only_) last_child_.push_back(NONE);
    return index;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.node == NONE) continue;
      size_t i = slot.key_hash & mask;
      while (slots_[i].node != NONE) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  uint32_t child(uint32_t parent, std::string_view name) {
    if (adjacent_only_) {
      const uint32_t last = last_child_[parent];
      if (last != NONE && nodes_[last].name == name) return last;
      const uint32_t created = new_node(parent, name);
      last_child_[parent] = created;
      return created;
    }
    if ((used_ + 1) * 2 > slots_.size()) grow();
    uint64_t key_hash = hash_name(name) ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
    key_hash ^= key_hash >> 31;
    const size_t mask = slots_.size() - 1;
    for (size_t i = key_hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.node == NONE) {
        slot.key_hash = key_hash;
        slot.node = new_node(parent, name);
        ++used_;
        return slot.node;
      }
      if (slot.key_hash == key_hash && nodes_[slot.node].parent == parent && nodes_[slot.node].name == name) {
        return slot.node;
      }
    }
  }

  bool adjacent_only_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> last_child_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Every line merged into one call tree. Sorted layouts merge equal prefixes anywhere; the
// unsorted ones (no_sort, flame_chart) only adjacent ones, which keeps their order, and the
// flame chart takes its lines newest first, so it merges them backwards.
Tree merge_lines(const FlamegraphOptions& options, const std::vector<std::string_view>& lines);

// ---- lay out -------------------------------------------------------------------------------

// A drawn frame: its node and its start, in counts from the left edge.
struct Placed {
  uint32_t node;
  double start;
};

struct Layout {
  // Pre-order, so each frame comes after its parent; frames narrower than the minimum width
  // (and their children) are left out.
  std::vector<Placed> placed;
  uint32_t max_depth = 0;
  double total = 0;
};

Layout lay_out(const FlamegraphOptions& options, const Tree& tree);

// ---- colour --------------------------------------------------------------------------------

// A frame's fill from the palette, stable per name; with colour diffusion, frames with a
// larger `share` of the total get the deep end of the palette.
Rgb frame_color(const FlamegraphOptions& options, std::string_view name, double share);

// ---- write ---------------------------------------------------------------------------------

// The whole document for a laid-out tree, appended to `out`.
void write_document(const FlamegraphOptions& options, const Tree& tree, const Layout& layout, std::string& out);

}  // namespace kestrovin::svg::flamegraph_steps
