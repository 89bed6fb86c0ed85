#pragma once
// A persistent vector: copies share structure, are made in constant time (one reference-count
// increment) and are unaffected by later changes of either side.
//
// A 32-way trie of fixed-size leaves held by shared_ptr. A write copies the nodes on its path
// that are shared with another vector (at most one node per level, 32 slots each) and updates
// unshared nodes in place, so:
//   copy                 O(1)
//   get                  O(log32 n)
//   set / push_back      O(log32 n), plus one 32-slot node copy per level while shared
//   for_each             O(n)
// Not thread-safe: one owner thread (the reference counts are atomic, the in-place writes not).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestrovin::util {

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr size_t kWidth = size_t{1} << kBits;
  static constexpr size_t kMask = kWidth - 1;

  struct Node {
    virtual ~Node() = default;
    virtual std::shared_ptr<Node> clone() const = 0;
  };
  struct Branch final : Node {
    std::array<std::shared_ptr<Node>, kWidth> kids{};
    std::shared_ptr<Node> clone() const override { return std::make_shared<Branch>(*this); }
  };
  struct Leaf final : Node {
    std::array<T, kWidth> values{};
    std::shared_ptr<Node> clone() const override { return std::make_shared<Leaf>(*this); }
  };

 public:
  PersistentVector() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Precondition: index < size().
  const T& get(size_t index) const {
    const Node* node = root_.get();
    for (unsigned shift = shift_; shift > 0; shift -= kBits) {
      node = static_cast<const Branch*>(node)->kids[(index >> shift) & kMask].get();
    }
    return static_cast<const Leaf*>(node)->values[index & kMask];
  }
  const T& operator[](size_t index) const { return get(index); }

  // Precondition: index < size().
  void set(size_t index, T value) { writable(index) = std::move(value); }

  void push_back(T value) {
    if (!root_) {
      root_ = std::make_shared<Leaf>();
      shift_ = 0;
    } else if (size_ == capacity()) {
      auto grown = std::make_shared<Branch>();
      grown->kids[0] = std::move(root_);
      root_ = std::move(grown);
      shift_ += kBits;
    }
    ++size_;
    writable(size_ - 1) = std::move(value);
  }

  // Calls f(index, value) for every element in index order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) walk(root_.get(), shift_, 0, f);
  }

 private:
  size_t capacity() const { return kWidth << shift_; }

  static void make_unique(std::shared_ptr<Node>& slot) {
    if (slot.use_count() > 1) slot = slot->clone();
  }

  T& writable(size_t index) {
    make_unique(root_);
    Node* node = root_.get();
    for (unsigned shift = shift_; shift > 0; shift -= kBits) {
      auto& slot = static_cast<Branch*>(node)->kids[(index >> shift) & kMask];
      if (!slot) {
        if (shift == kBits) {
          slot = std::make_shared<Leaf>();
        } else {
          slot = std::make_shared<Branch>();
        }
      } else {
        make_unique(slot);
      }
      node = slot.get();
    }
    return static_cast<Leaf*>(node)->values[index & kMask];
  }

  template <class F>
  size_t walk(const Node* node, unsigned shift, size_t first, F& f) const {
    if (shift == 0) {
      const auto* leaf = static_cast<const Leaf*>(node);
      for (size_t i = 0; i < kWidth && first + i < size_; ++i) f(first + i, leaf->values[i]);
      return first + kWidth;
    }
    const auto* branch = static_cast<const Branch*>(node);
    for (size_t i = 0; i < kWidth; ++i) {
      if (!branch->kids[i] || first >= size_) break;
      walk(branch->kids[i].get(), shift - kBits, first + (i << shift), f);
    }
    return first + (kWidth << shift);
  }

  std::shared_ptr<Node> root_;
  unsigned shift_ = 0;
  size_t size_ = 0;
};

}  // namespace kestrovin::util
