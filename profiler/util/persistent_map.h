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

  // Three kinds of node, each one allocation: a leaf holds one entry; keys whose full hashes
  // are equal (rare) share a collision node; a branch holds its occupied slots.
  enum class Kind : uint8_t { Leaf, Collision, Branch };
  struct Node {
    Kind kind;
  };
  struct Leaf : Node {
    uint64_t hash;
    std::pair<K, V> entry;
    Leaf(uint64_t h, std::pair<K, V> e) : Node{Kind::Leaf}, hash(h), entry(std::move(e)) {}
  };
  struct Collision : Node {
    uint64_t hash;
    std::vector<std::pair<K, V>> entries;  // two or more
    Collision(uint64_t h, std::vector<std::pair<K, V>> e) : Node{Kind::Collision}, hash(h), entries(std::move(e)) {}
  };
  struct Branch : Node {
    uint32_t bitmap = 0;                            // occupied slots
    std::vector<std::shared_ptr<const Node>> kids;  // their nodes, in slot order
    Branch() : Node{Kind::Branch} {}
  };
  using NodePtr = std::shared_ptr<const Node>;
  template <class N>
  static const N& as(const Node& node) {
    return static_cast<const N&>(node);
  }
  static uint64_t hash_of_entries(const Node& node) {
    return node.kind == Kind::Leaf ? as<Leaf>(node).hash : as<Collision>(node).hash;
  }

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
      switch (node->kind) {
        case Kind::Leaf: {
          const Leaf& leaf = as<Leaf>(*node);
          return leaf.hash == h && leaf.entry.first == key ? &leaf.entry.second : nullptr;
        }
        case Kind::Collision: {
          const Collision& collision = as<Collision>(*node);
          if (collision.hash != h) return nullptr;
          for (const auto& [k, v] : collision.entries) {
            if (k == key) return &v;
          }
          return nullptr;
        }
        case Kind::Branch: {
          const Branch& branch = as<Branch>(*node);
          const uint32_t bit = uint32_t{1} << ((h >> shift) & kMask);
          if ((branch.bitmap & bit) == 0) return nullptr;
          node = branch.kids[std::popcount(branch.bitmap & (bit - 1))].get();
          shift += kBits;
          break;
        }
      }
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

  static NodePtr insert_into(const NodePtr& node, uint64_t h, unsigned shift, K&& key, V&& value, bool& added) {
    if (!node) {
      added = true;
      return std::make_shared<const Leaf>(h, std::pair<K, V>(std::move(key), std::move(value)));
    }
    if (node->kind != Kind::Branch) {
      if (hash_of_entries(*node) == h) return insert_same_hash(*node, h, std::move(key), std::move(value), added);
      // Different hashes: push the node one level down and insert beside it. The hashes differ
      // in some bit, so this ends before the 64 bits run out.
      auto branch = std::make_shared<Branch>();
      branch->bitmap = uint32_t{1} << ((hash_of_entries(*node) >> shift) & kMask);
      branch->kids.push_back(node);
      return insert_into(branch, h, shift, std::move(key), std::move(value), added);
    }
    const Branch& branch = as<Branch>(*node);
    const uint32_t bit = uint32_t{1} << ((h >> shift) & kMask);
    const size_t pos = static_cast<size_t>(std::popcount(branch.bitmap & (bit - 1)));
    auto copy = std::make_shared<Branch>(branch);
    if (branch.bitmap & bit) {
      copy->kids[pos] = insert_into(branch.kids[pos], h, shift + kBits, std::move(key), std::move(value), added);
    } else {
      added = true;
      copy->kids.insert(copy->kids.begin() + static_cast<std::ptrdiff_t>(pos),
                        std::make_shared<const Leaf>(h, std::pair<K, V>(std::move(key), std::move(value))));
      copy->bitmap |= bit;
    }
    return copy;
  }

  // `node` is a leaf or a collision node for hash `h`.
  static NodePtr insert_same_hash(const Node& node, uint64_t h, K&& key, V&& value, bool& added) {
    std::vector<std::pair<K, V>> entries;
    if (node.kind == Kind::Leaf) {
      const Leaf& leaf = as<Leaf>(node);
      if (leaf.entry.first == key)
        return std::make_shared<const Leaf>(h, std::pair<K, V>(std::move(key), std::move(value)));
      entries.push_back(leaf.entry);
    } else {
      entries = as<Collision>(node).entries;
    }
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = std::move(value);
        return std::make_shared<const Collision>(h, std::move(entries));
      }
    }
    added = true;
    entries.emplace_back(std::move(key), std::move(value));
    return std::make_shared<const Collision>(h, std::move(entries));
  }

  template <class F>
  static void walk(const Node& node, F& f) {
    switch (node.kind) {
      case Kind::Leaf:
        f(as<Leaf>(node).entry.first, as<Leaf>(node).entry.second);
        return;
      case Kind::Collision:
        for (const auto& [k, v] : as<Collision>(node).entries) f(k, v);
        return;
      case Kind::Branch:
        for (const auto& kid : as<Branch>(node).kids) walk(*kid, f);
        return;
    }
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace kestrovin::util
