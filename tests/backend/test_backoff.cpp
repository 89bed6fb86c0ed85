// The registration back-off policy under a clock and random source of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "vornet_client/backoff.h"

using namespace std::chrono;
using vornet_client::ExponentialBackoff;

namespace {

struct Fixed {
  steady_clock::time_point now{hours(5)};
  double random = 0.0;
  ExponentialBackoff policy() {
    return ExponentialBackoff(ExponentialBackoff::REGISTRATION, [this] { return now; }, [this] { return random; });
  }
};

// Converts to fractional milliseconds so EXPECT_NEAR can compare delays such as 37.5 ms.
double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

}  // namespace

TEST(Backoff, DelaysSpanTheIntervalPlusOrMinusAQuarterAndTheIntervalDoublesUpTo500Ms) {
  // Interval in force for the n-th delay: 50, 100, 200, 400, then 500 for good.
  const double intervals[] = {50, 100, 200, 400, 500, 500, 500};
  // The expected delay is interval * (0.75 + 0.5 * r): r = 0 gives 37.5 ms for the first 50 ms
  // interval, r = 0.5 gives exactly 50, and r near 1 gives just under 62.5.
  for (double r : {0.0, 0.5, 0.999999}) {
    Fixed f;
    f.random = r;
    auto policy = f.policy();
    for (double interval : intervals) {
      auto delay = policy.next_delay();
      ASSERT_TRUE(delay);
      EXPECT_NEAR(ms(*delay), interval * 0.75 + r * interval * 0.5, 1e-3) << "random " << r;
    }
  }
  Fixed f;
  auto policy = f.policy();
  std::vector<double> seen;
  for (int i = 0; i < 6; ++i) {
    // Reading the interval before each next_delay records the interval that delay is drawn from.
    seen.push_back(ms(policy.current_interval()));
    (void)policy.next_delay();
  }
  EXPECT_EQ(seen, (std::vector<double>{50, 100, 200, 400, 500, 500}));
}

TEST(Backoff, EndsOnceFifteenMinutesHavePassedOrWouldPassDuringTheDelay) {
  struct Case {
    milliseconds elapsed;
    double random;
    bool delay;
  } cases[] = {
      {milliseconds(0), 0.0, true},
      {milliseconds(900'000 - 38), 0.0, true},    // 37.5 ms still fits
      {milliseconds(900'000 - 37), 0.0, false},   // ... and no longer
      {milliseconds(900'000 - 62), 0.999, false}, // 62.5 ms would overrun
      {milliseconds(900'000), 0.0, false},
      {milliseconds(900'001), 0.0, false},
  };
  // The clock is advanced only after the policy is built, so elapsed is measured from its
  // creation; with r = 0 the first delay is 37.5 ms, so 899,962 ms plus 37.5 stays under 900,000
  // while 899,963 ms does not.
  for (const auto& c : cases) {
    Fixed f;
    f.random = c.random;
    auto policy = f.policy();
    f.now += c.elapsed;
    EXPECT_EQ(policy.next_delay().has_value(), c.delay) << c.elapsed.count() << " ms, random " << c.random;
  }
}

TEST(Backoff, TheElapsedTimeCountsFromTheCreationOfThePolicy) {
  Fixed f;
  f.now += hours(3);  // long before the policy exists: irrelevant
  auto policy = f.policy();
  // Fourteen minutes plus the 37.5 ms first delay still falls inside fifteen minutes.
  f.now += minutes(14);
  EXPECT_TRUE(policy.next_delay());
  // At exactly fifteen minutes no delay is offered, matching the 900,000 ms case above.
  f.now += minutes(1);
  EXPECT_FALSE(policy.next_delay());
}
