/*
 * Sends one POST through the dynamically loaded libcurl and holds the Credentials destructor,
 * which zeroes the key bytes. post first builds a credential-free display URL for its messages. It
 * then resolves the host on this thread with resolve_entry and pins the result with
 * CURLOPT_RESOLVE. It sets headers, authentication, time-outs and the body source, and gathers the
 * answer through collect up to MAX_ANSWER_BYTES. RAII deleters tie each libcurl handle and list to
 * the function table it came from. Transport failures keep libcurl's error text; 4xx and 5xx
 * statuses become an HttpError that carries the status.
 */
#include "vornet_client/http.h"

#include "vornet_client/curl_library.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <algorithm>

namespace vornet_client {

// Zeroes the characters up to size() before the strings release their storage.
Credentials::~Credentials() {
  sodium_memzero(access_key_.data(), access_key_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

namespace http {

namespace {

// The cleanup functions are reachable only through the loaded table, so each deleter carries it.
struct CurlUrlDeleter {
  const CurlLibrary* c;
  void operator()(CURLU* u) const { c->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  const CurlLibrary* c;
  void operator()(CURL* h) const { c->easy_cleanup(h); }
};
struct SlistDeleter {
  const CurlLibrary* c;
  void operator()(curl_slist* l) const { c->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl allocates the text, and it must go back through curl_free, so it is copied first. An
// absent part and an error both give none.
std::optional<std::string> url_part(const CurlLibrary& c, CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (c.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  c.free(text);
  return out;
}


// Only the statuses listed here get a phrase; any other is shown by its number alone.
const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

struct Answer {
  std::string body;
  bool too_long = false;
};

// libcurl's write callback, with size*count bytes per chunk. With 10 bytes left under the limit, a
// 20-byte chunk sets too_long and returns 0, and libcurl stops with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  size_t n = size * count;
  if (answer->body.size() + n > MAX_ANSWER_BYTES) {
    answer->too_long = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  answer->body.append(data, n);
  return n;
}

// libcurl's read callback. read returning 0 at end of file ends the body, a read interrupted by a
// signal is retried, and any other error aborts the transfer.
size_t stream_file(char* buffer, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

}  // namespace

std::string without_user_info(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// Falls back to plain text trimming when libcurl can't load. It shows "<invalid URL>" when libcurl
// can't parse the URL, and otherwise clears the user, password and login options before rebuilding
// the text.
std::string display_url(const std::string& url) {
  auto library = curl_library();
  if (!library) return without_user_info(url);
  const CurlLibrary& c = **library;
  UrlHandle u(c.url(), CurlUrlDeleter{&c});
  if (!u || c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "<invalid URL>";
  c.url_set(u.get(), CURLUPART_USER, nullptr, 0);
  c.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  c.url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  return url_part(c, u.get(), CURLUPART_URL).value_or("<invalid URL>");
}

std::expected<std::optional<std::string>, std::string> resolve_entry(const std::string& url) {
  auto library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary& c = **library;
  UrlHandle u(c.url(), CurlUrlDeleter{&c});
  if (!u || c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::optional<std::string>{};  // libcurl reports the malformed URL itself
  auto host = url_part(c, u.get(), CURLUPART_HOST);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none.
  auto port = url_part(c, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port || host->empty()) return std::optional<std::string>{};
  if (host->front() == '[') return std::optional<std::string>{};  // an IPv6 literal
  in_addr v4;
  if (inet_pton(AF_INET, host->c_str(), &v4) == 1) return std::optional<std::string>{};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host->c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected("could not resolve host " + *host + ": " + gai_strerror(rc));
  std::string addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    std::string one = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    // Text already present in the list is not added again.
    if (addresses.find(one) != std::string::npos) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += one;
  }
  freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected("could not resolve host " + *host + ": no address");
  return std::optional<std::string>(*host + ":" + *port + ":" + addresses);
}

HttpResult<std::string> post(const std::string& url, const Credentials& credentials,
                             std::chrono::milliseconds timeout, std::optional<Body> body) {
  // Built before anything can fail, so every message, including a load failure, shows the URL
  // without user info.
  const std::string shown = display_url(url);
  auto failed = [&](const std::string& why) {
    return std::unexpected(HttpError{"error sending request for url (" + shown + "): " + why, std::nullopt});
  };
  auto library = curl_library();
  if (!library) return failed(library.error());
  const CurlLibrary& c = **library;

  std::unique_ptr<CURL, CurlDeleter> handle(c.easy_init(), CurlDeleter{&c});
  if (!handle) return failed("cannot create an HTTP client");
  CURL* h = handle.get();

  // A resolver error ends the request before libcurl connects.
  auto resolved = resolve_entry(url);
  if (!resolved) return failed(resolved.error());
  // libcurl reads both lists during easy_perform, so they live until this function returns.
  Slist resolve(nullptr, SlistDeleter{&c});
  if (*resolved) {
    resolve.reset(c.slist_append(nullptr, (*resolved)->c_str()));
    c.easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }

  Slist headers(nullptr, SlistDeleter{&c});
  // No "Expect: 100-continue" round trip before the body, and no form content type.
  for (const char* header : {"Expect:", "Content-Type:"}) {
    // For a non-empty list, slist_append returns the same head. Resetting without the release
    // would free the list that `grown` still points to; on failure the old list stays owned.
    curl_slist* grown = c.slist_append(headers.get(), header);
    if (grown == nullptr) return failed("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  char error_text[CURL_ERROR_SIZE] = "";
  Answer answer;
  // A local copy, so READDATA can point at it for the whole transfer.
  int fd = body ? body->fd : -1;
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which other threads of the process could
  // otherwise receive.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count()));
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  c.easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  c.easy_setopt(h, CURLOPT_USERNAME, credentials.access_key().c_str());
  c.easy_setopt(h, CURLOPT_PASSWORD, credentials.secret_key().c_str());
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c.easy_setopt(h, CURLOPT_POST, 1L);
  // With a body, libcurl pulls exactly `length` bytes through stream_file. Without one, empty post
  // fields and size 0 send "Content-Length: 0".
  if (body) {
    c.easy_setopt(h, CURLOPT_READFUNCTION, stream_file);
    c.easy_setopt(h, CURLOPT_READDATA, &fd);
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->length));
  } else {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  // The status is read even on failure, and it stays 0 when no answer arrived.
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // Checked first, since libcurl's text would only name a write error.
    if (answer.too_long) return failed("the answer is longer than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    // libcurl's texts name hosts, ports and OS errors; the credentials never reach them.
    return failed(error_text[0] != '\0' ? error_text : c.easy_strerror(rc));
  }
  if (status >= 400 && status < 600) {
    // A 503 gives "HTTP status server error (503 Service Unavailable) for url (...)".
    std::string text = std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" +
                       std::to_string(status);
    if (const char* reason = reason_phrase(status)) text += std::string(" ") + reason;
    text += ") for url (" + shown + ")";
    return std::unexpected(HttpError{std::move(text), status});
  }
  // Any status below 400, including a 3xx that is not followed, returns the body as received.
  return std::move(answer.body);
}

}  // namespace http

}  // namespace vornet_client
