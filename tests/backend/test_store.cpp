// Storing a report: every way the operation can end, what it logs, where the report lands, and
// that the temporary directory (a private one here) holds no file of it afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_support.h"
#include "client_test_support.h"
#include "vornet_client/store.h"
#include "vornet_crypt/archiver_v1.h"
#include "vornet_crypt/encryption.h"
#include "vornet_crypt/unpack.h"

using namespace std::chrono;
using namespace vornet_client;
using backend_test::read_file;
using backend_test::TempDir;
using backend_test::write_file;
using client_test::json;
namespace fs = std::filesystem;

namespace {

// The job id the fake service answers with; upload paths are built from it.
const std::string ID = "123e4567-e89b-12d3-a456-426614174000";

// A 200 answer with the id, and download_key only when a key is given.
json created(std::optional<std::string> key) {
  json body = {{"id", ID}};
  if (key) body["download_key"] = *key;
  return {{"status", 200}, {"body", body.dump()}};
}

// Writes a small report; counts its calls.
struct Writer {
  // Points at the fixture's calls_, so a test can check how often the operation called its writer.
  int* calls;
  kestrovin::Result<void> operator()(vornet_crypt::Archiver& sink) {
    ++*calls;
    if (auto r = sink.add_file("report.json", "{\"id\":\"job\"}"); !r) return r;
    if (auto r = sink.add_file("performance/thread-1.svg", "<svg/>"); !r) return r;
    return sink.add_file("index.html", "<html/>");
  }
};

class StoreTest : public ::testing::Test {
 protected:
  // TMPDIR points at a private directory for the test, so the store's temporary file can only end
  // up there and any leftover is found.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.path.c_str(), 1);
    client_test::install_logger_once();
  }
  // Restores TMPDIR as it was, or unsets it when it had no value before.
  void TearDown() override {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // Runs the operation with stderr captured; afterwards the temporary directory must be empty.
  kestrovin::Result<ReportOutcome> store(const JobSession* session, ReportWriter writer,
                                         std::optional<fs::path> directory, nanoseconds wait_for = seconds(60)) {
    ::testing::internal::CaptureStderr();
    // The key is the fixture's current key_, which a test case may overwrite before calling.
    auto outcome = store_and_upload_report(session, std::move(writer), wait_for, std::move(directory), key_);
    log_ = ::testing::internal::GetCapturedStderr();
    // Checked after every run, failed ones included: the operation must leave no file in the
    // temporary directory.
    EXPECT_TRUE(fs::is_empty(tmp_.path)) << "a file of the operation was left behind";
    return outcome;
  }

  JobSession session() {
    auto s = JobSession::register_(service_.base_url(), "access", "secret", timing_.timing());
    EXPECT_TRUE(s) << s.error().display();
    // Joined here so registration has settled before any store call uses the session.
    threads_.join_all();
    return *s;
  }

  TempDir tmp_;   // TMPDIR during the test
  TempDir work_;  // output directories and the like
  std::optional<std::string> old_tmpdir_;
  // A fresh combo key for each test; the service's copy must decrypt with it.
  std::string key_ = vornet_crypt::encryption::generate_combo_key();
  std::string log_;
  int calls_ = 0;
  client_test::FakeReportService service_;
  client_test::FakeTiming timing_;
  client_test::TestThreads threads_;
};

}  // namespace

TEST_F(StoreTest, WithoutSessionTheReportIsStoredWhereTheJobSays) {
  // Without a session and without a directory, the outcome is Stored with no directory.
  auto discarded = store(nullptr, Writer{&calls_}, std::nullopt);
  ASSERT_TRUE(discarded) << discarded.error().display();
  auto* stored = std::get_if<ReportOutcome::Stored>(&discarded->value);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->directory);
  EXPECT_FALSE(discarded->local_copy_incomplete);

  fs::path out = work_.path / "deep" / "report";
  // The nested directories deep/report do not exist yet; the operation creates them.
  auto kept = store(nullptr, Writer{&calls_}, out);
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_TRUE(std::holds_alternative<ReportOutcome::Stored>(kept->value));
  EXPECT_EQ(std::get<ReportOutcome::Stored>(kept->value).directory, out);
  EXPECT_FALSE(kept->local_copy_incomplete);
  EXPECT_EQ(read_file(out / "report.json"), "{\"id\":\"job\"}");
  EXPECT_EQ(read_file(out / "performance" / "thread-1.svg"), "<svg/>");
  EXPECT_EQ(read_file(out / "index.html"), "<html/>");
  // One writer call for each store run.
  EXPECT_EQ(calls_, 2);
  // Nothing is logged when everything succeeds.
  EXPECT_EQ(log_, "");
}

TEST_F(StoreTest, AnUploadWithADownloadKeyGivesTheKeysAndTheServiceGetsTheArchive) {
  fs::path received = work_.path / "received.qrv";
  service_.script({{"create", {created("dk-7")}},
                   {"upload", {{{"status", 200}, {"body", "null"}, {"save_to", received.string()}}}}});
  JobSession s = session();
  fs::path out = work_.path / "out";
  auto outcome = store(&s, Writer{&calls_}, out);
  ASSERT_TRUE(outcome) << outcome.error().display();
  auto* uploaded = std::get_if<ReportOutcome::Uploaded>(&outcome->value);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->download_key, "dk-7");
  // The decryption key given back is the key that was passed in.
  EXPECT_EQ(uploaded->decryption_key, key_);
  EXPECT_EQ(uploaded->directory, out);
  EXPECT_FALSE(outcome->local_copy_incomplete);
  EXPECT_EQ(read_file(out / "index.html"), "<html/>");

  // What the service got is the archive itself: it unpacks with the combo key.
  int fd = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = vornet_crypt::File::own(fd);
  // The bytes the service received unpack with key_ into the same report.json.
  auto unpacked = vornet_crypt::unpack(key_, file, work_.path / "from-service");
  ASSERT_TRUE(unpacked) << unpacked.error().display();
  EXPECT_EQ(read_file(work_.path / "from-service" / "report.json"), "{\"id\":\"job\"}");
}

TEST_F(StoreTest, AnUploadWithoutADownloadKeyEndsStored) {
  service_.script({{"create", {created(std::nullopt)}}, {"upload", {{{"status", 200}, {"body", "null"}}}}});
  JobSession s = session();
  auto outcome = store(&s, Writer{&calls_}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The upload was made, but without a download key the outcome is Stored rather than Uploaded.
  ASSERT_TRUE(std::holds_alternative<ReportOutcome::Stored>(outcome->value));
  EXPECT_FALSE(std::get<ReportOutcome::Stored>(outcome->value).directory);
  auto uploads = service_.requests_of("upload");
  ASSERT_EQ(uploads.size(), 1u);
  // Without a key, the upload request has length 0.
  EXPECT_EQ(uploads[0]["content_length"], "0");
}

TEST_F(StoreTest, FailuresUpToTheUploadEndTheOperationWithTheirOwnError) {
  service_.script({{"create", {created("dk")}}, {"upload", {{{"status", 503}, {"body", ""}}}}});
  JobSession s = session();
  fs::path out = work_.path / "never";
  struct Case {
    const char* name;
    std::function<kestrovin::Result<ReportOutcome>()> run;
    // Compared whole, or by prefix when it ends with "...".
    std::string error;  // the whole message, or its start when it ends with "..."
    // 0 when the failure comes before the writer runs.
    int writer_calls;
  } cases[] = {
      {"the temporary file cannot be created",
       [&] {
         // TMPDIR is set back to the private directory before returning, so later cases and
         // teardown see it again.
         setenv("TMPDIR", (work_.path / "no-such-dir").c_str(), 1);
         auto r = store(nullptr, Writer{&calls_}, out);
         setenv("TMPDIR", tmp_.path.c_str(), 1);
         return r;
       },
       "failed to create a temporary file in " + (work_.path / "no-such-dir").string() +
           ": No such file or directory (os error 2)",
       0},
      {"the writer fails after adding files",
       [&] {
         return store(nullptr,
                      [&](vornet_crypt::Archiver& sink) -> kestrovin::Result<void> {
                        ++calls_;
                        (void)sink.add_file("report.json", "{}");
                        return std::unexpected(kestrovin::Error("disk of flame graphs is full").context("Failed to dump"));
                      },
                      out);
       },
       "Failed to dump: disk of flame graphs is full", 1},
      {"finishing fails",
       [&] {
         // The writer still runs; finishing with this key fails instead.
         key_ = "c2hvcnQ";  // valid base64, far too short
         return store(nullptr, Writer{&calls_}, out);
       },
       "Key is too short", 1},
      {"the upload fails",
       [&] {
         // Restores a valid key, since cases run in order and the previous one left a short key in
         // key_.
         key_ = vornet_crypt::encryption::generate_combo_key();
         return store(&s, Writer{&calls_}, out);
       },
       "Error:\nFailed to finish the job: HTTP status server error (503 Service Unavailable)...", 1},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    auto outcome = c.run();
    ASSERT_FALSE(outcome) << c.name;
    std::string shown = outcome.error().display();
    if (c.error.ends_with("..."))
      EXPECT_TRUE(shown.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << shown;
    else
      EXPECT_EQ(shown, c.error) << c.name;
    EXPECT_EQ(calls_, c.writer_calls) << c.name;
    // Whatever the failure, the output directory is not created.
    EXPECT_FALSE(fs::exists(out)) << c.name << ": no local copy";
  }
}

TEST_F(StoreTest, AnUploadThatTimesOutLeavesNoLocalCopyAndNoTemporaryFile) {
  service_.script({{"create", {created("dk")}}, {"upload", {{{"status", 200}, {"body", "null"}, {"hold", true}}}}});
  JobSession s = session();
  fs::path out = work_.path / "out";
  // The held upload outlasts the 1.5-second wait.
  auto outcome = store(&s, Writer{&calls_}, out, milliseconds(1500));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().display().starts_with("Upload timed out.\nRegistration status:\nregistered"))
      << outcome.error().display();
  // A timed-out upload leaves no local copy.
  EXPECT_FALSE(fs::exists(out));
  service_.wait_for("upload", 1);
  service_.release();
  // The held request is released and the thread joined, so nothing runs on after the fixture is
  // gone.
  threads_.join_all();
}

TEST_F(StoreTest, LocalFailuresAreLoggedAndTheOutcomeStillNamesTheDirectory) {
  // A file where the directory should be: neither creating nor unpacking can work.
  fs::path blocked = work_.path / "blocked";
  // A plain file where the output directory should go.
  write_file(blocked, "a file");
  // Local failures do not fail the operation: it still succeeds and names the directory it tried.
  auto outcome = store(nullptr, Writer{&calls_}, blocked);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(std::get<ReportOutcome::Stored>(outcome->value).directory, blocked);
  EXPECT_TRUE(outcome->local_copy_incomplete) << "the directory could not be created";
  size_t created = log_.find("Failed to create report directory: ");
  size_t written = log_.find("Failed to write report to disk: ");
  ASSERT_NE(created, std::string::npos) << log_;
  ASSERT_NE(written, std::string::npos) << log_;
  EXPECT_LT(created, written) << "creating is logged first";
  EXPECT_NE(log_.find("vornet_client"), std::string::npos) << "logged with the client's target";
  // The blocking file is left as it was.
  EXPECT_EQ(read_file(blocked), "a file");

  // Unpacking fails halfway: what was written before stays.
  fs::path half = work_.path / "half";
  fs::create_directories(half);
  // performance exists as a file, so performance/thread-1.svg cannot be written.
  write_file(half / "performance", "not a directory");
  auto partial = store(nullptr, Writer{&calls_}, half);
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_TRUE(partial->local_copy_incomplete) << "the directory holds only part of the report";
  EXPECT_EQ(log_.find("Failed to create report directory"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Failed to write report to disk: cannot open the directory of performance/thread-1.svg: "),
            std::string::npos)
      << log_;
  // report.json, written before the failure, stays; index.html, which comes after it, is never
  // written.
  EXPECT_EQ(read_file(half / "report.json"), "{\"id\":\"job\"}");
  EXPECT_FALSE(fs::exists(half / "index.html"));
}

TEST_F(StoreTest, AnUploadedReportWhoseLocalCopyFailsKeepsItsKeysAndSaysSo) {
  service_.script({{"create", {created("dk-9")}}, {"upload", {{{"status", 200}, {"body", "null"}}}}});
  JobSession s = session();
  // A non-empty directory where the page should go: unpacking can't replace it.
  fs::path out = work_.path / "out";
  // index.html is a directory with content, so the page cannot take its place.
  fs::create_directories(out / "index.html" / "kept");
  auto outcome = store(&s, Writer{&calls_}, out);
  ASSERT_TRUE(outcome) << outcome.error().display();
  auto* uploaded = std::get_if<ReportOutcome::Uploaded>(&outcome->value);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->download_key, "dk-9");
  EXPECT_EQ(uploaded->directory, out);
  // The upload's keys survive a failed local copy; only local_copy_incomplete tells of it.
  EXPECT_TRUE(outcome->local_copy_incomplete);
  EXPECT_NE(log_.find("Failed to write report to disk: "), std::string::npos) << log_;
  // The existing directory and its content are left alone.
  EXPECT_TRUE(fs::is_directory(out / "index.html" / "kept"));
}

TEST_F(StoreTest, TheArchiveNeverHasANameInTheTemporaryDirectory) {
  // Looked at while the report is written and while it is uploaded: a process killed at either
  // moment leaves nothing there.
  service_.script({{"create", {created("dk")}}, {"upload", {{{"status", 200}, {"body", "null"}, {"hold", true}}}}});
  JobSession s = session();
  // Runs once without a session and once with one; only the second makes an upload, which the
  // looker thread observes.
  for (const JobSession* session : std::initializer_list<const JobSession*>{nullptr, &s}) {
    SCOPED_TRACE(session ? "uploaded" : "not uploaded");
    std::vector<std::string> seen_while_writing;
    auto writer = [&](vornet_crypt::Archiver& sink) -> kestrovin::Result<void> {
      for (const auto& entry : fs::directory_iterator(tmp_.path)) seen_while_writing.push_back(entry.path().string());
      return Writer{&calls_}(sink);
    };
    std::vector<std::string> seen_while_uploading;
    std::thread looker;
    if (session) {
      // Lists the directory while the upload is held at the fake, then lets it go, so the
      // operation cannot finish before the listing is taken.
      looker = std::thread([&] {
        service_.wait_for("upload", 1);
        for (const auto& entry : fs::directory_iterator(tmp_.path))
          seen_while_uploading.push_back(entry.path().string());
        service_.release();
      });
    }
    auto outcome = store(session, writer, work_.path / "out");
    if (looker.joinable()) looker.join();
    ASSERT_TRUE(outcome) << outcome.error().display();
    // The streamed front() is evaluated only when the expectation fails, and then the vector is
    // not empty.
    EXPECT_TRUE(seen_while_writing.empty()) << seen_while_writing.front();
    EXPECT_TRUE(seen_while_uploading.empty()) << seen_while_uploading.front();
    EXPECT_EQ(read_file(work_.path / "out" / "index.html"), "<html/>");
  }
}

TEST_F(StoreTest, OnlyAnUploadedArchiveIsCompressedAtTheStrongestLevel) {
  fs::path received = work_.path / "received.qrv";
  service_.script({{"create", {created("dk")}},
                   {"upload", {{{"status", 200}, {"body", "null"}, {"save_to", received.string()}}}}});
  JobSession s = session();
  for (const JobSession* session : std::initializer_list<const JobSession*>{nullptr, &s}) {
    int level = 0;
    auto writer = [&](vornet_crypt::Archiver& sink) -> kestrovin::Result<void> {
      // A reference dynamic_cast throws if the sink is of another type, so the test also checks
      // the archiver's type.
      level = dynamic_cast<vornet_crypt::ArchiverV1&>(sink).level();
      return Writer{&calls_}(sink);
    };
    auto outcome = store(session, writer, work_.path / "out");
    ASSERT_TRUE(outcome) << outcome.error().display();
    // The uploaded archive and the local-only one are compressed at different levels.
    EXPECT_EQ(level, session ? vornet_crypt::ARCHIVE_COMPRESSION_LEVEL
                             : vornet_crypt::ARCHIVE_LOCAL_COMPRESSION_LEVEL);
  }

  // What the service got: a frame of level 19, as zstd's own one-call compression of its tar.
  int fd = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = vornet_crypt::File::own(fd);
  // The first four bytes come before the encrypted frame and are skipped.
  ASSERT_TRUE(file.seek(4));
  auto frame = vornet_crypt::encryption::decrypt_v1(key_, file);
  ASSERT_TRUE(frame) << frame.error().display();
  const unsigned long long size = ZSTD_getFrameContentSize(frame->data(), frame->size());
  // Rejects a size too large to allocate, including the special values ZSTD_getFrameContentSize
  // returns for an unknown size or an error.
  ASSERT_LT(size, 1u << 20);
  std::vector<uint8_t> tar(size);
  ASSERT_EQ(ZSTD_decompress(tar.data(), tar.size(), frame->data(), frame->size()), size);
  std::vector<uint8_t> expected(ZSTD_compressBound(tar.size()));
  expected.resize(ZSTD_compress(expected.data(), expected.size(), tar.data(), tar.size(), 19));
  // Compressing the tar once at level 19 must reproduce the received frame byte for byte.
  EXPECT_TRUE(std::equal(frame->begin(), frame->end(), expected.begin(), expected.end()));
}
