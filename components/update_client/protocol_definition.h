#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_DEFINITION_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_DEFINITION_H_

// The update request of protocol 4.0 as records, and the builders that fill
// them from the engine's facts. `RequestSerializer` writes them as JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/values.h"
#include "base/version.h"

namespace update_client {

class EnginePersistedData;

// The "eventtype" of an event in a ping or an update request.
inline constexpr int32_t kEventInstall = 2;  // Update complete, installing.
inline constexpr int32_t kEventUpdate = 3;   // Update complete, updating.
inline constexpr int32_t kEventUninstall = 4;
inline constexpr int32_t kEventDownload = 14;  // One download attempt.
inline constexpr int32_t kEventAction = 42;
inline constexpr int32_t kEventXz = 60;
inline constexpr int32_t kEventZucc = 61;
inline constexpr int32_t kEventPuff = 62;
inline constexpr int32_t kEventCrx3 = 63;
inline constexpr int32_t kEventUnknownOperation = 64;

// The "eventresult" of an event.
inline constexpr int32_t kEventResultError = 0;
inline constexpr int32_t kEventResultSuccess = 1;

struct UpdateRequest {
  struct Hardware {
    // Whole GiB, rounded to nearest.
    int32_t physmemory = 0;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool ssse3 = false;
    bool avx = false;
  };

  struct OperatingSystem {
    std::string platform;
    std::string arch;
    // "major.minor.build.patch".
    std::string version;
  };

  struct UpdateCheck {
    bool update_disabled = false;
    std::string target_version_prefix;
    bool rollback_allowed = false;
    bool same_version_update_allowed = false;
  };

  // Day numbers and counts; -2 is never stored in the optional members.
  struct Ping {
    std::optional<int32_t> date_last_active;
    std::optional<int32_t> date_last_check;
    std::optional<int32_t> days_since_last_active;
    int32_t days_since_last_check = 0;
    std::string ping_freshness;
  };

  struct Data {
    std::string name;
    std::string install_data_index;
    std::string untrusted_data;
  };

  struct App {
    App();
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    std::string app_id;
    // "invalid" for an invalid version.
    std::string version;
    std::string ap;
    std::string brand;
    std::string lang;
    // -2 means unknown.
    int32_t install_date = -2;
    std::string install_id;
    std::string install_source;
    std::string installed_by;
    std::string release_channel;
    std::string cohort;
    std::string cohort_hint;
    std::string cohort_name;
    // Only pairs that pass the attribute check, in the component's order.
    std::vector<std::pair<std::string, std::string>> installer_attributes;
    std::optional<bool> enabled;
    std::optional<std::vector<int32_t>> disabled_reasons;
    std::optional<UpdateCheck> update_check;
    std::vector<Data> data;
    std::optional<Ping> ping;
    // Event records; none of them empty.
    std::optional<std::vector<base::ValueDict>> events;
    std::vector<std::string> cached_hashes;
  };

  UpdateRequest();
  UpdateRequest(UpdateRequest&&) noexcept;
  UpdateRequest& operator=(UpdateRequest&&) noexcept;
  ~UpdateRequest();

  std::string protocol_version;
  bool is_machine = false;
  // "{...}".
  std::string session_id;
  // "{" + a new random UUID + "}" for every request.
  std::string request_id;
  std::string updater_name;
  std::string updater_version;
  std::string product_version;
  std::string updater_channel;
  std::string product_channel;
  std::string operating_system;
  std::string arch;
  bool is_wow64 = false;
  std::string download_preference;
  std::map<std::string, std::string> additional_attributes;
  std::optional<bool> domain_joined;
  Hardware hw;
  OperatingSystem os;
  std::vector<App> apps;
};

// A session id that is empty or not in braces stops the process.
UpdateRequest MakeUpdateRequest(
    bool is_machine, const std::string& session_id,
    const std::string& updater_name, const std::string& version,
    const std::string& channel, const std::string& os_platform,
    const std::string& download_preference, std::optional<bool> domain_joined,
    const std::map<std::string, std::string>& additional_attributes,
    std::vector<UpdateRequest::App> apps);

// Drops a brand that fails the brand check and installer attributes that
// fail theirs; `enabled` is whether `disabled_reasons` is empty.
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
    std::optional<std::vector<base::ValueDict>> events);

UpdateRequest::UpdateCheck MakeRequestUpdateCheck(
    bool update_disabled, const std::string& target_version_prefix,
    bool rollback_allowed, bool same_version_update_allowed);

// Reads the app's activity and roll-call days from `persisted_data`; an
// app that is not `active` gets neither active member.
UpdateRequest::Ping MakeRequestPing(const std::string& app_id,
                                    const EnginePersistedData& persisted_data,
                                    bool active);

// Whole GiB of `bytes`, halves away from zero, saturated to 32 bits.
int32_t PhysicalMemoryGiB(int64_t bytes);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_DEFINITION_H_
