/*
 * Returns the fixed values the updater ships with. The URLs come from the deployment constants,
 * and each call builds a new value. An empty optional means no value is given: no key-hash list,
 * no permission provider and no managed-device override.
 */
#include "updater/external_constants.h"

#include "updater/deployment_urls.h"

namespace updater {

std::vector<std::string> DefaultExternalConstants::UpdateUrls() const {
  // A single endpoint, so there is no second server to fall back to.
  return {kDeploymentUpdateUrl};
}

std::string DefaultExternalConstants::CrashUploadUrl() const {
  return kDeploymentCrashUploadUrl;
}

std::string DefaultExternalConstants::AppLogoUrl() const {
  return kDeploymentAppLogoUrl;
}

std::string DefaultExternalConstants::EventLoggingUrl() const {
  return kDeploymentEventLoggingUrl;
}

bool DefaultExternalConstants::UseCup() const { return true; }

base::TimeDelta DefaultExternalConstants::InitialDelay() const {
  return base::TimeDelta::FromSeconds(1);
}

base::TimeDelta DefaultExternalConstants::ServerKeepAliveTime() const {
  return base::TimeDelta::FromSeconds(10);
}

int32_t DefaultExternalConstants::CrxVerifierFormat() const { return 2; }

std::optional<std::vector<std::string>> DefaultExternalConstants::OptionalList()
    const {
  return std::nullopt;
}

base::TimeDelta DefaultExternalConstants::MinimumEventLoggingCooldown() const {
  return base::TimeDelta::FromSeconds(900);
}

std::optional<std::string>
DefaultExternalConstants::EventLoggingPermissionProvider() const {
  return std::nullopt;
}

// An empty dictionary means no policies are supplied from here.
base::ValueDict DefaultExternalConstants::PolicyDictionary() const {
  return base::ValueDict();
}

base::TimeDelta DefaultExternalConstants::InstallClientTimeout() const {
  return base::TimeDelta::FromSeconds(120);
}

base::TimeDelta DefaultExternalConstants::ServerIdleTime() const {
  return base::TimeDelta::FromSeconds(300);
}

std::optional<bool> DefaultExternalConstants::ManagedDeviceOverride() const {
  return std::nullopt;
}

base::TimeDelta DefaultExternalConstants::CompanionFetchTimeout() const {
  return base::TimeDelta::FromSeconds(30);
}

}  // namespace updater
