/*
 * Checks the persistent vector and hash map against std::vector and std::map models. Copies taken
 * along the way must keep their own contents while both they and the original change afterwards.
 * The contents helper reads a vector by for_each and by index and checks that the two agree.
 * CollidingHash puts many keys on one hash to drive collided entries and deep splits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/persistent_map.h"
#include "util/persistent_vector.h"

using kestrovin::util::PersistentHashMap;
using kestrovin::util::PersistentVector;

namespace {

std::vector<uint64_t> contents(const PersistentVector<uint64_t>& v) {
  std::vector<uint64_t> out;
  // for_each must visit indices 0, 1, 2, … in order; each index is checked against the count
  // gathered so far.
  v.for_each([&](size_t i, uint64_t x) {
    EXPECT_EQ(i, out.size());
    out.push_back(x);
  });
  EXPECT_EQ(out.size(), v.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(v[i], out[i]);
  return out;
}

// Collides every key into one of four hashes, so leaves hold several entries and splits run
// deep before the keys part.
struct CollidingHash {
  // Keys with remainder 0 hash to 0 and remainder 1 to all ones; remainders 2 and 3 give 2<<59 and
  // 3<<59, which differ only in high bits.
  size_t operator()(uint64_t k) const { return k % 4 == 0 ? 0 : (k % 4 == 1 ? ~size_t{0} : k % 4 << 59); }
};

}  // namespace

// Copies taken at many sizes (across leaf and level boundaries) keep their contents while both
// sides are changed afterwards, checked against plain vectors.
TEST(PersistentVector, CopiesAreIndependentOfLaterChanges) {
  PersistentVector<uint64_t> v;
  std::vector<uint64_t> model;
  std::vector<std::pair<PersistentVector<uint64_t>, std::vector<uint64_t>>> snapshots;
  // A fixed seed keeps the random writes the same on every run.
  std::mt19937_64 rng(7);
  for (uint64_t n = 0; n < 3000; ++n) {
    v.push_back(n);
    model.push_back(n);
    if (!model.empty() && rng() % 3 == 0) {
      size_t i = rng() % model.size();
      v.set(i, model[i] = rng());
    }
    // n is the index just pushed, so snapshots hold sizes 1, 32, 33, 1024 and 1025, plus every
    // 97th step.
    if (n == 0 || n == 31 || n == 32 || n == 1023 || n == 1024 || n % 97 == 0) snapshots.emplace_back(v, model);
  }
  // Change the copies too: each must stay independent of the others and of the original.
  for (size_t s = 0; s < snapshots.size(); s += 2) {
    auto& [copy, expected] = snapshots[s];
    copy.set(0, expected[0] = 123456 + s);
    copy.push_back(s);
    expected.push_back(s);
  }
  for (size_t i = 0; i < model.size(); i += 5) v.set(i, model[i] = 0);
  EXPECT_EQ(contents(v), model);
  for (const auto& [copy, expected] : snapshots) EXPECT_EQ(contents(copy), expected);
}

TEST(PersistentVector, EmptyAndCopyOfEmpty) {
  PersistentVector<uint64_t> v;
  auto copy = v;
  v.push_back(5);
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(contents(copy).empty());
  EXPECT_EQ(contents(v), std::vector<uint64_t>{5});
}

TEST(PersistentHashMap, InsertReplaceFindAndIndependentCopies) {
  PersistentHashMap<uint64_t, std::string> m;
  std::map<uint64_t, std::string> model;
  std::vector<std::pair<PersistentHashMap<uint64_t, std::string>, std::map<uint64_t, std::string>>> snapshots;
  std::mt19937_64 rng(11);
  for (int n = 0; n < 5000; ++n) {
    // Keys from 0..3999 over 5000 inserts repeat, so insert must replace and keep size equal to
    // the model's.
    uint64_t key = rng() % 4000;  // some keys are replaced
    std::string value = std::to_string(rng());
    m.insert(key, value);
    model[key] = value;
    if (n % 250 == 0) snapshots.emplace_back(m, model);
  }
  auto check = [](const PersistentHashMap<uint64_t, std::string>& map, const std::map<uint64_t, std::string>& expected) {
    EXPECT_EQ(map.size(), expected.size());
    for (const auto& [k, v] : expected) {
      const std::string* found = map.find(k);
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(*found, v);
    }
    // 999999 is outside the key range, so find must return null.
    EXPECT_EQ(map.find(999'999), nullptr);
    std::map<uint64_t, std::string> walked;
    // emplace reports false for a repeated key, so for_each must visit each key once.
    map.for_each([&](uint64_t k, const std::string& v) { EXPECT_TRUE(walked.emplace(k, v).second); });
    EXPECT_EQ(walked, expected);
  };
  // Key 1 changes in the copies and key 2 in the original; each must see only its own edit.
  for (auto& [copy, expected] : snapshots) {
    copy.insert(1, "changed in the copy");
    expected[1] = "changed in the copy";
  }
  m.insert(2, "changed in the original");
  model[2] = "changed in the original";
  check(m, model);
  for (const auto& [copy, expected] : snapshots) check(copy, expected);
}

TEST(PersistentHashMap, FullHashCollisionsAndDeepSplits) {
  PersistentHashMap<uint64_t, int, CollidingHash> m;
  // 64 keys over four hashes put 16 keys on each hash value.
  for (uint64_t k = 0; k < 64; ++k) m.insert(k, static_cast<int>(k));
  // Taken before the replacements, the copy must keep every original value.
  auto copy = m;
  for (uint64_t k = 0; k < 64; k += 3) m.insert(k, -1);
  EXPECT_EQ(m.size(), 64u);
  for (uint64_t k = 0; k < 64; ++k) {
    ASSERT_NE(m.find(k), nullptr);
    EXPECT_EQ(*m.find(k), k % 3 == 0 ? -1 : static_cast<int>(k));
    EXPECT_EQ(*copy.find(k), static_cast<int>(k));
  }
  EXPECT_EQ(m.find(64), nullptr);
}
