#pragma once
// One HTTP POST over libcurl, as the report-service client needs it: a new handle per request,
// basic authentication, a 10 s connection time-out and a total time-out per request, a body
// streamed from an open file with its length or an empty body with "Content-Length: 0", and
// answers with a 4xx or 5xx status turned into errors that carry the status.
//
// Certificate and host-name checks stay on for https (libcurl's defaults); only http and https
// are spoken and redirects are not followed. The host name is resolved on the calling thread
// before the request, so libcurl starts no resolver thread of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vornet_client/credentials.h"

namespace vornet_client::http {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
// Answers are small JSON values; a longer one is refused rather than collected.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

struct HttpError {
  std::string text;
  std::optional<long> status;  // the HTTP status of a 4xx or 5xx answer
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct Body {
  int fd;  // read from its current offset
  std::uint64_t length;
};

// POSTs to `url`; the answer's body on a status below 400.
HttpResult<std::string> post(const std::string& url, const Credentials& credentials,
                             std::chrono::milliseconds timeout, std::optional<Body> body);

// `url` without any user name or password in it, for messages.
std::string display_url(const std::string& url);

// The same without a URL parser (when libcurl can't be loaded): the text as given, less anything
// before an '@' in its authority, where user names and passwords go.
std::string without_user_info(const std::string& url);

// The libcurl resolve entry ("host:port:address,...") that pins `url`'s host to the addresses
// found now; none for a literal address (nothing to resolve). Errors carry the resolver's text.
std::expected<std::optional<std::string>, std::string> resolve_entry(const std::string& url);

}  // namespace vornet_client::http
