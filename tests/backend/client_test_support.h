#pragma once
// Test support for the report-service client: the fake service (fake_report_service.py) run as
// a child process on the loopback address, a thread spawner whose threads the test joins, and a
// clock/random/sleep under the test's control.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"
#include "vornet_client/thread_spawner.h"
#include "vornet_client/timing.h"

extern char** environ;

namespace client_test {

using nlohmann::json;

class FakeReportService {
 public:
  FakeReportService() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(KESTROVIN_BACKEND_TEST_DIR) + "/fake_report_service.py";
    const char* argv[] = {KESTROVIN_TEST_PYTHON, "-u", script.c_str(), nullptr};
    if (posix_spawn(&pid_, KESTROVIN_TEST_PYTHON, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The service prints its port once it listens: the handshake before any request.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      ADD_FAILURE() << "the fake report service did not start: " << line;
      return;
    }
    port_ = std::stoi(line.substr(5));
  }
  ~FakeReportService() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  FakeReportService(const FakeReportService&) = delete;
  FakeReportService& operator=(const FakeReportService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(const json& answers) { control("POST", "/_control/script", answers.dump()); }
  void release() { control("POST", "/_control/release", ""); }
  json requests() { return json::parse(control("GET", "/_control/requests", "")); }
  std::vector<json> requests_of(const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }
  // Returns once `count` requests of `kind` have arrived.
  void wait_for(const std::string& kind, int count) {
    control("GET", "/_control/wait?kind=" + kind + "&count=" + std::to_string(count), "");
  }

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    CURL* h = curl_easy_init();
    std::string answer;
    std::string url = base_url() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    EXPECT_EQ(rc, CURLE_OK) << path;
    EXPECT_EQ(status, 200) << path;
    return answer;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The spawner the profiler would supply, backed by std::thread so the test can join.
class TestThreads {
 public:
  TestThreads() {
    vornet_client::set_thread_spawner([this](std::function<void()> body,
                                             vornet_client::ThreadTable) -> kestrovin::Result<void> {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(body));
      return {};
    });
  }
  ~TestThreads() {
    join_all();
    vornet_client::set_thread_spawner({});
  }
  void join_all() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
  }
  size_t started() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A clock that moves only when the client sleeps, a fixed random value, and a record of every
// sleep with the thread that slept.
class FakeTiming {
 public:
  struct Sleep {
    std::chrono::nanoseconds duration;
    std::thread::id thread;
  };

  double random = 0.0;
  // Added to the clock on every sleep, besides the sleep itself.
  std::chrono::nanoseconds extra_per_sleep{0};
  // Called on the sleeping thread before the sleep is recorded.
  std::function<void(std::chrono::nanoseconds)> on_sleep;

  vornet_client::Timing timing() {
    return vornet_client::Timing{
        [this] {
          std::lock_guard lock(mutex_);
          return now_;
        },
        [this] { return random; },
        [this](std::chrono::nanoseconds d) {
          if (on_sleep) on_sleep(d);
          std::lock_guard lock(mutex_);
          now_ += d + extra_per_sleep;
          sleeps_.push_back({d, std::this_thread::get_id()});
        },
    };
  }
  std::vector<Sleep> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<Sleep> sleeps_;
};

// Routes the client's log lines to standard error once, for capture.
inline void install_logger_once() {
  if (!kestrovin::log::is_installed()) (void)kestrovin::log::install_logger();
}

}  // namespace client_test
