#pragma once
// Logging facade: one named logger per target ("kestrovin::memory::api"). Nothing is printed
// until start-up installs the process-wide logger (microsecond time stamps, level warning by
// default, overridden by KESTROVIN_LOG, e.g. "info" or "warn,kestrovin::job=debug").
// Callers that may run on a tracking thread hold a no-tracking guard: logging allocates.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrovin::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Installs the logger. Returns false, changing nothing, when it was installed before in this
// process (start-up treats that as a fault).
[[nodiscard]] bool install_logger();
bool is_installed();
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kestrovin::log
