#ifndef ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
#define ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_

// TelemetryLogger<T> collects telemetry events of type T in memory, on a
// pool sequence of its own, and uploads them in batches through its
// delegate when flushed, honouring a cool-down that the endpoint may
// lengthen but never shorten below the delegate's minimum.
//
// Every upload carries the whole upload queue: events of an upload that
// was not acknowledged (no answer, or a status outside 2xx and 4xx) are
// sent again, ahead of newer ones. A 2xx or 4xx answer drops them. Events
// live in memory only; the next allowed upload time is what the delegate
// persists.
//
// Shared by reference with a thread-safe count; the last reference deletes
// the logger on its own sequence, with the delegate.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "enterprise_companion/telemetry_logger/proto/log_request.pb.h"

namespace enterprise_companion {

// The client type of every request this system sends.
inline constexpr int32_t kTelemetryClientType = 39;

// Milliseconds since 1970-01-01 UTC; 0 for a null time, saturated for an
// infinite one.
inline int64_t TelemetryTimeMs(base::Time time) {
  if (time.is_null()) return 0;
  if (time.is_max()) return std::numeric_limits<int64_t>::max();
  if (time.is_min()) return std::numeric_limits<int64_t>::min();
  return (time - base::Time::UnixEpoch()).InMilliseconds();
}

template <typename T>
class TelemetryLogger {
 public:
  // The product's side of the logger; used on the logger's sequence only.
  class Delegate {
   public:
    using ResponseCallback =
        base::OnceCallback<void(std::optional<int> http_status,
                                std::optional<std::string> response_body)>;

    virtual ~Delegate() = default;
    // Persists the next time an upload may be tried.
    virtual void StoreNextAllowedAttemptTime(base::Time time,
                                             base::OnceClosure done) = 0;
    // Sends one upload; `callback` runs on the calling sequence.
    virtual void DoPostRequest(const std::string& request_body,
                               ResponseCallback callback) = 0;
    virtual int32_t GetLogIdentifier() const = 0;
    virtual std::string AggregateAndSerializeEvents(
        const std::vector<T>& events) const = 0;
    virtual base::TimeDelta MinimumCooldownTime() const = 0;
  };

  // A future `next_allowed_attempt_time` starts the logger in cool-down.
  // With `transmit_on_cooldown_end`, the end of a cool-down uploads.
  static base::RefPtr<TelemetryLogger> Create(
      std::unique_ptr<Delegate> delegate,
      std::optional<base::Time> next_allowed_attempt_time,
      bool transmit_on_cooldown_end) {
    base::RefPtr<TelemetryLogger> logger(
        new TelemetryLogger(std::move(delegate), transmit_on_cooldown_end));
    logger->task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&TelemetryLogger::SetInitialCooldownIfExists,
                                  logger, next_allowed_attempt_time));
    return logger;
  }

  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

  // Callable on any sequence.
  void Log(const T& event) {
    VLOG(2) << "Log";
    task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&TelemetryLogger::DoLog,
                                  base::RefPtr<TelemetryLogger>(this), event));
  }

  // Uploads what is pending and queued unless an upload is in flight or a
  // cool-down runs; `done` runs on the calling sequence once the attempt
  // is over (at once when it is skipped).
  void Flush(base::OnceClosure done) {
    VLOG(2) << "Flush";
    base::RefPtr<base::SequencedTaskRunner> reply_runner =
        base::GetCurrentSequencedTaskRunner();
    task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(&TelemetryLogger::Transmit,
                       base::RefPtr<TelemetryLogger>(this),
                       base::BindOnce(
                           [](base::RefPtr<base::SequencedTaskRunner> runner,
                              base::OnceClosure done) {
                             runner->PostTask(FROM_HERE, std::move(done));
                           },
                           reply_runner, std::move(done))));
  }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (!ref_count_.Decrement()) return;
    if (task_runner_->RunsTasksInCurrentSequence()) {
      delete this;
      return;
    }
    task_runner_->DeleteSoon(FROM_HERE, this);
  }

 private:
  friend class base::SequencedTaskRunner;

  TelemetryLogger(std::unique_ptr<Delegate> delegate,
                  bool transmit_on_cooldown_end)
      : task_runner_(base::CreatePoolSequencedTaskRunner(base::TaskTraits())),
        delegate_(std::move(delegate)),
        transmit_on_cooldown_end_(transmit_on_cooldown_end) {}
  ~TelemetryLogger() {
    VLOG(1) << "~TelemetryLogger";
    cooldown_timer_.Stop();
  }

  void DoLog(T event) {
    VLOG(2) << "DoLog";
    pending_.push_back(std::move(event));
  }

  void Transmit(base::OnceClosure done) {
    if (transmitting_) {
      VLOG(2) << "Transmit skipped when there's an active one.";
      std::move(done).Run();
      return;
    }
    if (cooldown_timer_.IsRunning()) {
      VLOG(2) << "Transmit skipped in cool down period.";
      std::move(done).Run();
      return;
    }
    if (!pending_.empty()) {
      for (T& event : pending_) upload_queue_.push_back(std::move(event));
      pending_.clear();
    } else if (upload_queue_.empty()) {
      VLOG(2) << "No events to transmit.";
      std::move(done).Run();
      return;
    }
    const base::Time now = base::TimeNow();
    VLOG(2) << "Transmitting " << upload_queue_.size() << " events at " << now;
    transmitting_ = true;

    const int64_t now_ms = TelemetryTimeMs(now);
    telemetry_logger::proto::LogRequest request;
    request.set_request_time_ms(now_ms);
    request.mutable_client_info()->set_client_type(kTelemetryClientType);
    request.set_log_source(delegate_->GetLogIdentifier());
    telemetry_logger::proto::LogEvent* event = request.add_log_events();
    event->set_event_time_ms(now_ms);
    event->set_extension_bytes(
        delegate_->AggregateAndSerializeEvents(upload_queue_));
    delegate_->DoPostRequest(
        request.SerializeAsString(),
        base::BindOnce(&TelemetryLogger::OnResponseReceived,
                       base::RefPtr<TelemetryLogger>(this), std::move(done)));
  }

  void OnResponseReceived(base::OnceClosure done,
                          std::optional<int> http_status,
                          std::optional<std::string> body) {
    VLOG(1) << "OnResponseReceived: status=" << http_status.value_or(0);
    transmitting_ = false;
    if (http_status && ((*http_status >= 200 && *http_status <= 299) ||
                        (*http_status >= 400 && *http_status <= 499))) {
      VLOG(2) << "Clearing the upload queue.";
      upload_queue_.clear();
    }
    const base::TimeDelta minimum = delegate_->MinimumCooldownTime();
    telemetry_logger::proto::LogResponse response;
    if (body && response.ParseFromString(*body)) {
      const base::TimeDelta asked =
          base::TimeDelta::FromMicroseconds(1) * response.cooldown_ms() * 1000;
      const base::TimeDelta cooldown = asked > minimum ? asked : minimum;
      VLOG(1) << "Cooldown time received from server: "
              << response.cooldown_ms() << " ms";
      SetCooldown(cooldown);
      delegate_->StoreNextAllowedAttemptTime(base::TimeNow() + cooldown,
                                             base::DoNothing());
    } else {
      VLOG(1) << "Failed to parse log response proto, response body: "
              << body.value_or("");
      SetCooldown(minimum);
    }
    std::move(done).Run();
  }

  void SetCooldown(base::TimeDelta delay) {
    CHECK(!cooldown_timer_.IsRunning());
    if (delay.is_negative()) return;
    VLOG(2) << "Set cool down time: " << delay.InMilliseconds() << "ms, "
            << base::TimeNow() + delay;
    cooldown_timer_.Start(
        FROM_HERE, delay,
        base::BindOnce(
            [](TelemetryLogger* self) {
              if (self->transmit_on_cooldown_end_) {
                self->Transmit(base::DoNothing());
              }
            },
            // The timer is the logger's own and stops with it.
            this));
  }

  void SetInitialCooldownIfExists(std::optional<base::Time> time) {
    CHECK(!cooldown_timer_.IsRunning());
    if (!time) return;
    VLOG(2) << "SetInitialCooldownIfExists: next allowed attempt time: "
            << *time;
    SetCooldown(*time - base::TimeNow());
  }

  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  const std::unique_ptr<Delegate> delegate_;
  const bool transmit_on_cooldown_end_;
  bool transmitting_ = false;
  std::vector<T> pending_;
  std::vector<T> upload_queue_;
  base::OneShotTaskTimer cooldown_timer_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace enterprise_companion

#endif  // ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
