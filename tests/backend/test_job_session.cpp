// A job's session against a fake report service on the loopback address: registration with its
// retries, uploads with their waits and failures, the messages a waiter gets, and the
// credentials, which the service sees as basic authentication and nothing else ever shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "backend_test_support.h"
#include "client_test_support.h"
#include "vornet_client/job_session.h"
#include "vornet_crypt/io.h"

using namespace std::chrono;
using namespace vornet_client;
namespace fs = std::filesystem;
using client_test::FakeReportService;
using client_test::FakeTiming;
using client_test::json;
using client_test::TestThreads;

namespace {

// Both keys are searched for verbatim in every recorded text at teardown, so each must be a string
// that no message would contain by chance; only their base64 pair may reach the service.
const std::string ACCESS_KEY = "AKIA-visible-7f3a91";
const std::string SECRET_KEY = "sk-hidden-9b2cde74";
// The job id the fake service answers with; displays, upload paths and registration info are all
// compared against it.
const std::string ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Builds the header value the service must see on every request: "Basic " followed by the
// original, padded base64 variant of "access:secret".
std::string basic_auth() {
  std::string pair = ACCESS_KEY + ":" + SECRET_KEY;
  std::string out(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the trailing NUL that sodium_bin2base64 writes, so dropping
  // one byte leaves exactly the encoded text.
  out.resize(out.size() - 1);
  return "Basic " + out;
}

// A 200 answer whose JSON body always has the id; download_key is present only when a key is
// given, so the no-key answer omits the member rather than sending null.
json created(std::optional<std::string> key) {
  json body = {{"id", ID}};
  if (key) body["download_key"] = *key;
  return {{"status", 200}, {"body", body.dump()}};
}
// Fractional milliseconds, so a delay such as 37.5 ms compares exactly instead of being truncated
// to 37.
double as_ms(nanoseconds d) { return duration_cast<duration<double, std::milli>>(d).count(); }

// An answer with the given status and a small JSON error body; the tests only look at how the
// status is reported.
json status(int code) { return {{"status", code}, {"body", "{\"error\":\"no\"}"}}; }

// Sets count to the number of places needle occurs; the search resumes one byte after each hit, so
// overlapping hits are counted too. The text comes back unchanged.
std::string count_lines(const std::string& text, const std::string& needle, int& count) {
  count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return text;
}

// Each test's stderr is captured from SetUp to teardown, and every text a user could see is
// collected in texts_ for the credential check at the end.
class JobSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_test::install_logger_once();
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void TearDown() override {
    // Joined before the capture stops, so whatever a background thread logs late is still in the
    // captured text that gets checked.
    threads_.join_all();
    std::string log = stop_capture();
    // Whatever happened, neither key leaves the process except as basic authentication.
    for (const std::string& text : texts_) {
      EXPECT_EQ(text.find(ACCESS_KEY), std::string::npos) << text;
      EXPECT_EQ(text.find(SECRET_KEY), std::string::npos) << text;
      // substr(6) skips "Basic ", so the encoded pair alone is searched: it would show that
      // credentials leaked in encoded form.
      EXPECT_EQ(text.find(basic_auth().substr(6)), std::string::npos) << text;
    }
    // Every request the fake received, whatever its endpoint, must have carried exactly this
    // header.
    for (const auto& r : service_.requests()) EXPECT_EQ(r["authorization"], basic_auth());
  }

  // Can be called early by a test and again by TearDown: the second call returns the cached log
  // and does not push it into texts_ a second time, and GetCapturedStderr is called only once.
  std::string stop_capture() {
    if (!capturing_) return log_;
    capturing_ = false;
    log_ = ::testing::internal::GetCapturedStderr();
    texts_.push_back(log_);
    return log_;
  }

  // Registration goes on in the background after register_ returns, which is why callers join
  // threads_ when they need it settled.
  JobSession session() {
    auto s = JobSession::register_(service_.base_url(), ACCESS_KEY, SECRET_KEY, timing_.timing());
    EXPECT_TRUE(s) << s.error().display();
    return *s;
  }

  // Records a text the user could see, for the credential check.
  std::string seen(std::string text) {
    texts_.push_back(text);
    return text;
  }

  // A descriptor of a 3,000-byte archive, open until the test ends (the caller keeps its own).
  int archive() {
    // Rewrites the same file on each call, so repeated calls within one test all hand out
    // descriptors of the same 3,000 bytes.
    backend_test::write_file(dir_.path / "report.qrv", std::string(3000, 'R'));
    const int fd = ::open((dir_.path / "report.qrv").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The File owns the descriptor and stays in archives_ until the fixture is destroyed, which
    // keeps the raw fd valid for as long as the session might use it.
    archives_.push_back(vornet_crypt::File::own(fd));
    return fd;
  }

  // The service's base URL joined with a path, as it appears in error messages.
  std::string url(const std::string& path) { return service_.base_url() + path; }

  FakeReportService service_;
  // Fake clock and randomness: it records every sleep, lets a test set the random value and an
  // extra advance per sleep, and runs an on_sleep hook on the sleeping thread.
  FakeTiming timing_;
  backend_test::TempDir dir_;
  TestThreads threads_;  // joined before what its threads use goes away
  std::vector<std::string> texts_;
  std::vector<vornet_crypt::File> archives_;
  // True while stderr is being captured, so the capture is ended exactly once.
  bool capturing_ = false;
  std::string log_;
};

}  // namespace

TEST_F(JobSessionTest, RegistrationGivesTheAnswerWithOrWithoutADownloadKey) {
  struct Case {
    json answer;
    std::optional<std::string> key;
  } cases[] = {
      {created("dk-42"), "dk-42"},
      {created(std::nullopt), std::nullopt},
      {{{"status", 200}, {"body", R"({"id":")" + ID + R"(","download_key":null,"other":1})"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each iteration scripts a fresh create answer before registering a new session on the same
    // fixture.
    service_.script({{"create", {c.answer}}});
    JobSession s = session();
    threads_.join_all();
    auto info = s.registration_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id.to_string(), ID);
    EXPECT_EQ(info->download_key, c.key);
    // The third case shows that download_key set to null counts as no key and that an unknown
    // member is ignored.
    EXPECT_EQ(s.inner()->registration_status().display(), "registered (id: " + ID + ")");
    EXPECT_EQ(s.inner()->upload_status(), UPLOAD_NOT_STARTED);
  }
  EXPECT_EQ(service_.requests_of("create").size(), 3u);
  // Every first answer succeeds, so no back-off sleep happens at all.
  EXPECT_TRUE(timing_.sleeps().empty());
}

TEST_F(JobSessionTest, TheInitialStatusIsUnregisteredWithAnEmptyMessage) {
  // The held answer keeps registration in flight, so the status can be read before any answer
  // arrives; the release at the end lets the thread finish before teardown joins it.
  service_.script({{"create", {{{"status", 200}, {"body", created(std::nullopt)["body"]}, {"hold", true}}}}});
  JobSession s = session();
  service_.wait_for("create", 1);
  EXPECT_EQ(s.inner()->registration_status().display(), "unregistered ()");
  EXPECT_FALSE(s.registration_info());
  service_.release();
}

TEST_F(JobSessionTest, StatusesBelow500AreFinal) {
  for (int code : {400, 401, 404, 499}) {
    service_.script({{"create", {status(code)}}});
    JobSession s = session();
    threads_.join_all();
    std::string display = seen(s.inner()->registration_status().display());
    // The display carries the numeric code and ends with the request URL, wrapped in the status
    // text.
    EXPECT_TRUE(display.starts_with("unregistered (HTTP status client error (" + std::to_string(code))) << display;
    EXPECT_TRUE(display.ends_with(" for url (" + url("/v1/jobs/create") + "))")) << display;
    EXPECT_FALSE(s.registration_info());
  }
  // Four codes and four requests: a status below 500 ends registration after its first attempt,
  // without a back-off sleep.
  EXPECT_EQ(service_.requests_of("create").size(), 4u) << "one request each, no retry";
  EXPECT_TRUE(timing_.sleeps().empty());
}

TEST_F(JobSessionTest, ServerErrorsAndBadAnswersAreRetriedWithBackOff) {
  // The hook runs on the registration thread while the test assigns inner, so both sides take this
  // mutex.
  std::mutex mutex;
  std::shared_ptr<JobSessionInner> inner;
  std::vector<std::string> status_at_sleep;
  timing_.on_sleep = [&](nanoseconds) {
    std::lock_guard lock(mutex);
    // Records the status at each sleep, which is the failure of the attempt that led to that
    // sleep.
    status_at_sleep.push_back(seen(inner->registration_status().display()));
  };
  // The first answer is held until the hook can see the session.
  service_.script({{"create",
                    {{{"status", 503}, {"body", ""}, {"hold", true}}, status(500),
                     {{"status", 200}, {"body", "{\"download_key\":\"k\"}"}},
                     {{"status", 200}, {"body", R"({"id":")" + ID + R"(","id":")" + ID + R"("})"}},
                     {{"status", 200}, {"body", "<html>"}}, created("dk")}}});
  JobSession s = session();
  {
    std::lock_guard lock(mutex);
    inner = s.inner();
  }
  // Released only after inner is set, so the hook never reads a null pointer at the first sleep.
  service_.release();
  threads_.join_all();
  ASSERT_TRUE(s.registration_info()) << s.inner()->registration_status().display();
  EXPECT_EQ(s.registration_info()->download_key, "dk");
  // Five failures (503, 500, a missing id, a duplicate id, non-JSON) and a sixth answer that
  // succeeds.
  EXPECT_EQ(service_.requests_of("create").size(), 6u);

  auto sleeps = timing_.sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  // With random at 0 the delay doubles from 37.5 to 75, 150 and 300 ms; the fifth is 375 rather
  // than 600 ms.
  const double expected_ms[] = {37.5, 75, 150, 300, 375};  // random 0: the low end of each range
  for (size_t i = 0; i < sleeps.size(); ++i)
    EXPECT_EQ(as_ms(sleeps[i].duration), expected_ms[i]) << i;

  std::string decoding = "unregistered (error decoding response body: ";
  ASSERT_EQ(status_at_sleep.size(), 5u);
  EXPECT_EQ(status_at_sleep[0], "unregistered (HTTP status server error (503 Service Unavailable) for url (" +
                                    url("/v1/jobs/create") + "))");
  EXPECT_EQ(status_at_sleep[1], "unregistered (HTTP status server error (500 Internal Server Error) for url (" +
                                    url("/v1/jobs/create") + "))");
  EXPECT_EQ(status_at_sleep[2], decoding + "missing member \"id\")");
  EXPECT_EQ(status_at_sleep[3], decoding + "duplicate member \"id\")");
  // The non-JSON body reaches the display as the parse error text of the JSON library.
  EXPECT_TRUE(status_at_sleep[4].starts_with(decoding + "[json.exception.parse_error")) << status_at_sleep[4];
}

TEST_F(JobSessionTest, RegistrationGivesUpAfterFifteenMinutesAndLogsOnlyLongDelays) {
  // A random value near 1 picks the high end of each range, and the extra minute per sleep drives
  // the fake clock toward the fifteen-minute limit.
  timing_.random = 0.999;
  timing_.extra_per_sleep = minutes(1);
  service_.script({{"create", {status(503)}}});
  JobSession s = session();
  // No release and no success is scripted: the thread stops only because the time limit is
  // reached.
  threads_.join_all();  // ends by itself
  std::string log = stop_capture();
  auto sleeps = timing_.sleeps();
  // One request more than sleeps: an attempt follows each delay, and the last attempt ends without
  // another delay.
  EXPECT_EQ(service_.requests_of("create").size(), sleeps.size() + 1);
  EXPECT_GE(sleeps.size(), 14u);
  EXPECT_LE(sleeps.size(), 15u);
  int long_delays = 0;
  for (size_t i = 0; i < sleeps.size(); ++i) {
    bool is_long = sleeps[i].duration > milliseconds(500);
    // With random near 1 the first four delays stay at or below 500 ms and every later one is
    // above it.
    EXPECT_EQ(is_long, i >= 4) << "the fifth delay is the first above 500 ms, at " << i;
    long_delays += is_long;
  }
  int logged = 0;
  count_lines(log, "=kestrovin= Failed to register with the server: HTTP status server error (503 Service Unavailable)",
              logged);
  // Only the delays above 500 ms produce a log line, one per such delay.
  EXPECT_EQ(logged, long_delays) << log;
  EXPECT_TRUE(log.find("vornet_client") != std::string::npos) << "logged with the client's target";
  // After giving up, the status keeps the last failure.
  EXPECT_EQ(seen(s.inner()->registration_status().display()),
            "unregistered (HTTP status server error (503 Service Unavailable) for url (" + url("/v1/jobs/create") + "))");
}

TEST_F(JobSessionTest, UploadSendsTheFileWithADownloadKeyAndNoBodyWithout) {
  struct Case {
    std::optional<std::string> key;
    const char* answer;
  } cases[] = {{"dk-1", "\"stored\""}, {std::nullopt, "null"}};
  for (const auto& c : cases) {
    // The upload's answer body is the download key as JSON: a string in the first case, null in
    // the second.
    service_.script({{"create", {created(c.key)}}, {"upload", {{{"status", 200}, {"body", c.answer}}}}});
    JobSession s = session();
    threads_.join_all();
    auto uploaded = s.upload(archive(), seconds(60));
    ASSERT_TRUE(uploaded) << seen(uploaded.error().display());
    EXPECT_EQ(*uploaded, c.key);
    // After a successful upload the status still reads UPLOAD_TRYING.
    EXPECT_EQ(s.inner()->upload_status(), UPLOAD_TRYING);
    auto upload = service_.requests_of("upload").back();
    EXPECT_EQ(upload["path"], "/v1/jobs/" + ID + "/report");
    // With a key the whole 3,000-byte archive is sent; without one the request has length 0 and no
    // body. Neither case uses chunked transfer encoding.
    EXPECT_EQ(upload["content_length"], c.key ? "3000" : "0");
    EXPECT_EQ(upload["body_length"], c.key ? 3000 : 0);
    EXPECT_TRUE(upload["transfer_encoding"].is_null());
  }
}

TEST_F(JobSessionTest, AnUploadWaitsForALateRegistration) {
  // The registration answer is held, so the upload starts while the job is still unregistered.
  service_.script({{"create", {{{"status", 200}, {"body", created("late")["body"]}, {"hold", true}}}},
                   {"upload", {{{"status", 200}, {"body", "null"}}}}});
  JobSession s = session();
  // Waits until the create request has reached the fake, so the answer held there is the one
  // release lets go.
  service_.wait_for("create", 1);
  // The upload thread's first poll lets the registration answer go and waits until the
  // session has taken it, so its next poll finds the job registered.
  int polls = 0;
  timing_.on_sleep = [&](nanoseconds d) {
    // Acts only at the first sleep of UPLOAD_PAUSE length; every later sleep, and any other kind,
    // is left alone.
    if (d != UPLOAD_PAUSE || polls++ > 0) return;
    service_.release();
    // Waits on the real clock for up to 60 seconds, 1 ms at a time, until the session has taken
    // the answer.
    for (int i = 0; i < 60'000 && !s.registration_info(); ++i) std::this_thread::sleep_for(milliseconds(1));
  };
  auto uploaded = s.upload(archive(), seconds(60));
  // Cleared before the test ends, since the hook refers to the local polls and s.
  timing_.on_sleep = nullptr;
  ASSERT_TRUE(uploaded) << seen(uploaded.error().display());
  EXPECT_EQ(*uploaded, "late");
  // Exactly one poll sleep: the next check finds the job registered and the upload proceeds.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(service_.requests_of("upload").size(), 1u);
}

TEST_F(JobSessionTest, AnUploadGivesUpWhenTheJobIsStillUnregisteredAtThe101stPoll) {
  service_.script({{"create", {status(404)}}});
  JobSession s = session();
  threads_.join_all();
  // Registration has already failed for good with 404, so every poll finds it unregistered.
  auto uploaded = s.upload(archive(), seconds(60));
  ASSERT_FALSE(uploaded);
  std::string failure = "HTTP status client error (404 Not Found) for url (" + url("/v1/jobs/create") + ")";
  EXPECT_EQ(seen(uploaded.error().display()),
            "Error:\nRegistration failed: " + failure + "\n\n.\nRegistration status:\nunregistered (" + failure +
                ")\n\nUpload status:\nNot started, blocked on job registration.");
  auto sleeps = timing_.sleeps();
  // 100 pauses of UPLOAD_PAUSE each, between 101 checks, then the upload ends without sending
  // anything.
  EXPECT_EQ(sleeps.size(), 100u);
  for (const auto& sleep : sleeps) EXPECT_EQ(sleep.duration, UPLOAD_PAUSE);
  EXPECT_TRUE(service_.requests_of("upload").empty());
}

TEST_F(JobSessionTest, FiveFailedUploadsLogFiveLinesAndEndWithTheLastText) {
  service_.script({{"create", {created("dk")}},
                   {"upload", {status(500), status(502), status(503), {{"status", 200}, {"body", ""}}, status(500)}}});
  JobSession s = session();
  threads_.join_all();
  auto uploaded = s.upload(archive(), seconds(60));
  ASSERT_FALSE(uploaded);
  // The result reaches the caller before the upload thread ends; joining waits for its last pause
  // and log line.
  threads_.join_all();
  std::string log = stop_capture();
  std::string last = "HTTP status server error (500 Internal Server Error) for url (" +
                     url("/v1/jobs/" + ID + "/report") + ")";
  // The error and the upload status both carry the last failure, the final 500.
  EXPECT_EQ(seen(uploaded.error().display()), "Error:\nFailed to finish the job: " + last +
                                                   "\n\n.\nRegistration status:\nregistered (id: " + ID +
                                                   ")\n\nUpload status:\n" + last);
  int logged = 0;
  count_lines(log, "=kestrovin= Failed to finish the job: ", logged);
  EXPECT_EQ(logged, 5) << log;
  EXPECT_NE(log.find("=kestrovin= Failed to finish the job: error decoding response body: "), std::string::npos)
      << "an empty answer is a failed attempt";
  EXPECT_EQ(service_.requests_of("upload").size(), 5u);
  // Five requests and five sleeps: an attempt is never made after the last pause.
  EXPECT_EQ(timing_.sleeps().size(), 5u) << "a pause after every failed attempt, the fifth included";
}

TEST_F(JobSessionTest, AnArchiveThatCannotBeOpenedEndsTheUploadAtOnce) {
  service_.script({{"create", {created("dk")}}});
  JobSession s = session();
  threads_.join_all();
  // -1 cannot be duplicated or read, which ends the upload before any thread starts.
  auto uploaded = s.upload(-1, seconds(60));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(seen(uploaded.error().display()),
            "Error:\nfailed to open the report archive: Bad file descriptor (os error 9)\n\n.\n"
            "Registration status:\nregistered (id: " + ID + ")\n\nUpload status:\nNot started, blocked on job registration.");
  // No thread was started: the failure is found on the caller's thread.
  EXPECT_EQ(threads_.started(), 0u);
  EXPECT_TRUE(service_.requests_of("upload").empty());
}

TEST_F(JobSessionTest, TheUploadThreadReadsItsOwnDescriptorAfterTheCallerClosedIts) {
  service_.script({{"create", {created("dk")}}, {"upload", {{{"status", 200}, {"body", "null"}, {"hold", true}}}}});
  JobSession s = session();
  threads_.join_all();
  backend_test::write_file(dir_.path / "report.qrv", std::string(3000, 'R'));
  const int fd = ::open((dir_.path / "report.qrv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Written by the waiter thread and read here only after join.
  std::optional<kestrovin::Result<std::optional<std::string>>> uploaded;
  std::thread waiter([&] { uploaded = s.upload(fd, seconds(60)); });
  // Waits until the upload request is at the fake, so the session has already started the transfer
  // before the file loses its name and the caller's fd is closed.
  service_.wait_for("upload", 1);
  // The archive has no name left and the caller's descriptor is gone: the thread's own still reads.
  fs::remove(dir_.path / "report.qrv");
  ::close(fd);
  service_.release();
  waiter.join();
  ASSERT_TRUE(uploaded && *uploaded) << seen(uploaded->error().display());
  EXPECT_EQ(**uploaded, "dk");
  // All 3,000 bytes arrived after the unlink and close, so the session reads through a descriptor
  // of its own.
  EXPECT_EQ(service_.requests_of("upload").back()["body_length"], 3000);
}

TEST_F(JobSessionTest, AWaitThatEndsFirstReportsATimeOutAndTheThreadMakesNoFurtherAttempt) {
  // The held attempt succeeds late, or fails late and would be tried again if anyone still waited.
  for (int late_status : {200, 500}) {
    // A second answer of 200 follows the held one, so a retry, if one were made, would succeed and
    // be counted.
    service_.script({{"create", {created("dk")}},
                     {"upload", {{{"status", late_status}, {"body", "null"}, {"hold", true}}, status(200)}}});
    JobSession s = session();
    threads_.join_all();
    const size_t before = service_.requests_of("upload").size();
    // Two seconds pass while the first attempt is held at the fake, so the wait ends first.
    auto uploaded = s.upload(archive(), seconds(2));
    ASSERT_FALSE(uploaded);
    // A timeout has its own layout without the "Error:" heading, and the upload status is still
    // trying.
    EXPECT_EQ(seen(uploaded.error().display()), "Upload timed out.\nRegistration status:\nregistered (id: " + ID +
                                                    ")\n\nUpload status:\ntrying to upload");
    // Makes sure the held request has arrived before it is released.
    service_.wait_for("upload", static_cast<int>(before) + 1);
    service_.release();
    threads_.join_all();  // the late result finds no receiver
    // Whether the late answer is a success or a 500, no further upload request follows.
    EXPECT_EQ(service_.requests_of("upload").size(), before + 1) << late_status;
  }
}

TEST_F(JobSessionTest, AnEndedUploadStopsAPendingRegistration) {
  service_.script({{"create", {status(503)}}});
  // Registration retries without end while the clock stands still; the upload's polls run out.
  timing_.on_sleep = [](nanoseconds) { std::this_thread::sleep_for(microseconds(200)); };
  JobSession s = session();
  auto uploaded = s.upload(archive(), seconds(60));
  ASSERT_FALSE(uploaded);
  // The upload error carries the latest registration failure.
  EXPECT_TRUE(seen(uploaded.error().display()).starts_with("Error:\nRegistration failed: HTTP status server error (503"));
  // The join returns only because the registration thread stops once the upload has ended.
  threads_.join_all();  // the registration thread ends at its next check
  size_t requests = service_.requests_of("create").size();
  EXPECT_GE(requests, 1u);
  // Counted again after the join: the ended registration sends no more create requests.
  EXPECT_EQ(service_.requests_of("create").size(), requests);
}

TEST_F(JobSessionTest, WithoutASpawnerNothingStartsAndTheCallerGetsAnError) {
  service_.script({{"create", {created("dk")}}});
  JobSession s = session();
  threads_.join_all();
  // An empty spawner: neither an upload nor a new registration can start a thread.
  vornet_client::set_thread_spawner({});
  auto uploaded = s.upload(archive(), seconds(1));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(seen(uploaded.error().display()),
            "Error:\nno thread spawner is set for the report-service client\n\n.\nRegistration status:\nregistered (id: " +
                ID + ")\n\nUpload status:\nNot started, blocked on job registration.");
  // Without a spawner, register_ itself fails instead of returning a session.
  auto none = JobSession::register_(service_.base_url(), ACCESS_KEY, SECRET_KEY, timing_.timing());
  ASSERT_FALSE(none);
  EXPECT_EQ(seen(none.error().display()),
            "Failed to start the job registration: no thread spawner is set for the report-service client");
}

TEST_F(JobSessionTest, AnUnreachableServiceIsAnErrorWithoutStatusAndIsRetried) {
  // Port 1 on the loopback address: nobody listens there.
  timing_.extra_per_sleep = minutes(5);
  auto s = JobSession::register_("http://127.0.0.1:1", ACCESS_KEY, SECRET_KEY, timing_.timing());
  ASSERT_TRUE(s);
  threads_.join_all();
  std::string display = seen(s->inner()->registration_status().display());
  // A connection failure has no HTTP status; the message names the URL and the reason.
  EXPECT_TRUE(display.starts_with("unregistered (error sending request for url (http://127.0.0.1:1/v1/jobs/create): "))
      << display;
  EXPECT_GE(timing_.sleeps().size(), 2u) << "retried until the policy ends";
}
