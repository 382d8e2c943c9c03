#ifndef COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_

// `CrxComponent` is one app as the engine sees it: what the update service
// hands over for each app of a session. The engine copies it into the
// app's `Component`, writes the update-check request and the pings from it
// and runs the app's pipeline with its installer and action handler.
// A value type; copies share the installer and the action handler.
//
// `PingEventParams` is what a caller gives with a ping of its own.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/version.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/crx_installer.h"

namespace update_client {

struct CrxComponent {
  CrxComponent();
  CrxComponent(const CrxComponent&);
  CrxComponent& operator=(const CrxComponent&);
  CrxComponent(CrxComponent&&) noexcept;
  CrxComponent& operator=(CrxComponent&&) noexcept;
  ~CrxComponent();

  // SHA-256 of the package signing key; also the source of the component
  // id when `app_id` is empty (see ComponentIdOf).
  std::vector<uint8_t> public_key_hash;
  base::RefPtr<CrxInstaller> installer;
  base::RefPtr<ActionHandler> action_handler;
  std::string app_id;
  // The installed version; invalid when unknown.
  base::Version version;
  std::string ap;
  // Sent only when it passes IsAcceptableBrand.
  std::string brand;
  // Empty: the configurator's language is sent.
  std::string lang;
  std::string install_data_index;
  std::string fingerprint;
  std::string name;
  // Only pairs passing IsAcceptableInstallerAttribute are sent.
  std::map<std::string, std::string> installer_attributes;
  // Leaves the app out of checks and pings whose URL is not encrypted.
  bool requires_secure_urls = true;
  // The package verification format the unpacker demands.
  int32_t verifier_format = 2;
  bool updates_allowed = true;
  std::vector<int32_t> disabled_reasons;
  std::string install_source;
  std::string installed_by;
  std::string release_channel;
  std::string target_version_prefix;
  bool rollback_allowed = false;
  bool same_version_update_allowed = false;
  // False: the app's packages leave the cache when its update ends.
  bool keep_cached_packages = true;
  bool update_on_metered_network = true;
};

// A caller's own event; `error_category` is carried but not sent.
struct PingEventParams {
  int32_t event_type = 0;
  int32_t result = 0;
  int32_t error_category = 0;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::string app_command_id;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_
