#ifndef UPDATER_REMOTE_EVENT_LOGGER_H_
#define UPDATER_REMOTE_EVENT_LOGGER_H_

// RemoteEventLoggerDelegate: the updater's side of the telemetry logger. It
// names the log, sets the minimum cool-down between uploads, describes this
// updater in every batch and keeps the next allowed upload time in the
// persisted data.
//
// Made on the configurator's (main) sequence, which it remembers as its
// home: the network fetcher is made and completes there, and the persisted
// data is read and written there only. Uploads carry the logging cookie
// ("Cookie: NID=...") that the endpoint set before, until it expires.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "updater/net/network.h"
#include "updater/protos/telemetry.pb.h"
#include "updater/util/updater_scope.h"
#include "url/url.h"

namespace updater {

class Configurator;
class PersistedData;
struct RemoteLoggingCookie;

// The "NID" cookie of a "Set-Cookie" header: its value and expiry (the
// "expires" attribute, any letter case, else 180 days after
// `request_time`); nullopt without a non-empty "NID" (exact case).
std::optional<RemoteLoggingCookie> ParseLoggingCookie(
    std::string_view set_cookie, base::Time request_time);

// Uploads what `logger` holds; `done` runs on the calling sequence once
// the attempt is over, at once without a logger. The server's shut-down
// waits for it.
void FlushEventLogger(base::RefPtr<EventLogger> logger, base::OnceClosure done);

class RemoteEventLoggerDelegate : public EventLogger::Delegate {
 public:
  // The log identifier of the updater's telemetry.
  static constexpr int32_t kLogIdentifier = 2545;

  RemoteEventLoggerDelegate(UpdaterScope scope, const url::Url& endpoint,
                            bool is_cloud_managed,
                            base::RefPtr<Configurator> configurator,
                            const base::Clock* clock);
  ~RemoteEventLoggerDelegate() override;

  // EventLogger::Delegate:
  void StoreNextAllowedAttemptTime(base::Time time,
                                   base::OnceClosure done) override;
  void DoPostRequest(const std::string& request_body,
                     ResponseCallback callback) override;
  int32_t GetLogIdentifier() const override;
  std::string AggregateAndSerializeEvents(
      const std::vector<proto::Tavik4Metric>& events) const override;
  base::TimeDelta MinimumCooldownTime() const override;

  const proto::Tavik4UsageStatsMetadata& metadata() const { return metadata_; }

 private:
  const url::Url endpoint_;
  proto::Tavik4UsageStatsMetadata metadata_;
  base::TimeDelta minimum_cooldown_;
  const base::RefPtr<Configurator> configurator_;
  const base::Clock* const clock_;
  const base::RefPtr<PersistedData> persisted_data_;
  const base::RefPtr<base::SequencedTaskRunner> home_runner_;
};

}  // namespace updater

#endif  // UPDATER_REMOTE_EVENT_LOGGER_H_
