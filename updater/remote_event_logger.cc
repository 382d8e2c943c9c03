/*
 * Builds and sends the updater's telemetry uploads. The constructor fills the metadata once, and
 * AggregateAndSerializeEvents wraps each batch of events with a copy of it. DoPostRequest moves to
 * the home sequence, where PostLoggingRequest attaches the stored NID cookie, sends the request,
 * saves any new cookie and answers; the reply is then posted back to the caller's sequence.
 * ParseLoggingCookie turns a Set-Cookie header into the value and expiry kept in the persisted
 * data.
 */
#include "updater/remote_event_logger.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/time/date_text_parser.h"
#include "base/win/windows_version.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Formats major.minor.build, for example "10.0.22631".
std::string OsVersionText() {
  const base::win::WindowsVersionInfo::VersionNumber& number =
      base::win::WindowsVersionInfo::Instance().version_number();
  char text[48];
  std::snprintf(text, sizeof(text), "%u.%u.%u", number.major, number.minor,
                number.build);
  return text;
}

// Architectures not listed give an empty string.
std::string ArchitectureText() {
  switch (base::win::GetNativeProcessorArchitecture()) {
    case base::win::ProcessorArchitecture::kX86:
      return "x86";
    case base::win::ProcessorArchitecture::kX64:
      return "x86_64";
    case base::win::ProcessorArchitecture::kIA64:
      return "ia64";
    case base::win::ProcessorArchitecture::kArm64:
      return "arm64";
    default:
      return "";
  }
}

constexpr char kContentType[] = "application/x-protobuffer";
constexpr base::TimeDelta kDefaultCookieLifetime =
    base::TimeDelta::FromDays(180);

// The response-started callback records the HTTP status here, and the completion callback reads
// it. Both callbacks hold the shared state.
struct PostState {
  std::optional<int> status;
};

// On the home sequence: sends the body with the logging cookie, keeps the
// cookie the endpoint sets, and answers the status and body.
void PostLoggingRequest(base::RefPtr<Configurator> configurator,
                        const url::Url& endpoint, const std::string& body,
                        base::Time request_time,
                        EventLogger::Delegate::ResponseCallback callback) {
  std::unique_ptr<update_client::NetworkFetcher> fetcher =
      configurator->GetNetworkFetcherFactory()->Create();
  if (!fetcher) {
    VLOG(1) << "Failed to create network fetcher for logging request";
    std::move(callback).Run(std::nullopt, std::nullopt);
    return;
  }
  base::RefPtr<PersistedData> persisted_data = configurator->GetPersistedData();
  // Without a valid stored cookie, the header is sent as NID="".
  std::string cookie = "\"\"";
  if (std::optional<RemoteLoggingCookie> stored =
          persisted_data->GetRemoteLoggingCookie()) {
    // Expiry is judged at the request time taken from the delegate's clock. An expired cookie is
    // cleared and not sent.
    if (request_time < stored->expiration) {
      cookie = stored->value;
    } else {
      VLOG(1) << "Clearing expired logging cookie";
      persisted_data->ClearRemoteLoggingCookie();
    }
  }
  auto state = std::make_shared<PostState>();
  // The raw pointer is taken because the fetcher itself moves into the completion callback, which
  // keeps it alive until the request completes.
  update_client::NetworkFetcher* raw_fetcher = fetcher.get();
  raw_fetcher->PostRequest(
      endpoint, body, kContentType, {{"Cookie", "NID=" + cookie}},
      base::BindRepeating([](std::shared_ptr<PostState> state, int32_t status,
                             int64_t) { state->status = status; },
                          state),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](std::unique_ptr<update_client::NetworkFetcher> /*keep_alive*/,
             std::shared_ptr<PostState> state,
             base::RefPtr<PersistedData> persisted_data,
             base::Time request_time,
             EventLogger::Delegate::ResponseCallback callback,
             std::optional<std::string> response_body, int32_t net_error,
             const std::string&, const std::string&,
             const std::string& set_cookie, int64_t) {
            // On a network error both answers are null, the status is only logged, and any
            // Set-Cookie header is ignored.
            if (net_error != 0) {
              VLOG(1) << "Upload failed due to net error " << net_error;
              if (state->status) {
                VLOG(1) << "HTTP response code: " << *state->status;
              }
              std::move(callback).Run(std::nullopt, std::nullopt);
              return;
            }
            // The stored cookie is replaced only when the response sets a non-empty NID; otherwise
            // it is kept.
            if (std::optional<RemoteLoggingCookie> cookie =
                    ParseLoggingCookie(set_cookie, request_time)) {
              persisted_data->SetRemoteLoggingCookie(cookie->value,
                                                     cookie->expiration);
            }
            // The status is nullopt if the response-started callback never ran.
            std::move(callback).Run(state->status, std::move(response_body));
          },
          std::move(fetcher), state, persisted_data, request_time,
          std::move(callback)));
}

}  // namespace

void FlushEventLogger(base::RefPtr<EventLogger> logger,
                      base::OnceClosure done) {
  if (!logger) {
    std::move(done).Run();
    return;
  }
  logger->Flush(std::move(done));
}

std::optional<RemoteLoggingCookie> ParseLoggingCookie(
    std::string_view set_cookie, base::Time request_time) {
  std::optional<std::string> value;
  std::optional<base::Time> expiry;
  // The header is split on ';' and each piece trimmed. Pieces without '=' (attribute flags) are
  // skipped. A later NID or parseable expires overrides an earlier one, and an unparseable expires
  // leaves any earlier expiry in place.
  for (std::string_view piece : base::SplitStringPiecesByChars(
           set_cookie, ";", base::WhitespaceMode::Keep,
           base::SplitResultMode::WantAll)) {
    piece = base::TrimChars(piece, " \t\n\r\v\f", base::TrimPositions::All);
    const size_t equals = piece.find('=');
    if (piece.empty() || equals == std::string_view::npos) continue;
    const std::string_view name = piece.substr(0, equals);
    const std::string_view text = piece.substr(equals + 1);
    if (base::ToLowerAscii(name) == "expires") {
      base::Time time;
      if (base::ParseDateText(text, /*is_local=*/true, &time)) expiry = time;
    } else if (name == "NID" && !text.empty()) {
      value = std::string(text);
    }
  }
  // For example, "NID=abc; Path=/" with no expires gives "abc", expiring 180 days after
  // request_time.
  if (!value) return std::nullopt;
  return RemoteLoggingCookie{
      *value, expiry ? *expiry : request_time + kDefaultCookieLifetime};
}

// The current sequence becomes home. Cohort, version and management state are read once here, so
// later changes do not reach the metadata.
RemoteEventLoggerDelegate::RemoteEventLoggerDelegate(
    UpdaterScope scope, const url::Url& endpoint, bool is_cloud_managed,
    base::RefPtr<Configurator> configurator, const base::Clock* clock)
    : endpoint_(endpoint),
      configurator_(std::move(configurator)),
      clock_(clock),
      persisted_data_(configurator_->GetPersistedData()),
      home_runner_(base::GetCurrentSequencedTaskRunner()) {
  metadata_.set_platform(configurator_->GetOsLongName());
  metadata_.set_os_version(OsVersionText());
  metadata_.set_cpu_architecture(ArchitectureText());
  metadata_.set_t4_tavik_cohort_id(persisted_data_->GetCohort(kUpdaterAppId));
  metadata_.set_app_version(GetUpdaterVersion().GetString());
  metadata_.set_system_scope(scope == UpdaterScope::kSystem);
  metadata_.set_cloud_managed(is_cloud_managed);
  // An unknown management state counts as not managed.
  metadata_.set_enterprise_managed(
      configurator_->IsMachineExternallyManaged().value_or(false));
  // The cool-down is filled through the out-parameter.
  configurator_->GetExternalTimeSpan(&minimum_cooldown_);
}

RemoteEventLoggerDelegate::~RemoteEventLoggerDelegate() = default;

void RemoteEventLoggerDelegate::StoreNextAllowedAttemptTime(
    base::Time time, base::OnceClosure done) {
  // The write runs on the home sequence, and done then runs back on the calling sequence.
  home_runner_->PostTaskAndReply(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<PersistedData> persisted_data, base::Time time) {
            persisted_data->SetNextLoggingAttemptTime(time);
          },
          persisted_data_, time),
      std::move(done));
}

void RemoteEventLoggerDelegate::DoPostRequest(const std::string& request_body,
                                              ResponseCallback callback) {
  // The answer goes back to the logger's sequence.
  ResponseCallback reply = base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         ResponseCallback callback, std::optional<int> status,
         std::optional<std::string> body) {
        runner->PostTask(FROM_HERE, base::BindOnce(std::move(callback), status,
                                                   std::move(body)));
      },
      base::GetCurrentSequencedTaskRunner(), std::move(callback));
  // The request time is read from the clock here, at posting, on the calling sequence.
  home_runner_->PostTask(
      FROM_HERE, base::BindOnce(&PostLoggingRequest, configurator_, endpoint_,
                                request_body, clock_->Now(), std::move(reply)));
}

int32_t RemoteEventLoggerDelegate::GetLogIdentifier() const {
  return kLogIdentifier;
}

std::string RemoteEventLoggerDelegate::AggregateAndSerializeEvents(
    const std::vector<proto::Tavik4Metric>& events) const {
  proto::Tavik4UsageStatsExtension extension;
  *extension.mutable_metadata() = metadata_;
  // Events are added in the order given, after one copy of the metadata.
  for (const proto::Tavik4Metric& event : events) {
    *extension.add_metrics() = event;
  }
  return extension.SerializeAsString();
}

base::TimeDelta RemoteEventLoggerDelegate::MinimumCooldownTime() const {
  return minimum_cooldown_;
}

}  // namespace updater
