#pragma once
// A persistent hash map: copies share structure, are made in constant time (one reference-count
// increment) and are unaffected by later insertions into either side.
//
// A hash array mapped trie: 32-way branch nodes with a bitmap of occupied slots (only occupied
// slots are stored), leaves holding the entries whose full 64-bit hashes are equal. Nodes are
// immutable once built and shared through shared_ptr; an insertion copies the path from the
// root to its leaf, so:
//   copy     O(1)
//   find     O(log32 n) expected
//   insert   O(log32 n) expected, allocating one node per level of the path
//   for_each O(n)
// Not thread-safe beyond what shared_ptr gives: copies may be read on other threads, but each
// map object has one writer.

#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/hash.h"

namespace kestrovin::util {

template <class K, class V, class Hash = SeededHash<K>>
class PersistentHashMap {
  static constexpr unsigned kBits = 5;
  static constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;

  struct Node {
    bool is_leaf = false;
    // Leaf: the shared hash and its entries.
    uint64_t hash = 0;
    std::vector<std::pair<K, V>> entries;
    // Branch: occupied slots and their nodes, in slot order.
    uint32_t bitmap = 0;
    std::vector<std::shared_ptr<const Node>> kids;
  };
  using NodePtr = std::shared_ptr<const Node>;

 public:
  PersistentHashMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored for key, or null. The pointer stays valid as long as this map (or any copy
  // sharing the entry) lives and the key is not replaced in this map.
  const V* find(const K& key) const {
    const uint64_t h = hash_of(key);
    const Node* node = root_.get();
    unsigned shift = 0;
    while (node != nullptr) {
      if (node->is_leaf) {
        if (node->hash != h) return nullptr;
        for (const auto& [k, v] : node->entries) {
          if (k == key) return &v;
        }
        return nullptr;
      }
      const uint32_t bit = uint32_t{1} << ((h >> shift) & kMask);
      if ((node->bitmap & bit) == 0) return nullptr;
      node = node->kids[std::popcount(node->bitmap & (bit - 1))].get();
      shift += kBits;
    }
    return nullptr;
  }

  // Stores value for key, replacing an earlier value.
  void insert(K key, V value) {
    bool added = false;
    root_ = insert_into(root_, hash_of(key), 0, std::move(key), std::move(value), added);
    if (added) ++size_;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) walk(*root_, f);
  }

 private:
  static uint64_t hash_of(const K& key) { return static_cast<uint64_t>(Hash{}(key)); }

  static NodePtr leaf(uint64_t h, std::vector<std::pair<K, V>> entries) {
    auto n = std::make_shared<Node>();
    n->is_leaf = true;
    n->hash = h;
    n->entries = std::move(entries);
    return n;
  }

  static NodePtr insert_into(const NodePtr& node, uint64_t h, unsigned shift, K&& key, V&& value, bool& added) {
    if (!node) {
      added = true;
      std::vector<std::pair<K, V>> entries;
      entries.emplace_back(std::move(key), std::move(value));
      return leaf(h, std::move(entries));
    }
    if (node->is_leaf) {
      if (node->hash == h) {
        auto entries = node->entries;
        for (auto& e : entries) {
          if (e.first == key) {
            e.second = std::move(value);
            return leaf(h, std::move(entries));
          }
        }
        added = true;
        entries.emplace_back(std::move(key), std::move(value));
        return leaf(h, std::move(entries));
      }
      // Different hashes: push the leaf one level down and insert beside it. The hashes differ
      // in some bit, so this ends before the 64 bits run out.
      auto branch = std::make_shared<Node>();
      branch->bitmap = uint32_t{1} << ((node->hash >> shift) & kMask);
      branch->kids.push_back(node);
      return insert_into(branch, h, shift, std::move(key), std::move(value), added);
    }
    const uint32_t bit = uint32_t{1} << ((h >> shift) & kMask);
    const size_t pos = static_cast<size_t>(std::popcount(node->bitmap & (bit - 1)));
    auto copy = std::make_shared<Node>(*node);
    if (node->bitmap & bit) {
      copy->kids[pos] = insert_into(node->kids[pos], h, shift + kBits, std::move(key), std::move(value), added);
    } else {
      added = true;
      std::vector<std::pair<K, V>> entries;
      entries.emplace_back(std::move(key), std::move(value));
      copy->kids.insert(copy->kids.begin() + static_cast<std::ptrdiff_t>(pos), leaf(h, std::move(entries)));
      copy->bitmap |= bit;
    }
    return copy;
  }

  template <class F>
  static void walk(const Node& node, F& f) {
    if (node.is_leaf) {
      for (const auto& [k, v] : node.entries) f(k, v);
      return;
    }
    for (const auto& kid : node.kids) walk(*kid, f);
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace kestrovin::util
