/*
 * Computes the randomised retry delays of ExponentialBackoff and builds the Timing used outside
 * tests: a steady clock, a libsodium random source and a sleep on the calling thread.
 */
#include "vornet_client/backoff.h"

#include <sodium.h>

#include <thread>

#include "vornet_client/timing.h"

namespace vornet_client {

using std::chrono::nanoseconds;

ExponentialBackoff::ExponentialBackoff(Settings settings, Clock clock, Random random)
    : settings_(settings), clock_(std::move(clock)), random_(std::move(random)), start_(clock_()),
      current_(settings.initial_interval) {}

std::optional<nanoseconds> ExponentialBackoff::next_delay() {
  nanoseconds elapsed = clock_() - start_;
  if (elapsed > settings_.max_elapsed_time) return std::nullopt;

  double interval = static_cast<double>(current_.count());
  double low = interval * (1.0 - settings_.randomization_factor);
  double high = interval * (1.0 + settings_.randomization_factor);
  // With a 100 ms interval and factor 0.25, low is 75 ms and high is 125 ms; a random 0.5 gives
  // 100 ms.
  nanoseconds delay(static_cast<nanoseconds::rep>(low + random_() * (high - low)));

  // Compares against max/multiplier before multiplying, so the product never passes the maximum.
  // With 400 ms, 400 >= 500/2, so the next interval is 500 ms.
  if (static_cast<double>(current_.count()) >=
      static_cast<double>(settings_.max_interval.count()) / settings_.multiplier)
    current_ = settings_.max_interval;
  else
    current_ = nanoseconds(static_cast<nanoseconds::rep>(interval * settings_.multiplier));

  if (elapsed + delay > settings_.max_elapsed_time) return std::nullopt;
  return delay;
}

Timing Timing::system() {
  return Timing{
      [] { return std::chrono::steady_clock::now(); },
      [] {
        // A function-local static, so sodium_init runs once, on the first draw.
        [[maybe_unused]] static const int initialized = sodium_init();
        std::uint64_t bits;
        randombytes_buf(&bits, sizeof bits);
        // The top 53 bits scaled by 2^-53 give a double in [0, 1), and every such value is exact.
        return static_cast<double>(bits >> 11) * 0x1.0p-53;
      },
      [](nanoseconds delay) { std::this_thread::sleep_for(delay); },
  };
}

}  // namespace vornet_client
