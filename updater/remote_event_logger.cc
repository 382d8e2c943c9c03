#include "updater/remote_event_logger.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/win/windows_version.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

std::string OsVersionText() {
  const base::win::WindowsVersionInfo::VersionNumber& number =
      base::win::WindowsVersionInfo::Instance().version_number();
  char text[48];
  std::snprintf(text, sizeof(text), "%u.%u.%u", number.major, number.minor,
                number.build);
  return text;
}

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

}  // namespace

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
  metadata_.set_enterprise_managed(
      configurator_->IsMachineExternallyManaged().value_or(false));
  configurator_->GetExternalTimeSpan(&minimum_cooldown_);
}

RemoteEventLoggerDelegate::~RemoteEventLoggerDelegate() = default;

void RemoteEventLoggerDelegate::StoreNextAllowedAttemptTime(
    base::Time time, base::OnceClosure done) {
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
  VLOG(1) << "DoPostRequest: " << request_body.size() << " bytes for "
          << endpoint_.GetSpec() << " not sent: uploads are not built yet.";
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback), std::nullopt, std::nullopt));
}

int32_t RemoteEventLoggerDelegate::GetLogIdentifier() const {
  return kLogIdentifier;
}

std::string RemoteEventLoggerDelegate::AggregateAndSerializeEvents(
    const std::vector<proto::Tavik4Metric>& events) const {
  proto::Tavik4UsageStatsExtension extension;
  *extension.mutable_metadata() = metadata_;
  for (const proto::Tavik4Metric& event : events) {
    *extension.add_metrics() = event;
  }
  return extension.SerializeAsString();
}

base::TimeDelta RemoteEventLoggerDelegate::MinimumCooldownTime() const {
  return minimum_cooldown_;
}

}  // namespace updater
