// The report service's answers as the client reads them, UUID forms, URLs in messages and the
// host resolution done before a request.

#include <gtest/gtest.h>

#include <string>

#include "vornet_client/api.h"
#include "vornet_client/http.h"

using namespace vornet_client;
using namespace vornet_client::api;

namespace {
const char* const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
}

TEST(CreateJobAnswer, RequiredIdOptionalKeyOtherMembersIgnoredNoMemberTwice) {
  struct Case {
    std::string json;
    std::optional<std::string> key;  // expected download key
    std::string error;               // empty: parses
  } cases[] = {
      {R"({"id":")" + std::string(ID) + R"(","download_key":"dk-1"})", "dk-1", ""},
      {R"({"id":")" + std::string(ID) + R"(","download_key":null})", std::nullopt, ""},
      {R"({"id":")" + std::string(ID) + R"("})", std::nullopt, ""},
      {R"({"extra":{"id":1,"id":2},"id":")" + std::string(ID) + R"(","more":[1]})", std::nullopt, ""},
      {R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", std::nullopt, ""},
      {R"({"id":"0f8fad5bd9cb469fa16570867728950e"})", std::nullopt, ""},
      {R"({"download_key":"dk"})", std::nullopt, "missing member \"id\""},
      {R"({"id":")" + std::string(ID) + R"(","id":")" + std::string(ID) + R"("})", std::nullopt,
       "duplicate member \"id\""},
      {R"({"id":")" + std::string(ID) + R"(","download_key":"a","download_key":"b"})", std::nullopt,
       "duplicate member \"download_key\""},
      {R"({"id":")" + std::string(ID) + R"(","x":1,"x":2})", std::nullopt, "duplicate member \"x\""},
      {R"({"id":"not-a-uuid"})", std::nullopt, "member \"id\" is not a UUID"},
      {R"({"id":7})", std::nullopt, "member \"id\" is not a string"},
      {R"({"id":")" + std::string(ID) + R"(","download_key":5})", std::nullopt,
       "member \"download_key\" is neither a string nor null"},
      {R"(["id"])", std::nullopt, "expected a JSON object"},
      {"", std::nullopt, "[json.exception.parse_error.101]"},
      {R"({"id":")" + std::string(ID) + R"(")", std::nullopt, "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_create_job_result(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().display();
      EXPECT_EQ(parsed->id.to_string(), ID) << c.json;
      EXPECT_EQ(parsed->download_key, c.key) << c.json;
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_TRUE(parsed.error().display().starts_with(c.error)) << c.json << ": " << parsed.error().display();
    }
  }
}

TEST(UploadAnswer, AJsonStringOrNullAndNothingElse) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{"null", true},  {"\"stored\"", true}, {" \"\" ", true}, {"", false},
               {"{}", false},   {"42", false},        {"true", false},  {"\"a\" \"b\"", false}};
  for (const auto& c : cases) EXPECT_EQ(check_upload_answer(c.json).has_value(), c.ok) << c.json;
}

TEST(Uuid, ParsesTheUsualFormsAndWritesLowerCaseHyphenated) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true}, {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},     {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false}, {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950g", false},     {"", false},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->to_string(), ID) << c.text;
    }
  }
}

TEST(Http, UrlsInMessagesNeverCarryAUserOrPassword) {
  EXPECT_EQ(http::display_url("https://reports.example.com/v1/jobs/create"),
            "https://reports.example.com/v1/jobs/create");
  EXPECT_EQ(http::display_url("https://user:hunter2@reports.example.com:8443/v1/x"),
            "https://reports.example.com:8443/v1/x");
  EXPECT_EQ(http::display_url("not a url at all"), "<invalid URL>");

  // Without libcurl: the fallback cuts user information by hand.
  struct Case {
    const char* url;
    const char* shown;
  };
  for (auto [url, shown] : std::initializer_list<Case>{
           {"https://reports.example.com/v1/jobs/create", "https://reports.example.com/v1/jobs/create"},
           {"https://user:hunter2@reports.example.com:8443/v1/x", "https://reports.example.com:8443/v1/x"},
           {"https://a@b:p@ss@host/x?y=1@2", "https://host/x?y=1@2"},
           {"http://host/path@not-user-info", "http://host/path@not-user-info"},
           {"user:pw@host", "host"},
           {"", ""},
       }) {
    EXPECT_EQ(http::without_user_info(url), shown) << url;
  }
}

TEST(Http, HostsAreResolvedBeforeTheRequestSoTheClientStartsNoResolverThread) {
  for (const char* literal : {"http://127.0.0.1:8080/v1/jobs/create", "http://[::1]:8080/x"}) {
    auto entry = http::resolve_entry(literal);
    ASSERT_TRUE(entry) << literal;
    EXPECT_FALSE(entry->has_value()) << "nothing to resolve for " << literal;
  }
  auto local = http::resolve_entry("http://localhost/v1/jobs/create");
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(local->has_value());
  EXPECT_TRUE((*local)->starts_with("localhost:80:")) << **local;
  auto secure = http::resolve_entry("https://localhost/");
  ASSERT_TRUE(secure && secure->has_value());
  EXPECT_TRUE((*secure)->starts_with("localhost:443:")) << **secure;
  auto missing = http::resolve_entry("https://no-such-host.invalid/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not resolve host no-such-host.invalid: ")) << missing.error();
}
