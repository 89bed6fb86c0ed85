#include "vornet_client/job_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "util/log.h"
#include "util/os_error.h"
#include "vornet_client/backoff.h"
#include "vornet_client/thread_spawner.h"

namespace vornet_client {

namespace {

using kestrovin::Error;
using kestrovin::Result;
using UploadResult = Result<std::optional<std::string>>;

constexpr const char* TARGET = "vornet_client";
constexpr std::chrono::milliseconds REGISTRATION_LOG_THRESHOLD{500};

using kestrovin::util::os_error_text;

// The error value's own message, without the context wrapped around it.
const std::string& own_text(const Error& error) { return error.chain().back(); }

// Carries one result from an upload thread to its waiter. The thread may outlive the wait.
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<UploadResult> value;
  bool sender_gone = false;
  bool receiver_gone = false;  // the wait ended without a result: nobody wants the upload any more
};

// The sending end: a thread that ends without sending still wakes the waiter.
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShot> slot) : slot_(std::move(slot)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
    slot_->ready.notify_all();
  }
  void send(UploadResult result) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->value) slot_->value.emplace(std::move(result));
    slot_->ready.notify_all();
  }
  bool wanted() const {
    std::lock_guard lock(slot_->mutex);
    return !slot_->receiver_gone;
  }

 private:
  std::shared_ptr<OneShot> slot_;
};

}  // namespace

std::string JobRegistrationStatus::display() const {
  if (const auto* registered = std::get_if<Registered>(&value))
    return "registered (id: " + registered->answer.id.to_string() + ")";
  return "unregistered (" + std::get<Unregistered>(value).message + ")";
}

JobSessionInner::JobSessionInner(std::string base_url, Credentials credentials, Timing timing)
    : base_url_(std::move(base_url)), credentials_(std::move(credentials)), timing_(std::move(timing)) {}

JobRegistrationStatus JobSessionInner::registration_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::string JobSessionInner::upload_status() const {
  std::lock_guard lock(upload_status_mutex_);
  return upload_status_;
}

void JobSessionInner::set_status(JobRegistrationStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string status) {
  std::lock_guard lock(upload_status_mutex_);
  upload_status_ = std::move(status);
}

void JobSessionInner::register_() noexcept {
  try {
    run_registration();
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the job then stays unregistered.
    try {
      set_status({JobRegistrationStatus::Unregistered{std::string("registration stopped: ") + e.what()}});
    } catch (...) {
    }
  } catch (...) {
  }
}

void JobSessionInner::run_registration() {
  ExponentialBackoff policy(ExponentialBackoff::REGISTRATION, timing_.now, timing_.random);
  for (;;) {
    if (cancelled_.load(std::memory_order_acquire)) return;
    auto answer = api::register_job(base_url_, credentials_);
    if (answer) {
      set_status({JobRegistrationStatus::Registered{std::move(*answer)}});
      return;
    }
    const http::HttpError& failure = answer.error();
    set_status({JobRegistrationStatus::Unregistered{failure.text}});
    // Every status below 500 is final: asking again would get the same answer.
    if (failure.status && *failure.status < 500) return;
    auto delay = policy.next_delay();
    if (!delay) return;
    if (*delay > REGISTRATION_LOG_THRESHOLD)
      kestrovin::log::error(TARGET, "=kestrovin= Failed to register with the server: {}", failure.text);
    timing_.sleep(*delay);
  }
}

UploadResult JobSessionInner::finish_job(int archive, const std::function<bool()>& wanted) noexcept {
  struct CancelOnExit {
    JobSessionInner& self;
    ~CancelOnExit() { self.cancel_registration(); }
  } cancel_on_exit{*this};
  try {
    return run_upload(archive, wanted);
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("the upload stopped: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error("the upload stopped"));
  }
}

UploadResult JobSessionInner::run_upload(int archive, const std::function<bool()>& wanted) {
  for (int polls = 0;;) {
    JobRegistrationStatus status = registration_status();
    if (const auto* unregistered = std::get_if<JobRegistrationStatus::Unregistered>(&status.value)) {
      if (++polls > REGISTRATION_POLLS) return std::unexpected(Error("Registration failed: " + unregistered->message));
      timing_.sleep(UPLOAD_PAUSE);
      continue;
    }
    const api::CreateJobResult& answer = std::get<JobRegistrationStatus::Registered>(status.value).answer;
    set_upload_status(UPLOAD_TRYING);
    for (int attempt = 0; attempt < UPLOAD_ATTEMPTS; ++attempt) {
      // The report was given up for lost when its waiter stopped waiting: no later attempt.
      if (!wanted()) return std::unexpected(Error("the report archive is gone: the wait for the upload has ended"));
      // Without a download key the service expects no report: nothing is sent.
      std::optional<int> fd;
      if (answer.download_key) fd = archive;
      auto uploaded = api::upload_report(base_url_, credentials_, answer.id, fd);
      if (uploaded) return answer.download_key;
      kestrovin::log::error(TARGET, "=kestrovin= Failed to finish the job: {}", uploaded.error().text);
      set_upload_status(uploaded.error().text);
      timing_.sleep(UPLOAD_PAUSE);
    }
    return std::unexpected(Error("Failed to finish the job: " + upload_status()));
  }
}

Result<JobSession> JobSession::register_(std::string base_url, std::string api_access_key, std::string api_secret_key,
                                         Timing timing) {
  auto inner = std::make_shared<JobSessionInner>(
      std::move(base_url), Credentials(std::move(api_access_key), std::move(api_secret_key)), std::move(timing));
  auto started = spawn_thread([inner] { inner->register_(); });
  if (!started) return std::unexpected(started.error().context("Failed to start the job registration"));
  return JobSession(std::move(inner));
}

std::optional<api::CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->registration_status();
  if (const auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value)) return registered->answer;
  return std::nullopt;
}

Result<std::optional<std::string>> JobSession::upload(int archive, std::chrono::nanoseconds wait_for) const {
  auto slot = std::make_shared<OneShot>();
  auto describe = [&](std::string head) {
    return head + "\nRegistration status:\n" + inner_->registration_status().display() + "\n\nUpload status:\n" +
           inner_->upload_status();
  };
  auto failed = [&](const std::string& text) { return std::unexpected(Error(describe("Error:\n" + text + "\n\n."))); };

  {
    // The upload thread's own descriptor of the archive, which it may keep after the wait ends.
    // It lives in this thread's table, which the upload thread shares: a descriptor table of its
    // own when this is the report's thread.
    const int own = ::fcntl(archive, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return failed("failed to open the report archive: " + os_error_text(errno));
    auto sender = std::make_shared<OneShotSender>(slot);
    auto started = spawn_thread(
        [inner = inner_, own, sender]() mutable noexcept {
          try {
            sender->send(inner->finish_job(own, [&sender] { return sender->wanted(); }));
          } catch (...) {
            // Nothing reaches the waiter then; it reports the wait as timed out.
          }
          ::close(own);
          sender.reset();
        },
        ThreadTable::Callers);
    if (!started) {
      ::close(own);
      return failed(own_text(started.error()));
    }
  }

  std::unique_lock lock(slot->mutex);
  slot->ready.wait_for(lock, wait_for, [&] { return slot->value.has_value() || slot->sender_gone; });
  std::optional<UploadResult> result = std::move(slot->value);
  if (!result) slot->receiver_gone = true;
  lock.unlock();
  if (!result) return std::unexpected(Error(describe("Upload timed out.")));
  if (!*result) return failed(own_text(result->error()));
  return std::move(**result);
}

}  // namespace vornet_client
