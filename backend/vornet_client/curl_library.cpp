/*
 * Loads libcurl at run time with dlopen, looks up each function the HTTP client calls into a
 * CurlLibrary table of pointers, and runs curl_global_init. curl_library keeps the outcome in a
 * function-local static filled under call_once. Every later call gets the same table or the same
 * error text, with no second attempt to load.
 */
#include "vornet_client/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vornet_client::http {

namespace {

// The run-time name first (the package that provides the functions), then the development link.
constexpr const char* LIBRARY_NAMES[] = {"libcurl.so.4", "libcurl.so"};

// Records only the first missing name. The `&=` chain in open_library still runs every lookup, so
// that first name is the one reported.
template <class F>
bool find(void* handle, const char* name, F& out, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

std::expected<CurlLibrary, std::string> open_library() {
  void* handle = nullptr;
  std::string why;
  // Tries the names in order. It keeps the loader's first error text, or the name when dlerror
  // gives none.
  for (const char* name : LIBRARY_NAMES) {
    // RTLD_NOW binds every symbol at load, so an unresolved one fails here instead of during a
    // request. RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    if (why.empty()) {
      const char* text = ::dlerror();
      why = text != nullptr ? text : name;
    }
  }
  if (handle == nullptr) return std::unexpected("cannot load libcurl: " + why);

  CurlLibrary c{};
  std::string missing;
  bool ok = find(handle, "curl_global_init", c.global_init, missing);
  ok &= find(handle, "curl_easy_init", c.easy_init, missing);
  ok &= find(handle, "curl_easy_setopt", c.easy_setopt, missing);
  ok &= find(handle, "curl_easy_perform", c.easy_perform, missing);
  ok &= find(handle, "curl_easy_getinfo", c.easy_getinfo, missing);
  ok &= find(handle, "curl_easy_cleanup", c.easy_cleanup, missing);
  ok &= find(handle, "curl_easy_strerror", c.easy_strerror, missing);
  ok &= find(handle, "curl_slist_append", c.slist_append, missing);
  ok &= find(handle, "curl_slist_free_all", c.slist_free_all, missing);
  ok &= find(handle, "curl_url", c.url, missing);
  ok &= find(handle, "curl_url_set", c.url_set, missing);
  ok &= find(handle, "curl_url_get", c.url_get, missing);
  ok &= find(handle, "curl_url_cleanup", c.url_cleanup, missing);
  ok &= find(handle, "curl_free", c.free, missing);
  if (!ok) return std::unexpected("cannot load libcurl: it has no " + missing);

  // Global initialisation precedes any easy handle; a failure is reported with libcurl's own text
  // for the code.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::unexpected(std::string("cannot initialise libcurl: ") + c.easy_strerror(rc));
  return c;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::once_flag once;
  // An error with empty text until call_once replaces it.
  static std::expected<CurlLibrary, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] { loaded = open_library(); });
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the function-local static, which lives for the process.
  return &*loaded;
}

}  // namespace vornet_client::http
