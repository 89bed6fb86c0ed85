/*
 * Implements the report service's two calls and the checks on their JSON answers. register_job
 * posts with no body, and parse_create_job_result turns the answer into a job id and an optional
 * download key. upload_report rewinds and sizes the archive descriptor, posts it under the job's
 * id, and check_upload_answer only confirms that the answer is a JSON string or null. Both answers
 * go through parse_json, which refuses a top-level member named twice. A decoding failure becomes
 * an HttpError with no status, the same shape as a transport failure.
 */
#include "vornet_client/api.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "util/os_error.h"

namespace vornet_client::api {

namespace {

using kestrovin::Error;
using kestrovin::Result;
using nlohmann::json;

using kestrovin::util::os_error_text;

// Parses JSON text and refuses a member that the top-level object names twice.
Result<json> parse_json(std::string_view text) {
  // `seen` gathers top-level member names; `duplicate` keeps the first repeated one, and later
  // repeats do not overwrite it.
  std::set<std::string> seen;
  std::string duplicate;
  // The parser calls this for each event. Depth 1 limits the check to the top-level object's own
  // keys, so nested objects may reuse names. Returning true keeps every value. For
  // {"id":"a","id":"b"} the second insert fails and `duplicate` becomes "id".
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (!seen.insert(name).second) duplicate = name;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch);
    // Parsing runs to the end of the text first, so a syntax error after a duplicate is reported
    // as the syntax error.
    if (!duplicate.empty()) return std::unexpected(Error("duplicate member \"" + duplicate + "\""));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

// Carries no status, so callers can tell a bad body from a 4xx or 5xx answer.
http::HttpError decoding_error(const Error& why) {
  return http::HttpError{"error decoding response body: " + why.display(), std::nullopt};
}

}  // namespace

// Removes the "urn:uuid:" prefix, or braces only when both close a 38-character text. It then
// accepts 32 digits, rebuilt with hyphens, or 36 characters; uuid_parse checks the digits and the
// hyphen positions.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hyphenated;
  if (text.size() == 32) {
    // Splits the digits as 8-4-4-4-12: offsets 0, 8, 12, 16 and 20 to the end.
    hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                 std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                 std::string(text.substr(20));
  } else if (text.size() == 36) {
    hyphenated = text;
  } else {
    return std::nullopt;
  }
  Uuid id;
  if (uuid_parse(hyphenated.c_str(), id.bytes.data()) != 0) return std::nullopt;
  return id;
}

std::string Uuid::to_string() const {
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(bytes.data(), text);
  return std::string(text, 36);
}

Result<CreateJobResult> parse_create_job_result(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(Error("expected a JSON object"));
  auto id = value->find("id");
  if (id == value->end()) return std::unexpected(Error("missing member \"id\""));
  if (!id->is_string()) return std::unexpected(Error("member \"id\" is not a string"));
  auto uuid = Uuid::parse(id->get_ref<const std::string&>());
  if (!uuid) return std::unexpected(Error("member \"id\" is not a UUID"));
  CreateJobResult result{*uuid, std::nullopt};
  // A missing member and null both leave download_key empty; any other non-string type is an
  // error.
  if (auto key = value->find("download_key"); key != value->end() && !key->is_null()) {
    if (!key->is_string()) return std::unexpected(Error("member \"download_key\" is neither a string nor null"));
    result.download_key = key->get<std::string>();
  }
  return result;
}

Result<void> check_upload_answer(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  // The string's content is never looked at.
  if (!value->is_string() && !value->is_null()) return std::unexpected(Error("expected a JSON string or null"));
  return {};
}

http::HttpResult<CreateJobResult> register_job(const std::string& base_url, const Credentials& credentials) {
  auto answer = http::post(base_url + "/v1/jobs/create", credentials, REGISTER_TIMEOUT, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto result = parse_create_job_result(*answer);
  // The HTTP exchange succeeded; only the body failed to decode.
  if (!result) return std::unexpected(decoding_error(result.error()));
  return *result;
}

http::HttpResult<void> upload_report(const std::string& base_url, const Credentials& credentials, const Uuid& job_id,
                                     std::optional<int> report_fd) {
  std::optional<http::Body> body;
  if (report_fd) {
    // The same descriptor is sent again on each attempt, and an earlier read leaves its offset at
    // the end. Every attempt therefore rewinds, and lseek must return offset 0.
    if (::lseek(*report_fd, 0, SEEK_SET) != 0)
      return std::unexpected(http::HttpError{"failed to rewind the report file: " + os_error_text(errno), std::nullopt});
    struct stat st;
    if (::fstat(*report_fd, &st) != 0)
      return std::unexpected(http::HttpError{"failed to size the report file: " + os_error_text(errno), std::nullopt});
    // The length is the file's size at this moment, sent as the Content-Length.
    body = http::Body{*report_fd, static_cast<std::uint64_t>(st.st_size)};
  }
  auto answer = http::post(base_url + "/v1/jobs/" + job_id.to_string() + "/report", credentials, UPLOAD_TIMEOUT, body);
  if (!answer) return std::unexpected(answer.error());
  if (auto checked = check_upload_answer(*answer); !checked) return std::unexpected(decoding_error(checked.error()));
  return {};
}

}  // namespace vornet_client::api
