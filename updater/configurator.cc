/*
 * Builds the updater's configuration for the update engine. The constructor creates the persisted
 * data, the policy service that reads it, the package cache, the out-of-process unzipper and
 * patcher factories, and, when permitted, a remote event logger. Most getters pass through
 * external constants or policy, while the network and download factories are built on first use. A
 * separate ping-only configurator answers just what a ping needs: it uses placeholder persisted
 * data and crashes the process on any other call.
 */
#include "updater/configurator.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/immediate_crash.h"
#include "base/notreached.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "base/win/win_util.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/patcher.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/unzipper.h"
#include "updater/activity.h"
#include "updater/patcher.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"
#include "updater/prefs.h"
#include "updater/remote_event_logger.h"
#include "updater/unzipper.h"
#include "updater/updater_version.h"
#include "updater/usage_stats_permissions.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

constexpr char kProdId[] = "TarveluneUpdater";
constexpr char kOsLongName[] = "Windows";

// Each text becomes one URL, in the same order.
std::vector<url::Url> ToUrls(const std::vector<std::string>& texts) {
  std::vector<url::Url> urls;
  urls.reserve(texts.size());
  for (const std::string& text : texts) urls.emplace_back(text);
  return urls;
}

// `delay` scaled by a factor in [0, 1), in whole microseconds, saturated.
base::TimeDelta ScaleDelay(base::TimeDelta delay, double factor) {
  // For example, 10 seconds with factor 0.5 gives 5,000,000 microseconds. Values outside the int64
  // range are clamped, because converting such a double to int64 is undefined behavior in C++.
  const double us = static_cast<double>(delay.InMicroseconds()) * factor;
  if (std::isnan(us)) return base::TimeDelta();
  if (us >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return base::TimeDelta::FromMicroseconds(
        std::numeric_limits<int64_t>::max());
  }
  if (us <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return base::TimeDelta::FromMicroseconds(
        std::numeric_limits<int64_t>::min());
  }
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
}

}  // namespace

Configurator::Configurator(base::RefPtr<UpdaterPrefs> prefs,
                           base::RefPtr<ExternalConstants> external_constants,
                           UpdaterScope scope)
    : scope_(scope),
      prefs_(std::move(prefs)),
      external_constants_(std::move(external_constants)) {
  // The persisted data must exist before the policy service, which takes a pointer to it.
  persisted_data_ = base::MakeRefCounted<PersistedData>(
      scope_, prefs_->GetPrefService(),
      std::make_unique<ActivityStore>(scope_));
  policy_service_ = base::MakeRefCounted<PolicyService>(
      external_constants_, persisted_data_.get(), scope_);
  crx_cache_ = base::MakeRefCounted<update_client::CrxCache>(
      GetCrxCacheDirectory(scope_));
  unzipper_factory_ = base::MakeRefCounted<OutOfProcessUnzipperFactory>(scope_);
  patcher_factory_ = base::MakeRefCounted<OutOfProcessPatcherFactory>(scope_);

  // The event logger's delegate reads the managed-device answer when it is
  // made: it must be settled first.
  is_managed_device_ = base::win::IsEnterpriseManagedDevice();

  // Unless logging is permitted, `telemetry_logger_` stays null, and the network fetcher factory
  // is given that null.
  if (IsRemoteEventLoggingPermitted(
          scope_, persisted_data_->GetAppIds(),
          external_constants_->EventLoggingPermissionProvider())) {
    telemetry_logger_ = EventLogger::Create(
        std::make_unique<RemoteEventLoggerDelegate>(
            scope_, url::Url(external_constants_->EventLoggingUrl()),
            PolicyService::IsCloudManaged(), base::RefPtr<Configurator>(this),
            base::DefaultClockInstance()),
        persisted_data_->GetNextLoggingAttemptTime(),
        /*transmit_on_cooldown_end=*/false);
  }

  // The crash key is allocated once per process; its value is set on each construction.
  static base::debug::CrashKey* const managed_key =
      base::debug::AllocateCrashKey("managed",
                                    base::debug::CrashKeySize::Size32);
  base::debug::SetCrashKey(managed_key, *is_managed_device_ ? "true" : "false");
}

Configurator::~Configurator() = default;

base::TimeDelta Configurator::RandomizedStartDelay() const {
  // The initial delay is scaled by a random factor, giving a start somewhere between zero and the
  // full delay.
  return ScaleDelay(external_constants_->InitialDelay(), base::RandomDouble());
}

base::TimeDelta Configurator::GetCheckPeriod() const {
  const PolicyStatus<base::TimeDelta> period =
      policy_service_->GetLastCheckPeriod();
  // The process crashes if policy gives no effective check period.
  CHECK(period.has_effective());
  return period.policy();
}

base::TimeDelta Configurator::GetAuxiliaryDelay() const { return {}; }

base::TimeDelta Configurator::GetUpdateDelay() const { return {}; }

std::vector<url::Url> Configurator::GetUpdateUrls() const {
  return ToUrls(external_constants_->UpdateUrls());
}

std::vector<url::Url> Configurator::GetPingUrls() const {
  return GetUpdateUrls();
}

std::string Configurator::GetProdId() const { return kProdId; }

base::Version Configurator::GetProductVersion() const {
  return GetUpdaterVersion();
}

std::string Configurator::GetChannel() const { return {}; }

std::string Configurator::GetLang() const { return {}; }

std::string Configurator::GetOsLongName() const { return kOsLongName; }

std::map<std::string, std::string> Configurator::GetExtraRequestParams() const {
  return {};
}

std::string Configurator::GetDownloadPreference() const {
  const PolicyStatus<std::string> preference =
      policy_service_->GetDownloadPreference();
  // With no effective policy, the download preference is an empty string.
  return preference.has_effective() ? preference.policy() : std::string();
}

base::RefPtr<update_client::NetworkFetcherFactory>
Configurator::GetNetworkFetcherFactory() {
  // Built on first call with the proxy settings policy gives at that moment; later calls reuse the
  // same factory.
  if (!network_fetcher_factory_) {
    network_fetcher_factory_ = base::MakeRefCounted<NetworkFetcherFactory>(
        GetProxyConfiguration(*policy_service_), telemetry_logger_, scope_);
  }
  return network_fetcher_factory_;
}

base::RefPtr<update_client::DownloaderFactory>
Configurator::GetCrxDownloaderFactory() {
  if (!crx_downloader_factory_) {
    // Downloads go through the same network fetcher factory as update checks.
    crx_downloader_factory_ =
        update_client::MakeDownloaderFactory(GetNetworkFetcherFactory());
  }
  return crx_downloader_factory_;
}

base::RefPtr<update_client::UnzipperFactory>
Configurator::GetUnzipperFactory() {
  return unzipper_factory_;
}

base::RefPtr<update_client::PatcherFactory> Configurator::GetPatcherFactory() {
  return patcher_factory_;
}

bool Configurator::EnabledBackgroundDownloader() const { return false; }

bool Configurator::EnabledCupSigning() const {
  return external_constants_->UseCup();
}

prefs::PrefService* Configurator::GetPrefs() const {
  return prefs_->GetPrefService();
}

update_client::EnginePersistedData* Configurator::GetEnginePersistedData()
    const {
  return persisted_data_.get();
}

bool Configurator::IsPerUserInstall() const {
  // Any scope other than system counts as a per-user install.
  return scope_ != UpdaterScope::kSystem;
}

std::unique_ptr<update_client::ProtocolFactory>
Configurator::GetProtocolHandlerFactory() const {
  return std::make_unique<update_client::JsonProtocolFactory>();
}

std::optional<bool> Configurator::IsMachineExternallyManaged() const {
  const std::optional<bool> override_value =
      external_constants_->ManagedDeviceOverride();
  // An external override wins over the value detected when the configurator was built.
  return override_value ? override_value : is_managed_device_;
}

update_client::UpdaterStateProvider Configurator::GetUpdaterStateProvider()
    const {
  // The provider ignores its flag and always returns empty attributes.
  return base::BindRepeating(
      [](bool) { return update_client::UpdaterStateAttributes(); });
}

base::RefPtr<update_client::CrxCache> Configurator::GetCrxCache() const {
  return crx_cache_;
}

// Returns false here; CheckForUpdatesTask asks the policy service about suppression instead.
bool Configurator::AreUpdatesSuppressed() const { return false; }

base::RefPtr<PersistedData> Configurator::GetPersistedData() const {
  return persisted_data_;
}

base::RefPtr<PolicyService> Configurator::GetPolicyService() const {
  return policy_service_;
}

int32_t Configurator::GetCrxVerifierFormat() const {
  return external_constants_->CrxVerifierFormat();
}

void Configurator::GetOptionalExternalValue(
    std::optional<std::vector<std::string>>* value) const {
  *value = external_constants_->OptionalList();
}

void Configurator::GetExternalTimeSpan(base::TimeDelta* value) const {
  *value = external_constants_->MinimumEventLoggingCooldown();
}

base::RefPtr<EventLogger> Configurator::GetEventLogger() const {
  return telemetry_logger_;
}

namespace {

// Ends the process: an operation that pings never use was called.
[[noreturn]] void Unreachable() {
  // IMMEDIATE_CRASH makes sure the process ends, which keeps the [[noreturn]] promise.
  NOTREACHED();
  IMMEDIATE_CRASH();
}

// Stands in for the persisted data where pings need none. A ping still
// asks for the app's install id, install date and cohort: it is answered
// "unknown", so that the ping goes out without them. Any other use is a
// broken invariant.
class PlaceholderPersistedData : public update_client::EnginePersistedData {
 public:
  // The request leaves out an install date of this value.
  static constexpr int32_t kInstallDateUnknown = -2;

  void SetLastUpdateCheckError(
      const update_client::CategorizedError&) override {
    Unreachable();
  }
  int32_t GetDateLastCheck(const std::string&) const override { Unreachable(); }
  int32_t GetDateLastActive(const std::string&) const override {
    Unreachable();
  }
  std::string GetPingFreshness(const std::string&) const override {
    Unreachable();
  }
  void SetDateLastData(const std::vector<std::string>&, int32_t,
                       base::OnceClosure) override {
    Unreachable();
  }
  void SetDateLastActive(const std::string&, int32_t) override {
    Unreachable();
  }
  void SetDateLastCheck(const std::string&, int32_t) override { Unreachable(); }
  // Only the install date, install id and cohort reads are answered; everything else crashes.
  int32_t GetInstallDate(const std::string&) const override {
    return kInstallDateUnknown;
  }
  void SetInstallDate(const std::string&, int32_t) override { Unreachable(); }
  std::string GetInstallId(const std::string&) const override { return {}; }
  void SetInstallId(const std::string&, const std::string&) override {
    Unreachable();
  }
  std::string GetCohort(const std::string&) const override { return {}; }
  std::string GetCohortHint(const std::string&) const override { return {}; }
  std::string GetCohortName(const std::string&) const override { return {}; }
  void SetCohort(const std::string&, const std::string&) override {
    Unreachable();
  }
  void SetCohortHint(const std::string&, const std::string&) override {
    Unreachable();
  }
  void SetCohortName(const std::string&, const std::string&) override {
    Unreachable();
  }
  void GetActiveBits(
      const std::vector<std::string>&,
      update_client::ActivityDataService::ActiveBitsCallback) const override {
    Unreachable();
  }
  int32_t GetDaysSinceLastCheck(const std::string&) const override {
    Unreachable();
  }
  int32_t GetDaysSinceLastActive(const std::string&) const override {
    Unreachable();
  }
  base::Version GetProductVersion(const std::string&) const override {
    Unreachable();
  }
  void SetProductVersion(const std::string&, const base::Version&) override {
    Unreachable();
  }
  base::Version GetMaxPreviousProductVersion(
      const std::string&) const override {
    Unreachable();
  }
  void SetMaxPreviousProductVersion(const std::string&,
                                    const base::Version&) override {
    Unreachable();
  }
  std::string GetFingerprint(const std::string&) const override {
    Unreachable();
  }
  void SetFingerprint(const std::string&, const std::string&) override {
    Unreachable();
  }
  base::Time GetThrottleUpdatesUntil() const override { Unreachable(); }
  void SetThrottleUpdatesUntil(base::Time) override { Unreachable(); }
};

class PingConfigurator : public update_client::Configurator {
 public:
  // Each ping configurator makes its own external constants and reads no policy.
  explicit PingConfigurator(UpdaterScope scope)
      : scope_(scope),
        external_constants_(CreateExternalConstants()),
        persisted_data_(std::make_unique<PlaceholderPersistedData>()) {}

  // Pings use none of these.
  base::TimeDelta RandomizedStartDelay() const override { Unreachable(); }
  base::TimeDelta GetCheckPeriod() const override { Unreachable(); }
  base::TimeDelta GetAuxiliaryDelay() const override { Unreachable(); }
  base::TimeDelta GetUpdateDelay() const override { Unreachable(); }
  std::vector<url::Url> GetUpdateUrls() const override { Unreachable(); }
  base::RefPtr<update_client::DownloaderFactory> GetCrxDownloaderFactory()
      override {
    Unreachable();
  }
  base::RefPtr<update_client::UnzipperFactory> GetUnzipperFactory() override {
    Unreachable();
  }
  base::RefPtr<update_client::PatcherFactory> GetPatcherFactory() override {
    Unreachable();
  }
  bool EnabledBackgroundDownloader() const override { Unreachable(); }
  bool EnabledCupSigning() const override { Unreachable(); }
  prefs::PrefService* GetPrefs() const override { Unreachable(); }
  update_client::UpdaterStateProvider GetUpdaterStateProvider() const override {
    Unreachable();
  }
  base::RefPtr<update_client::CrxCache> GetCrxCache() const override {
    Unreachable();
  }
  bool AreUpdatesSuppressed() const override { Unreachable(); }

  std::vector<url::Url> GetPingUrls() const override {
    // Pings go to the update URLs.
    return ToUrls(external_constants_->UpdateUrls());
  }
  std::string GetProdId() const override { return kProdId; }
  base::Version GetProductVersion() const override {
    return GetUpdaterVersion();
  }
  std::string GetChannel() const override { return {}; }
  std::string GetLang() const override { return {}; }
  std::string GetOsLongName() const override { return kOsLongName; }
  std::map<std::string, std::string> GetExtraRequestParams() const override {
    return {};
  }
  std::string GetDownloadPreference() const override { return {}; }
  base::RefPtr<update_client::NetworkFetcherFactory> GetNetworkFetcherFactory()
      override {
    // Built on first use without proxy settings or an event logger.
    if (!network_fetcher_factory_) {
      network_fetcher_factory_ = base::MakeRefCounted<NetworkFetcherFactory>(
          std::nullopt, nullptr, scope_);
    }
    return network_fetcher_factory_;
  }
  update_client::EnginePersistedData* GetEnginePersistedData() const override {
    return persisted_data_.get();
  }
  bool IsPerUserInstall() const override {
    return scope_ != UpdaterScope::kSystem;
  }
  std::unique_ptr<update_client::ProtocolFactory> GetProtocolHandlerFactory()
      const override {
    return std::make_unique<update_client::JsonProtocolFactory>();
  }
  std::optional<bool> IsMachineExternallyManaged() const override {
    // Only the override is reported; no detection runs here.
    return external_constants_->ManagedDeviceOverride();
  }

 private:
  ~PingConfigurator() override = default;

  const UpdaterScope scope_;
  const base::RefPtr<ExternalConstants> external_constants_;
  const std::unique_ptr<PlaceholderPersistedData> persisted_data_;
  base::RefPtr<update_client::NetworkFetcherFactory> network_fetcher_factory_;
};

}  // namespace

base::RefPtr<update_client::Configurator> MakePingConfigurator(
    UpdaterScope scope) {
  // Each call builds a new configurator, so each gets its own fetcher factory.
  return base::MakeRefCounted<PingConfigurator>(scope);
}

}  // namespace updater
