// Feeds the cached-policy readers mutated policy fetch responses: the
// response, its policy data and key verification data, and the updater's
// settings payload inside, then every question of the cloud policy manager.
// Run on demand: dm_policy_mutation_driver --inputs=N.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "enterprise_companion/proto/device_management_backend.pb.h"
#include "enterprise_companion/proto/tavik_settings.pb.h"
#include "updater/policy/dm_policy_manager.h"

namespace {

using enterprise_management::PolicyData;
using enterprise_management::PolicyFetchResponse;
using enterprise_management::PublicKeyVerificationData;
using tavik_settings::ApplicationSettings;
using tavik_settings::TavikSettingsClientProto;

// Calls every getter so that each reading path runs on the mutated settings. It CHECKs only the
// answers that have a fixed range and drops the other results.
void AskEverything(const updater::PolicyManagerInterface& manager,
                   const std::vector<std::string>& app_ids) {
  manager.GetCloudPolicyOverridesPlatformPolicy();
  manager.GetLastCheckPeriod();
  if (auto window = manager.GetUpdatesSuppressedTimes()) {
    CHECK(window->IsValid() || window->start_hour_ == -1 ||
          window->start_minute_ == -1 || window->duration_minute_ == -1);
    // Contains is run on whatever window comes back, including fields far outside their ranges.
    window->Contains(12, 30);
  }
  manager.GetDownloadPreference();
  manager.GetProxyMode();
  manager.GetProxyPacUrl();
  manager.GetProxyServer();
  manager.GetForceInstallApps();
  // The cloud manager is expected to answer this list even when it is empty, unlike the default
  // manager, which has no opinion.
  CHECK(manager.GetAppsWithPolicy().has_value());
  for (const std::string& app_id : app_ids) {
    if (auto install = manager.GetAppInstallPolicy(app_id)) {
      // Only disabled, enabled, machine-only and machine force-install (0, 1, 4, 5) may come from
      // cloud settings; the user force-install value 6 never should.
      CHECK(*install == 0 || *install == 1 || *install == 4 || *install == 5);
    }
    if (auto update = manager.GetAppUpdatePolicy(app_id))
      CHECK(*update >= 0 && *update <= 3);
    manager.GetTargetVersionPrefix(app_id);
    manager.GetRollbackToTargetVersionAllowed(app_id);
    manager.GetMajorVersionRollout(app_id);
    manager.GetMinorVersionRollout(app_id);
    manager.GetTargetChannel(app_id);
  }
}

// Runs one mutated input through each reader: as cached policy info, as policy data, and as a
// settings message.
void ParseOne(std::string_view input) {
  enterprise_companion::ParseCachedPolicyInfo(input);
  std::optional<PolicyData> policy_data =
      enterprise_companion::ParsePolicyData(input);
  // The same bytes as a settings payload, and the payload of the response.
  std::vector<std::string> payloads = {std::string(input)};
  // When the input parses as policy data with a payload, that payload is tried as settings too, so
  // mutations reach the nested message.
  if (policy_data && policy_data->has_settings_payload())
    payloads.push_back(policy_data->settings_payload());
  for (const std::string& payload : payloads) {
    TavikSettingsClientProto settings;
    // An input that does not parse as settings is skipped, since there is nothing to build a
    // manager from.
    if (!settings.ParseFromString(payload)) continue;
    // The empty id and "{APP}" are asked on every input, plus each entry's own id, so the matching
    // paths run even after mutation.
    std::vector<std::string> app_ids = {"", "{APP}"};
    for (const ApplicationSettings& app : settings.application_settings())
      app_ids.push_back(app.app_id());
    // app_ids is gathered before this line because the settings are moved into the manager here.
    base::RefPtr<updater::PolicyManagerInterface> manager =
        base::MakeRefCounted<updater::DMPolicyManager>(std::move(settings),
                                                       true);
    AskEverything(*manager, app_ids);
  }
}

// Builds a serialized fetch response around `settings`. Fields the updater does not read (device
// id, affiliation, device state, signature) are filled so that mutations also pass through them.
// with_key adds key verification data.
std::string Response(const TavikSettingsClientProto& settings, bool with_key) {
  PolicyData data;
  data.set_policy_type(updater::kTavikPolicyType);
  data.set_timestamp(1700000000000);
  data.set_settings_payload(settings.SerializeAsString());
  data.set_device_id("device");
  data.add_user_affiliation_ids("affiliation");
  data.mutable_device_state()->mutable_disabled_state()->set_message("off");
  PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  response.set_policy_data_signature("signature");
  if (with_key) {
    PublicKeyVerificationData key;
    key.set_public_key("public key bytes");
    key.set_public_key_version(3);
    response.set_key_verification_data(key.SerializeAsString());
  }
  return response.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  // full sets every field the manager reads. Its second entry differs from "{APP}" only in case,
  // so the first-match lookup has a rival.
  TavikSettingsClientProto full;
  full.set_auto_update_check_period_minutes(60);
  full.set_download_preference("cacheable");
  full.mutable_updates_suppressed()->set_start_hour(22);
  full.mutable_updates_suppressed()->set_start_minute(15);
  full.mutable_updates_suppressed()->set_duration_minute(90);
  full.set_proxy_mode("pac_script");
  full.set_proxy_pac_url("https://pac.test/proxy.pac");
  full.set_proxy_server("proxy.test:8080");
  full.set_install_default(
      tavik_settings::INSTALL_DEFAULT_ENABLED_MACHINE_ONLY);
  full.set_update_default(tavik_settings::MANUAL_UPDATES_ONLY);
  full.set_cloud_policy_overrides_platform_policy(true);
  ApplicationSettings* app = full.add_application_settings();
  app->set_app_id("{APP}");
  app->set_install(tavik_settings::INSTALL_FORCED);
  app->set_update(tavik_settings::AUTOMATIC_UPDATES_ONLY);
  app->set_target_version_prefix("120.");
  app->set_rollback_to_target_version(tavik_settings::ROLLBACK_ENABLED);
  app->set_target_channel("beta");
  app->set_major_version_rollout_policy(tavik_settings::ROLLOUT_SLOW);
  app->set_minor_version_rollout_policy(tavik_settings::ROLLOUT_FAST);
  app->mutable_lrqv_specific_settings()->add_domains("example.test");
  full.add_application_settings()->set_app_id("{app}");

  // sparse holds one entry with no app id, so only the empty id can match it.
  TavikSettingsClientProto sparse;
  sparse.add_application_settings()->set_update(
      tavik_settings::UPDATES_DISABLED);

  // The seeds are full with and without key data, sparse, and the bare settings message, which
  // ParseOne also reads directly.
  std::vector<std::string> corpus = {
      Response(full, true),
      Response(full, false),
      Response(sparse, true),
      full.SerializeAsString(),
  };
  // Byte sequences handed to the mutation driver beside the corpus.
  std::vector<std::string> tokens = {
      // Tags of the fields read: varint and length-delimited forms.
      std::string("\x10", 1),
      std::string("\x1a", 1),
      std::string("\x22", 1),
      std::string("\x42", 1),
      std::string("\x58", 1),
      std::string("\x6a", 1),
      std::string("\x88\x01", 2),
      std::string("\x90\x01", 2),
      std::string("\x9a\x01", 2),
      std::string("\xa0\x01", 2),
      // Lengths and varints at their edges.
      std::string("\x80\x80\x80\x80\x08", 5),
      std::string("\xff\xff\xff\xff\x0f", 5),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
      std::string("\x05", 1),
      std::string("\x07", 1),
  };
  return base::test::MutationDriverMain(
      argc, argv, "dm_policy", std::move(corpus), ParseOne, std::move(tokens));
}
