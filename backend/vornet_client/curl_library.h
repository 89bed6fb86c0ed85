#pragma once
// libcurl, opened the first time a request is made rather than linked: linking it makes every
// profiled process (and every child) load and relocate some forty shared libraries at start-up
// (TLS, Kerberos, LDAP, ...), about 6 ms, for a client that most runs never use.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace vornet_client::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library's functions, opened and globally initialised once (thread-safe); the loader's text
// when it can't be opened or lacks a function. The library stays open for the process's life.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace vornet_client::http
