#pragma once
// Bounded, aligned timelines: for every key seen during a job, a sequence of at most
// `allowed_samples` entries over the job's time slices.
//
// Slices are grouped `period` at a time; each complete group is reduced to one chosen entry by
// the summarizer, and whenever a key would exceed `allowed_samples` chosen entries the period
// doubles and neighbouring chosen entries are merged pairwise. Every key holds the same number
// of chosen and queued entries, so entry i of every key stands for the same interval: a key seen
// late is padded at the front with `unstarted()` entries, a known key missing from a slice gets
// `dead()` for it. With 1,000 allowed samples a key holds 500 to 999 entries once the first
// doubling has happened.
//
// All keys are summarized from one and the same generator state per step, so a random choice
// picks the same position for every key: chosen entries of all keys come from the same slice.
//
// Not synchronised: the owner keeps each JobSamples behind its own lock.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/panics.h"
#include "util/hash.h"

namespace kestrovin::performance::timeline {

// A small, fast generator (xoshiro256++) that is copied with its state.
class SmallRng {
 public:
  // Seeded from the operating system's entropy source.
  static SmallRng from_entropy();
  // A fixed seed, for tests.
  static SmallRng from_seed(uint64_t seed);

  uint64_t next_u64() {
    const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n); n must not be 0.
  uint64_t below(uint64_t n) {
    // Multiply-and-reject: unbiased, and a division only on the rare rejection path.
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  friend bool operator==(const SmallRng&, const SmallRng&) = default;

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4] = {};
};

// The item type's fill-ins: `T::unstarted()` before a key's first sample, `T::dead()` for a slice
// in which a known key has no item.
template <class T>
concept LifecycleDefault = requires {
  { T::unstarted() } -> std::same_as<T>;
  { T::dead() } -> std::same_as<T>;
};

// Reduces a non-empty run of items, oldest first, to the one item that stands for it. It may
// move items out of the run; the caller clears or overwrites the run afterwards.
template <class S, class T>
concept Summarizer = std::default_initializable<S> && requires(S& s, std::span<T> run, SmallRng& rng) {
  { s.summarize(run, rng) } -> std::same_as<T>;
};

// Picks one item of the run uniformly at random, leaving the item type's default in its place.
struct RandomChoice {
  template <class T>
  T summarize(std::span<T> samples, SmallRng& rng) {
    KESTROVIN_DEBUG_ASSERT(!samples.empty());
    if (samples.empty()) panic("This should never fail because period is never zero");
    return std::exchange(samples[rng.below(samples.size())], T{});
  }
};

namespace detail {
// Unsigned 32-bit arithmetic on the job's counters: an overflow is an invariant failure in the
// debug deliverable (years of sampling in one job) and wraps in the release one.
inline uint32_t checked_add(uint32_t a, uint32_t b, const char* what) {
  uint32_t out;
  if (__builtin_add_overflow(a, b, &out)) {
#ifdef KESTROVIN_DEBUG
    panic(std::string("attempt to add with overflow: ") + what);
#else
    (void)what;
#endif
  }
  return out;
}
inline uint32_t checked_mul(uint32_t a, uint32_t b, const char* what) {
  uint32_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
#ifdef KESTROVIN_DEBUG
    panic(std::string("attempt to multiply with overflow: ") + what);
#else
    (void)what;
#endif
  }
  return out;
}
}  // namespace detail

// The state of one key.
template <LifecycleDefault T, Summarizer<T> S>
class Samples {
 public:
  // The state of a key first seen after `past_timeslices` slices: padded with unstarted items
  // exactly as if it had been present, unstarted, since the job began.
  static Samples new_(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) {
#ifdef KESTROVIN_DEBUG
    KESTROVIN_ASSERT(period > 0);
    KESTROVIN_ASSERT(past_timeslices / period <= allowed_samples);
#endif
    Samples out;
    if (period == 0) panic("assertion failed: period > 0");
    out.queued_samples.reserve(period);
    for (uint32_t i = 0; i < past_timeslices % period; ++i) out.queued_samples.push_back(T::unstarted());
    const uint32_t chosen = past_timeslices / period;
    out.chosen_samples.reserve(std::max<uint32_t>(chosen, 1));
    for (uint32_t i = 0; i < chosen; ++i) out.chosen_samples.push_back(T::unstarted());
#ifdef KESTROVIN_DEBUG
    out.validate(allowed_samples, past_timeslices, period);
#else
    (void)allowed_samples;
#endif
    return out;
  }

  // Returns the number of queued items after adding this one.
  size_t add_sample_for_time_slice(T item) {
    queued_samples.push_back(std::move(item));
    return queued_samples.size();
  }

  void choose_from_queued(SmallRng& rng) {
    chosen_samples.push_back(summarizer.summarize(std::span<T>(queued_samples), rng));
    queued_samples.clear();
  }

  // Merges the chosen entries pairwise; an odd last entry is dropped. The queue is not touched.
  void double_period(SmallRng& rng) {
    const size_t n = chosen_samples.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      T merged = summarizer.summarize(std::span<T>(chosen_samples).subspan(2 * i, 2), rng);
      chosen_samples[i] = std::move(merged);
    }
    chosen_samples.erase(chosen_samples.begin() + static_cast<std::ptrdiff_t>(n), chosen_samples.end());
  }

  void validate(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) const {
    if (!(queued_samples.size() <= period)) panic("assertion failed: queued_samples.len() <= period");
    if (!(chosen_samples.size() <= allowed_samples))
      panic("assertion failed: chosen_samples.len() <= allowed_samples");
    const uint32_t covered = static_cast<uint32_t>(chosen_samples.size()) * period +
                             static_cast<uint32_t>(queued_samples.size());
    if (!(covered == past_timeslices))
      panic("assertion failed: chosen_samples.len() * period + queued_samples.len() == past_timeslices");
  }

  std::vector<T> queued_samples;
  std::vector<T> chosen_samples;
  S summarizer{};
};

// A finished job's timelines: every key's chosen entries, oldest first, in first-seen key order,
// and the number of slices each entry stands for.
template <class K, class T>
struct Timeline {
  std::vector<std::pair<K, std::vector<T>>> samples;
  uint32_t period = 1;

  // The number of time slices covered: the first key's entry count times the period
  // (saturating); 0 without keys. Every key has the same count.
  uint64_t number_of_timeslices() const {
    if (samples.empty()) return 0;
    const uint64_t entries = samples.front().second.size();
    uint64_t out;
    if (__builtin_mul_overflow(entries, static_cast<uint64_t>(period), &out)) return UINT64_MAX;
    return out;
  }
};

// The timelines of one job. `K` needs equality and `hash_into`.
template <class K, LifecycleDefault T, Summarizer<T> S>
class JobSamples {
 public:
  explicit JobSamples(uint32_t allowed_samples) : JobSamples(allowed_samples, SmallRng::from_entropy()) {}
  JobSamples(uint32_t allowed_samples, SmallRng rng) : rng_(rng), allowed_samples_(allowed_samples) {}
  static JobSamples new_(uint32_t allowed_samples) { return JobSamples(allowed_samples); }

  // One time slice: at most one item per key is expected. A key given again in the same slice
  // keeps its first item (the later ones would break the alignment of all keys).
  void add_time_slice(std::vector<std::pair<K, T>> items) {
    ++slice_serial_;
    size_t last_queue_length = 0;
    for (auto& [key, item] : items) {
      auto [found, inserted] = index_.try_emplace(key, entries_.size());
      if (inserted) {
        entries_.push_back(Entry{key, Samples<T, S>::new_(allowed_samples_, past_timeslices_, period_), 0});
      }
      Entry& entry = entries_[found->second];
      if (entry.last_slice == slice_serial_) continue;
      entry.last_slice = slice_serial_;
      last_queue_length = entry.samples.add_sample_for_time_slice(std::move(item));
    }
    for (Entry& entry : entries_) {
      if (entry.last_slice == slice_serial_) continue;
      entry.last_slice = slice_serial_;
      last_queue_length = entry.samples.add_sample_for_time_slice(T::dead());
    }

    if (last_queue_length == period_) {
      SmallRng after = rng_;
      for (Entry& entry : entries_) {
        SmallRng copy = rng_;
        entry.samples.choose_from_queued(copy);
        after = copy;
      }
      rng_ = after;
    }

    past_timeslices_ = detail::checked_add(past_timeslices_, 1, "past_timeslices");
    if (past_timeslices_ == detail::checked_mul(period_, allowed_samples_, "period * allowed_samples")) {
      period_ = detail::checked_mul(period_, 2, "period");
      SmallRng after = rng_;
      for (Entry& entry : entries_) {
        SmallRng copy = rng_;
        entry.samples.double_period(copy);
        after = copy;
      }
      rng_ = after;
    }
#ifdef KESTROVIN_DEBUG
    validate();
#endif
  }

  void validate() const {
    for (const Entry& entry : entries_) entry.samples.validate(allowed_samples_, past_timeslices_, period_);
  }

  // Consumes the state: every key's chosen entries; the incomplete last group is dropped.
  Timeline<K, T> finish() && {
#ifdef KESTROVIN_DEBUG
    validate();
#endif
    Timeline<K, T> out;
    out.period = period_;
    out.samples.reserve(entries_.size());
    for (Entry& entry : entries_) out.samples.emplace_back(std::move(entry.key), std::move(entry.samples.chosen_samples));
    entries_.clear();
    index_.clear();
    return out;
  }

  uint32_t period() const { return period_; }
  uint32_t allowed_samples() const { return allowed_samples_; }
  uint32_t past_timeslices() const { return past_timeslices_; }
  size_t key_count() const { return entries_.size(); }
  // The state of `key`, or null when it was never seen.
  const Samples<T, S>* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].samples;
  }

 private:
  struct Entry {
    K key;
    Samples<T, S> samples;
    uint64_t last_slice;  // the serial of the last slice that gave this key an item
  };

  SmallRng rng_;
  std::vector<Entry> entries_;  // first-insertion order; keys are never removed
  util::HashMap<K, size_t> index_;
  uint32_t period_ = 1;
  uint32_t allowed_samples_;
  uint32_t past_timeslices_ = 0;
  uint64_t slice_serial_ = 0;
};

}  // namespace kestrovin::performance::timeline
