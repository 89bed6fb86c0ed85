#pragma once
// Opening a finished report in the user's default browser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovin::job::browser {

// "file://" and the path with every byte but the unreserved characters and "/" percent-encoded
// (upper-case hex), so any file name makes a valid URL; none for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);

// Starts `xdg-open <url>` without waiting for it; every failure is ignored.
//
// The opener is started through a short-lived shell that puts it in the background and exits at
// once: this thread waits only for that shell, which it reaps, and the opener itself is
// inherited by init, which reaps it whenever it ends. So no zombie stays behind, and the only
// child this process ever has lives for a few milliseconds: the program's own child handling
// (os.wait(), a SIGCHLD handler that reaps every child) sees at most that one short-lived child,
// where an opener kept as our own child (xdg-open may run until the browser closes) could turn
// up in its waits at any time. The URL reaches the opener as an argument, never as shell text.
// The shell starts in a new session with default signal handling and /dev/null as its standard
// streams: the browser neither writes into the program's terminal nor gets its Ctrl-C.
void open(const std::string& url) noexcept;

}  // namespace kestrovin::job::browser
