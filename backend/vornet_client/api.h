#pragma once
// The two calls of the report service's HTTP API, each made with a new HTTP client:
//
//   register_job   POST base_url + "/v1/jobs/create", no body, 30 s; answers a CreateJobResult
//   upload_report  POST base_url + "/v1/jobs/" + id + "/report", 600 s; the archive file as the
//                  body (from its start, with its length), or no body and Content-Length 0;
//                  answers a JSON string or null, whose value is not used
//
// The base URL and the path are joined as text. Both carry the credentials as HTTP basic
// authentication.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "vornet_client/credentials.h"
#include "vornet_client/http.h"

namespace vornet_client::api {

inline constexpr std::chrono::milliseconds REGISTER_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{600'000};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The hyphenated form in either case; also the 32-digit simple form, braces and "urn:uuid:".
  static std::optional<Uuid> parse(std::string_view text);
  // The lower-case hyphenated form of 36 characters.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

// The service's answer to job creation. JSON: an object with "id" (a UUID string, required) and
// "download_key" (a string or null; missing means absent); other members are ignored; a member
// given twice is an error.
struct CreateJobResult {
  Uuid id;
  std::optional<std::string> download_key;
  bool operator==(const CreateJobResult&) const = default;
};

kestrovin::Result<CreateJobResult> parse_create_job_result(std::string_view json);
// An upload answer must be a JSON string or null.
kestrovin::Result<void> check_upload_answer(std::string_view json);

http::HttpResult<CreateJobResult> register_job(const std::string& base_url, const Credentials& credentials);

// `report_fd`: the archive, rewound to its start here; none sends no body.
http::HttpResult<void> upload_report(const std::string& base_url, const Credentials& credentials,
                                     const Uuid& job_id, std::optional<int> report_fd);

}  // namespace vornet_client::api
