/*
 * Implements the logging facade on spdlog. install_logger runs once per process: it sets a UTC
 * microsecond pattern and a warning default, then the levels from KESTROVIN_LOG. Until then,
 * enabled and write do nothing. Each target gets a named logger, created on first use, and all of
 * them share one sink that writes through startup_stderr.
 */
#include "util/log.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/startup_stderr.h"

namespace kestrovin::log {

namespace {

// The first install_logger flips this with exchange; any later call sees true and returns false
// without touching spdlog.
std::atomic<bool> INSTALLED{false};
// Makes the lookup and registration in logger_for one step, so two threads cannot both create a
// logger for the same new target.
std::mutex LOGGERS_MUTEX;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only for a value outside the enumeration.
  return spdlog::level::err;
}

// The run's standard error, while the program's descriptor 2 is still it (see startup_stderr.h).
class StartupStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    (void)startup_stderr::write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::lock_guard lock(LOGGERS_MUTEX);
  std::string name(target);
  // A target seen before reuses its registered logger.
  if (auto existing = spdlog::get(name)) return existing;
  static auto sink = std::make_shared<StartupStderrSink>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  spdlog::initialize_logger(logger);  // applies the configured levels and pattern
  return logger;
}

}  // namespace

bool install_logger() {
  if (INSTALLED.exchange(true)) return false;
  // Microsecond time stamps; warning unless KESTROVIN_LOG says otherwise.
  spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::warn);
  // An unset or empty variable keeps the warning default.
  if (const char* levels = std::getenv("KESTROVIN_LOG"); levels != nullptr && *levels != '\0') {
    spdlog::cfg::helpers::load_levels(levels);
  }
  return true;
}

bool is_installed() { return INSTALLED.load(std::memory_order_acquire); }

bool enabled(std::string_view target, Level level) {
  if (!is_installed()) return false;
  return logger_for(target)->should_log(to_spdlog(level));
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!is_installed()) return;
  auto logger = logger_for(target);
  logger->log(to_spdlog(level), message);
  logger->flush();
}

}  // namespace kestrovin::log
