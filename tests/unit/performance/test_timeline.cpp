#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/panics.h"
#include "performance/items.h"
#include "performance/timeline.h"

using namespace kestrovin;
using namespace kestrovin::performance::timeline;

namespace {

constexpr int64_t UNSTARTED = -1;
constexpr int64_t DEAD = -2;
constexpr int64_t MOVED_OUT = -3;

// An item that remembers the slice it was taken in.
struct Item {
  int64_t slice = MOVED_OUT;
  static Item unstarted() { return {UNSTARTED}; }
  static Item dead() { return {DEAD}; }
  friend bool operator==(const Item&, const Item&) = default;
};

struct Key {
  int id = 0;
  friend bool operator==(const Key&, const Key&) = default;
  template <class H>
  void hash_into(H& h) const { h.write_u64(static_cast<uint64_t>(id)); }
};

using Job = JobSamples<Key, Item, RandomChoice>;

std::vector<int64_t> slices_of(const std::vector<Item>& items) {
  std::vector<int64_t> out;
  for (const Item& i : items) out.push_back(i.slice);
  return out;
}

// Adds slices `first`..`last` (1-based numbers); `present(key, slice)` decides which keys get an
// item, which carries the slice number.
template <class Present>
void add_slices(Job& job, int64_t first, int64_t last, const std::vector<int>& keys, Present present) {
  for (int64_t s = first; s <= last; ++s) {
    std::vector<std::pair<Key, Item>> items;
    for (int k : keys)
      if (present(k, s)) items.emplace_back(Key{k}, Item{s});
    job.add_time_slice(std::move(items));
  }
}

std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "";
}

}  // namespace

// One key in every slice: entries per key stay within the limit and the period doubles exactly
// when the limit is reached.
TEST(JobSamples, PeriodDoublingKeepsEveryKeyWithinTheLimit) {
  struct Case {
    int64_t slices;
    uint32_t period;
    size_t chosen;
    size_t queued;
  };
  const Case cases[] = {
      {1, 1, 1, 0},        {999, 1, 999, 0},    {1000, 2, 500, 0},     {1001, 2, 500, 1},
      {1999, 2, 999, 1},   {2000, 4, 500, 0},   {100'000, 128, 781, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slices);
    Job job(1000);
    add_slices(job, 1, c.slices, {7}, [](int, int64_t) { return true; });
    EXPECT_EQ(job.period(), c.period);
    EXPECT_EQ(job.past_timeslices(), static_cast<uint32_t>(c.slices));
    const auto* samples = job.find(Key{7});
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(samples->chosen_samples.size(), c.chosen);
    EXPECT_EQ(samples->queued_samples.size(), c.queued);
    Timeline<Key, Item> finished = std::move(job).finish();
    ASSERT_EQ(finished.samples.size(), 1u);
    EXPECT_EQ(finished.samples[0].second.size(), c.chosen) << "the incomplete group is dropped";
    EXPECT_EQ(finished.period, c.period);
    EXPECT_EQ(finished.number_of_timeslices(), c.chosen * c.period);
  }
}

// 100,000 slices over keys that come, go and come back: never more than 1,000 entries per key,
// every key holds as many entries as every other, a late key is padded as if it had been there
// unstarted, and the entries of all keys come from the same slices.
TEST(JobSamples, HundredThousandSlicesStayBoundedAndAligned) {
  Job job(1000);
  // Key 1 always; key 2 from slice 1,501 on; key 3 in slices 10..20 and again from 50,000.
  const auto present = [](int k, int64_t s) {
    if (k == 1) return true;
    if (k == 2) return s >= 1501;
    return (s >= 10 && s <= 20) || s >= 50'000;
  };
  for (int64_t s = 1; s <= 100'000; ++s) {
    add_slices(job, s, s, {1, 2, 3}, present);
    if (s == 1501) {
      const auto* late = job.find(Key{2});
      ASSERT_NE(late, nullptr);
      // Counted before the slice: 1,500 slices at period 2 are 750 unstarted entries, then its item.
      EXPECT_EQ(late->chosen_samples.size(), 750u);
      EXPECT_EQ(late->chosen_samples, std::vector<Item>(750, Item::unstarted()));
      EXPECT_EQ(late->queued_samples, std::vector<Item>{Item{1501}});
    }
    if (s % 997 == 0 || s == 100'000) {
      const auto* a = job.find(Key{1});
      for (int k = 2; k <= 3; ++k) {
        const auto* other = job.find(Key{k});
        if (!other) continue;
        ASSERT_EQ(other->chosen_samples.size(), a->chosen_samples.size()) << "slice " << s;
        ASSERT_EQ(other->queued_samples.size(), a->queued_samples.size()) << "slice " << s;
      }
      ASSERT_LE(a->chosen_samples.size(), 1000u);
      ASSERT_LE(a->queued_samples.size(), job.period());
    }
  }

  Timeline<Key, Item> finished = std::move(job).finish();
  ASSERT_EQ(finished.samples.size(), 3u);
  EXPECT_EQ(finished.samples[0].first, Key{1});
  EXPECT_EQ(finished.samples[1].first, Key{3}) << "first-seen order: key 3 appeared in slice 10";
  EXPECT_EQ(finished.samples[2].first, Key{2});
  const auto& a = finished.samples[0].second;
  const auto& third = finished.samples[1].second;
  const auto& late = finished.samples[2].second;
  ASSERT_EQ(third.size(), a.size());
  ASSERT_EQ(late.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t s = a[i].slice;
    ASSERT_GE(s, 1) << "key 1 was sampled in every slice";
    // Entry i of every key stands for slice s: its item, or the fill-in that slice gave it.
    EXPECT_EQ(late[i].slice, s >= 1501 ? s : UNSTARTED) << i;
    const int64_t expected_third = s < 10 ? UNSTARTED : present(3, s) ? s : DEAD;
    EXPECT_EQ(third[i].slice, expected_third) << i;
  }
}

// A known key missing from a slice gets a dead entry for it and carries on when it is back; a
// slice without any items still counts, and still doubles the period.
TEST(JobSamples, DeadEntriesAndEmptySlices) {
  Job job(4);
  add_slices(job, 1, 3, {1, 2}, [](int k, int64_t s) { return k == 1 || s == 2; });
  const auto* two = job.find(Key{2});
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(slices_of(two->chosen_samples), (std::vector<int64_t>{UNSTARTED, 2, DEAD}));

  Job empty(4);
  for (int i = 0; i < 4; ++i) empty.add_time_slice({});
  EXPECT_EQ(empty.past_timeslices(), 4u);
  EXPECT_EQ(empty.period(), 2u);
  EXPECT_EQ(std::move(empty).finish().number_of_timeslices(), 0u);
}

// Keys share one generator state per step: how many keys a job has does not change which
// slices a key keeps, given the same seed.
TEST(JobSamples, EveryKeyDrawsFromTheSameGeneratorState) {
  const auto run = [](std::vector<int> keys) {
    Job job(8, SmallRng::from_seed(42));
    add_slices(job, 1, 100, keys, [](int, int64_t) { return true; });
    return slices_of(std::move(job).finish().samples[0].second);
  };
  const auto alone = run({1});
  const auto with_others = run({1, 2, 3, 4, 5});
  EXPECT_EQ(alone, with_others);
  // With period 16 over 100 slices the choices are not simply the first or last of each group.
  std::set<int64_t> offsets;
  for (size_t i = 0; i < alone.size(); ++i) offsets.insert((alone[i] - 1) % 16);
  EXPECT_GT(offsets.size(), 1u);
}

// A child process's sample could name a thread twice; the key keeps its first item and every key
// stays aligned.
TEST(JobSamples, AKeyGivenTwiceInOneSliceKeepsItsFirstItem) {
  Job job(1000);
  job.add_time_slice({{Key{1}, Item{1}}, {Key{1}, Item{99}}, {Key{2}, Item{1}}});
  job.add_time_slice({{Key{2}, Item{2}}, {Key{1}, Item{2}}, {Key{2}, Item{98}}});
  for (int k : {1, 2}) {
    const auto* samples = job.find(Key{k});
    EXPECT_EQ(slices_of(samples->chosen_samples), (std::vector<int64_t>{1, 2})) << k;
    EXPECT_TRUE(samples->queued_samples.empty());
  }
}

TEST(JobSamples, BrokenInvariantsPanicWithTheCheckThatFailed) {
  using S = Samples<Item, RandomChoice>;
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {"zero period", [] { (void)S::new_(1000, 10, 0); }, "assertion failed: period > 0"},
      {"too many slices", [] { (void)S::new_(1000, 3000, 2); },
       "assertion failed: past_timeslices / period <= allowed_samples"},
      {"queue longer than the period",
       [] {
         S s = S::new_(10, 0, 2);
         for (int i = 0; i < 3; ++i) s.add_sample_for_time_slice(Item{i});
         s.validate(10, 3, 2);
       },
       "assertion failed: queued_samples.len() <= period"},
      {"too many chosen",
       [] {
         S s = S::new_(10, 10, 1);
         s.chosen_samples.push_back(Item{1});
         s.validate(10, 11, 1);
       },
       "assertion failed: chosen_samples.len() <= allowed_samples"},
      {"slices not accounted for", [] { S::new_(10, 4, 2).validate(10, 5, 2); },
       "assertion failed: chosen_samples.len() * period + queued_samples.len() == past_timeslices"},
      {"empty run", [] {
         std::vector<Item> none;
         SmallRng rng = SmallRng::from_seed(1);
         (void)RandomChoice{}.summarize(std::span<Item>(none), rng);
       },
       // The debug deliverable checks the run first.
       "assertion failed: !samples.empty()"},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_message(c.run), c.message) << c.what;
}

TEST(MeanThreadStatusCount, MeansPerStatusAndAlignedLibraryTimelines) {
  using performance::StatusCounts;
  SmallRng rng = SmallRng::from_seed(3);
  const SmallRng before = rng;
  std::vector<StatusCounts> run{{{1.0f, 0.0f, 0.0f, 0.0f}}, {{0.5f, 1.5f, 0.0f, 2.0f}}};
  EXPECT_EQ(performance::MeanThreadStatusCount{}.summarize(std::span<StatusCounts>(run), rng),
            (StatusCounts{{0.75f, 0.75f, 0.0f, 1.0f}}));
  EXPECT_EQ(rng, before) << "the generator is not used";

  // A library seen in slices 1 and 2 only, with period doubling after 4 slices: its dead slices
  // count as zero threads.
  performance::NativeSamples native(4);
  const performance::LibraryKey key{performance::ProcessUid{1}, performance::FunctionId{5}};
  for (int s = 1; s <= 6; ++s) {
    std::vector<std::pair<performance::LibraryKey, StatusCounts>> items;
    if (s <= 2) items.emplace_back(key, StatusCounts{{static_cast<float>(s), 1.0f, 0.0f, 0.0f}});
    native.add_time_slice(std::move(items));
  }
  auto finished = std::move(native).finish();
  ASSERT_EQ(finished.samples.size(), 1u);
  EXPECT_EQ(finished.period, 2u);
  EXPECT_EQ(finished.samples[0].second,
            (std::vector<StatusCounts>{{{1.5f, 1.0f, 0.0f, 0.0f}}, {{0.0f, 0.0f, 0.0f, 0.0f}}, {{0.0f, 0.0f, 0.0f, 0.0f}}}));
}

TEST(SmallRng, BelowIsUniformEnoughAndInRange) {
  SmallRng rng = SmallRng::from_seed(11);
  std::vector<int> counts(3, 0);
  for (int i = 0; i < 30'000; ++i) {
    const uint64_t v = rng.below(3);
    ASSERT_LT(v, 3u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_NEAR(c, 10'000, 500);
  EXPECT_NE(SmallRng::from_entropy(), SmallRng::from_entropy());
}
