#pragma once
// The report-service credentials: the access key (the basic-authentication user name) and the
// secret (its password). They have no text form of their own, so nothing prints them by accident;
// they leave this type only for the HTTP client's authentication options, never in a URL, a log
// line or an error. The copies are wiped when they go away.

#include <string>

namespace vornet_client {

class Credentials {
 public:
  Credentials(std::string access_key, std::string secret_key)
      : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  ~Credentials();

  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }

 private:
  std::string access_key_;
  std::string secret_key_;
};

}  // namespace vornet_client
