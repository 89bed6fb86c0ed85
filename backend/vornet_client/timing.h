#pragma once
// The clock, random source and sleep of the report-service client, injectable so that tests
// control retry timing instead of waiting for it.

#include <chrono>
#include <functional>

namespace vornet_client {

struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Uniform in [0, 1).
  std::function<double()> random;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // The steady clock, the operating system's random source and a real sleep.
  static Timing system();
};

}  // namespace vornet_client
