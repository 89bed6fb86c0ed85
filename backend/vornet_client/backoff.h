#pragma once
// Exponential back-off: each delay is drawn uniformly from the current interval ± the
// randomisation factor; the interval grows by the multiplier up to the maximum interval; no
// delay is given once the time since the policy's creation exceeds the maximum elapsed time, or
// would exceed it after the delay.
//
// With the registration settings the intervals are 50, 100, 200, 400 ms and then 500 ms for
// good, so the delays fall in 37.5-62.5, 75-125, 150-250, 300-500 ms and then 375-625 ms, for
// 15 minutes.

#include <chrono>
#include <functional>
#include <optional>

namespace vornet_client {

class ExponentialBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Random = std::function<double()>;  // uniform in [0, 1)

  struct Settings {
    std::chrono::nanoseconds initial_interval;
    double randomization_factor;
    double multiplier;
    std::chrono::nanoseconds max_interval;
    std::chrono::nanoseconds max_elapsed_time;
  };
  // The policy of job registration.
  static constexpr Settings REGISTRATION{std::chrono::milliseconds(50), 0.25, 2.0, std::chrono::milliseconds(500),
                                         std::chrono::minutes(15)};

  // The elapsed time counts from this moment.
  ExponentialBackoff(Settings settings, Clock clock, Random random);

  // The next delay, or none when the retries are over.
  std::optional<std::chrono::nanoseconds> next_delay();

  std::chrono::nanoseconds current_interval() const { return current_; }

 private:
  Settings settings_;
  Clock clock_;
  Random random_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds current_;
};

}  // namespace vornet_client
