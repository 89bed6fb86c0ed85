#pragma once
// Opening a finished report in the user's default browser.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovin::job::browser {

// "file://" and the path with every byte but the unreserved characters and "/" percent-encoded
// (upper-case hex), so any file name makes a valid URL; none for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);

// How long `open` waits for the opener to end: a failing one (no display, no browser) ends at
// once, while one that works may run as long as the browser it started.
inline constexpr std::chrono::milliseconds OPENER_WAIT{1000};

// Starts `xdg-open <url>` and waits at most `wait` for it to end. Returns why the page could not
// be opened (the opener could not be started, was not found, or ended with a non-zero status
// within the wait), or none when it ended well or still runs.
//
// The opener is started through a short-lived shell that puts it in the background and exits at
// once: this thread waits only for that shell, which it reaps, and the opener itself is
// inherited by init, which reaps it whenever it ends. So no zombie stays behind, and the only
// child this process ever has lives for a few milliseconds: the program's own child handling
// (os.wait(), a SIGCHLD handler that reaps every child) sees at most that one short-lived child,
// where an opener kept as our own child (xdg-open may run until the browser closes) could turn
// up in its waits at any time. The opener's exit status comes back through a pipe that only the
// background shell holds, never the opener or the browser, so reading it waits for nothing
// else. The URL reaches the opener as an argument, never as shell text. The shell starts in a
// new session with default signal handling and /dev/null as its standard streams: the browser
// neither writes into the program's terminal nor gets its Ctrl-C.
std::optional<std::string> open(const std::string& url, std::chrono::milliseconds wait = OPENER_WAIT) noexcept;

}  // namespace kestrovin::job::browser
