/*
 * Builds the records of a protocol 4.0 update request. MakeUpdateRequest fills the request-wide
 * part from its arguments and from the running system (Windows version, WOW64, CPU features,
 * physical memory) and takes the app records as given. Those come from MakeRequestApp, which in
 * turn takes the optional update-check and ping parts built by MakeRequestUpdateCheck and
 * MakeRequestPing. Every field is copied or read at call time, and each request gets a new request
 * id.
 */
#include "components/update_client/protocol_definition.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/system/cpu.h"
#include "base/system/sys_info.h"
#include "base/uuid.h"
#include "base/win/windows_version.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/utils.h"

namespace update_client {

// Only the moves are declared, so the implicit copies are deleted and App and UpdateRequest are
// move-only.
UpdateRequest::App::App() = default;
UpdateRequest::App::App(App&&) noexcept = default;
UpdateRequest::App& UpdateRequest::App::operator=(App&&) noexcept = default;
UpdateRequest::App::~App() = default;

UpdateRequest::UpdateRequest() = default;
UpdateRequest::UpdateRequest(UpdateRequest&&) noexcept = default;
UpdateRequest& UpdateRequest::operator=(UpdateRequest&&) noexcept = default;
UpdateRequest::~UpdateRequest() = default;

int32_t PhysicalMemoryGiB(int64_t bytes) {
  // Divides by 2^30 and rounds halves away from zero: 1610612736 bytes (1.5 GiB) gives 2, while
  // one byte short of 3 GiB gives 3; a negative count gives a negative result.
  const double gib = std::round(static_cast<double>(bytes) / (1 << 30));
  // Clamping comes before the cast because a double outside the int32 range makes the cast
  // undefined; a large int64 count can exceed that range after division.
  if (gib >= std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (gib <= std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(gib);
}

UpdateRequest MakeUpdateRequest(
    bool is_machine, const std::string& session_id,
    const std::string& updater_name, const std::string& version,
    const std::string& channel, const std::string& os_platform,
    const std::string& download_preference, std::optional<bool> domain_joined,
    const std::map<std::string, std::string>& additional_attributes,
    std::vector<UpdateRequest::App> apps) {
  // The shortest id that passes is "{}"; anything else stops the process here rather than sending
  // a malformed request.
  CHECK(session_id.size() >= 2 && session_id.front() == '{' &&
        session_id.back() == '}');
  UpdateRequest request;
  request.protocol_version = "4.0";
  request.is_machine = is_machine;
  request.session_id = session_id;
  // 38 leaves room for the two braces around a 36-character UUID text; reserve only sizes the
  // buffer, so a text of another length is still appended whole.
  request.request_id.reserve(38);
  request.request_id += '{';
  request.request_id += base::GenerateRandomUuid();
  request.request_id += '}';
  request.updater_name = updater_name;
  request.updater_version = version;
  // The same version and channel are reported both as the updater's and as the product's.
  request.product_version = version;
  request.updater_channel = channel;
  request.product_channel = channel;
  // Operating system and architecture are fixed strings; only `is_wow64` depends on whether the
  // process is x86 running on an x64 host.
  request.operating_system = "win";
  request.arch = "x64";
  const base::win::WindowsVersionInfo& windows =
      base::win::WindowsVersionInfo::Instance();
  request.is_wow64 = windows.RunsX86OnX64Host();
  request.download_preference = download_preference;
  request.additional_attributes = additional_attributes;
  request.domain_joined = domain_joined;

  request.hw.physmemory = PhysicalMemoryGiB(base::GetAmountOfPhysicalMemory());
  const base::CpuInfo cpu = base::CpuInfo::Construct();
  request.hw.sse = cpu.has_sse;
  request.hw.sse2 = cpu.has_sse2;
  request.hw.sse3 = cpu.has_sse3;
  request.hw.sse41 = cpu.has_sse41;
  request.hw.sse42 = cpu.has_sse42;
  request.hw.ssse3 = cpu.has_ssse3;
  request.hw.avx = cpu.has_avx;

  request.os.platform = os_platform;
  request.os.arch = GetReportedArchitecture();
  // Four unsigned numbers need at most 40 digits, plus three dots and the terminator, so 64 bytes
  // is enough; snprintf would truncate rather than overflow in any case.
  char os_version[64];
  std::snprintf(os_version, sizeof(os_version), "%u.%u.%u.%u",
                windows.version_number().major, windows.version_number().minor,
                windows.version_number().build, windows.patch());
  request.os.version = os_version;
  request.apps = std::move(apps);
  return request;
}

UpdateRequest::App MakeRequestApp(
    const std::string& app_id, const base::Version& version,
    const std::string& ap, const std::string& brand,
    const std::string& install_id, const std::string& lang,
    int32_t install_date, const std::string& install_source,
    const std::string& installed_by,
    const std::map<std::string, std::string>& installer_attributes,
    const std::string& cohort, const std::string& cohort_hint,
    const std::string& cohort_name, const std::string& release_channel,
    const std::vector<int32_t>& disabled_reasons,
    const std::vector<std::string>& cached_hashes,
    std::optional<UpdateRequest::UpdateCheck> update_check,
    std::vector<UpdateRequest::Data> data,
    std::optional<UpdateRequest::Ping> ping,
    std::optional<std::vector<base::ValueDict>> events) {
  UpdateRequest::App app;
  app.app_id = app_id;
  app.version = version.GetString();
  app.ap = ap;
  // A brand that fails the check leaves `brand` empty instead of failing the app.
  if (IsAcceptableBrand(brand)) app.brand = brand;
  app.lang = lang;
  app.install_date = install_date;
  app.install_id = install_id;
  app.install_source = install_source;
  app.installed_by = installed_by;
  app.release_channel = release_channel;
  app.cohort = cohort;
  app.cohort_hint = cohort_hint;
  app.cohort_name = cohort_name;
  // Iterating the map visits names in sorted order, so the kept pairs end up sorted by name;
  // failing pairs are skipped silently.
  for (const auto& [name, value] : installer_attributes) {
    if (IsAcceptableInstallerAttribute(name, value))
      app.installer_attributes.emplace_back(name, value);
  }
  // Both `enabled` and `disabled_reasons` are always set here, even when the list is empty.
  app.enabled = disabled_reasons.empty();
  app.disabled_reasons = disabled_reasons;
  app.update_check = std::move(update_check);
  app.data = std::move(data);
  app.ping = std::move(ping);
  app.events = std::move(events);
  app.cached_hashes = cached_hashes;
  return app;
}

UpdateRequest::UpdateCheck MakeRequestUpdateCheck(
    bool update_disabled, const std::string& target_version_prefix,
    bool rollback_allowed, bool same_version_update_allowed) {
  UpdateRequest::UpdateCheck check;
  check.update_disabled = update_disabled;
  check.target_version_prefix = target_version_prefix;
  check.rollback_allowed = rollback_allowed;
  check.same_version_update_allowed = same_version_update_allowed;
  return check;
}

UpdateRequest::Ping MakeRequestPing(const std::string& app_id,
                                    const EnginePersistedData& persisted_data,
                                    bool active) {
  // -2 is the value the persisted data uses for an unknown date; in that case the day count is
  // sent instead, so exactly one of each date/days pair is filled.
  constexpr int32_t kUnknown = -2;
  UpdateRequest::Ping ping;
  if (active) {
    const int32_t date_last_active = persisted_data.GetDateLastActive(app_id);
    if (date_last_active == kUnknown) {
      ping.days_since_last_active =
          persisted_data.GetDaysSinceLastActive(app_id);
    } else {
      ping.date_last_active = date_last_active;
    }
  }
  const int32_t date_last_check = persisted_data.GetDateLastCheck(app_id);
  if (date_last_check == kUnknown) {
    // `days_since_last_check` is not optional, so it stays 0 whenever the date itself is known.
    ping.days_since_last_check = persisted_data.GetDaysSinceLastCheck(app_id);
  } else {
    ping.date_last_check = date_last_check;
  }
  // Freshness is read on every call, whether or not the app is active.
  ping.ping_freshness = persisted_data.GetPingFreshness(app_id);
  return ping;
}

}  // namespace update_client
