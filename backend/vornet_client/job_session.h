#pragma once
// One job's session with the report service. Registering starts a background thread that
// creates the job at the service, retrying with exponential back-off; uploading starts a thread
// that waits for the registration, tries the upload up to five times while its caller still
// waits, and hands its result to a caller that waits a bounded time. The job, the registration thread and every upload thread
// share the session's state; it lives until the last of them lets go.
//
// Threads come from the injected spawner (thread_spawner.h). Status texts may hold the HTTP
// client's error texts, which never carry the credentials.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "util/result.h"
#include "vornet_client/api.h"
#include "vornet_client/credentials.h"
#include "vornet_client/timing.h"

namespace vornet_client {

inline constexpr const char* UPLOAD_NOT_STARTED = "Not started, blocked on job registration.";
inline constexpr const char* UPLOAD_TRYING = "trying to upload";
inline constexpr int UPLOAD_ATTEMPTS = 5;
inline constexpr int REGISTRATION_POLLS = 100;
inline constexpr std::chrono::milliseconds UPLOAD_PAUSE{50};

struct JobRegistrationStatus {
  struct Unregistered {
    std::string message;  // the last failed attempt's text; empty before the first failure
  };
  struct Registered {
    api::CreateJobResult answer;
  };
  std::variant<Unregistered, Registered> value = Unregistered{};

  // "unregistered (<message>)" or "registered (id: <uuid>)".
  std::string display() const;
};

class JobSessionInner {
 public:
  JobSessionInner(std::string base_url, Credentials credentials, Timing timing);

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;
  void cancel_registration() { cancelled_.store(true, std::memory_order_release); }

  // Body of the registration thread.
  void register_() noexcept;
  // Body of an upload thread, which reads the archive through the descriptor `archive`: the
  // download key, or why the upload failed. Asks `wanted` before every attempt and stops once
  // nobody waits for it any more. Cancels the registration as it ends, however it ends.
  kestrovin::Result<std::optional<std::string>> finish_job(int archive, const std::function<bool()>& wanted) noexcept;

 private:
  void run_registration();
  kestrovin::Result<std::optional<std::string>> run_upload(int archive, const std::function<bool()>& wanted);
  void set_status(JobRegistrationStatus status);
  void set_upload_status(std::string status);

  const std::string base_url_;
  const Credentials credentials_;
  const Timing timing_;
  mutable std::mutex status_mutex_;
  JobRegistrationStatus status_;
  mutable std::mutex upload_status_mutex_;
  std::string upload_status_ = UPLOAD_NOT_STARTED;
  std::atomic<bool> cancelled_{false};
};

class JobSession {
 public:
  // Builds the session and starts its registration thread without waiting for it. Fails only
  // when no thread can be started.
  static kestrovin::Result<JobSession> register_(std::string base_url, std::string api_access_key,
                                                 std::string api_secret_key, Timing timing = Timing::system());

  // The service's answer once the job is registered.
  std::optional<api::CreateJobResult> registration_info() const;

  // Uploads the archive open at the descriptor `archive` (read from its start; the caller keeps
  // the descriptor) on a thread of its own, which shares the caller's descriptor table, and waits
  // for it at most `wait_for`. The download key (absent when the service gave none), or an error
  // whose message tells what happened and shows both status texts. After a time-out the upload
  // thread finishes the attempt it is in, if any, and makes no other.
  kestrovin::Result<std::optional<std::string>> upload(int archive, std::chrono::nanoseconds wait_for) const;

  const std::shared_ptr<JobSessionInner>& inner() const { return inner_; }

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace vornet_client
