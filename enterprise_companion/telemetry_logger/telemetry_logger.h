#ifndef ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
#define ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_

// TelemetryLogger<T> collects telemetry events of type T in memory, on a
// pool sequence of its own, and uploads them in batches through its
// delegate when flushed.
//
// This body keeps the events and hands each flush's batch to the delegate
// as one request; the request envelope, the response's cool-down and the
// retry of unacknowledged events come with the logger's own work.
//
// Shared by reference with a thread-safe count; the last reference deletes
// the logger on its own sequence, with the delegate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"

namespace enterprise_companion {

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

  static base::RefPtr<TelemetryLogger> Create(
      std::unique_ptr<Delegate> delegate,
      std::optional<base::Time> next_allowed_attempt_time,
      bool transmit_on_cooldown_end) {
    (void)next_allowed_attempt_time;
    return base::RefPtr<TelemetryLogger>(new TelemetryLogger(
        std::move(delegate), transmit_on_cooldown_end));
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

  // Uploads what is pending; `done` runs on the calling sequence once the
  // attempt is over.
  void Flush(base::OnceClosure done) {
    VLOG(2) << "Flush";
    base::RefPtr<base::SequencedTaskRunner> reply_runner =
        base::GetCurrentSequencedTaskRunner();
    task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            &TelemetryLogger::Transmit, base::RefPtr<TelemetryLogger>(this),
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
  ~TelemetryLogger() { VLOG(1) << "~TelemetryLogger"; }

  void DoLog(T event) {
    VLOG(2) << "DoLog";
    pending_.push_back(std::move(event));
  }

  void Transmit(base::OnceClosure done) {
    if (transmitting_ || pending_.empty()) {
      std::move(done).Run();
      return;
    }
    transmitting_ = true;
    std::vector<T> events = std::move(pending_);
    pending_.clear();
    delegate_->DoPostRequest(
        delegate_->AggregateAndSerializeEvents(events),
        base::BindOnce(
            [](base::RefPtr<TelemetryLogger> self, base::OnceClosure done,
               std::optional<int>, std::optional<std::string>) {
              self->transmitting_ = false;
              std::move(done).Run();
            },
            base::RefPtr<TelemetryLogger>(this), std::move(done)));
  }

  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  const std::unique_ptr<Delegate> delegate_;
  const bool transmit_on_cooldown_end_;
  bool transmitting_ = false;
  std::vector<T> pending_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace enterprise_companion

#endif  // ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
