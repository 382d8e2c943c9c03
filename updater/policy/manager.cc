/*
 * Holds the suppressed-window arithmetic and the built-in default manager. Contains turns a clock
 * time into minutes elapsed since the window's start, modulo one day, and compares that with the
 * duration. IsValid and ToText serve callers that check or print a window. The default manager
 * gives fixed answers to a few questions for every app and has no opinion on the rest.
 * CreateDefaultPolicyManager returns a new instance on each call.
 */
#include "updater/policy/manager.h"

#include <cstdio>

#include "base/string_util.h"

namespace updater {

bool UpdatesSuppressedTimes::IsValid() const {
  return start_hour_ != -1 && start_minute_ != -1 && duration_minute_ != -1;
}

bool UpdatesSuppressedTimes::Contains(int32_t hour, int32_t minute) const {
  // Wrapping arithmetic: the fields are outside input and not range-checked.
  const uint32_t hours =
      static_cast<uint32_t>(hour) - static_cast<uint32_t>(start_hour_);
  const uint32_t minutes =
      static_cast<uint32_t>(minute) - static_cast<uint32_t>(start_minute_);
  // For a window at 23:00 of 120 minutes, asked at 0:30, (0-23)*60+30 is -1350, which becomes 90
  // below and is inside. At 1:00 the sum is -1320, which becomes 120 and is outside.
  int32_t elapsed = static_cast<int32_t>(hours * 60u + minutes);
  // The window began on the previous day.
  if (elapsed < 0)
    elapsed = static_cast<int32_t>(static_cast<uint32_t>(elapsed) + 1440u);
  // A zero or negative duration contains nothing. For in-range fields, elapsed ends in 0..1439, so
  // a duration of 1440 covers the whole day.
  return elapsed < duration_minute_;
}

std::string UpdatesSuppressedTimes::ToText() const {
  // 48 bytes fits three int32 values of up to 11 characters each, plus two separators and the
  // terminator.
  char text[48];
  std::snprintf(text, sizeof(text), "%d, %d, %d", start_hour_, start_minute_,
                duration_minute_);
  return text;
}

namespace {

class DefaultPolicyManager : public PolicyManagerInterface {
 public:
  DefaultPolicyManager() = default;

  std::string GetSource() const override { return "Default"; }
  bool HasActivePolicies() const override { return true; }
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override {
    return std::nullopt;
  }
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override {
    return base::TimeDelta::FromMinutes(270);
  }
  std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override {
    return std::nullopt;
  }
  std::optional<std::string> GetDownloadPreference() const override {
    return std::nullopt;
  }
  std::optional<int32_t> GetPackageCacheSizeLimit() const override {
    return std::nullopt;
  }
  std::optional<int32_t> GetPackageCacheLifeLimit() const override {
    return std::nullopt;
  }
  std::optional<int32_t> GetAppInstallPolicy(
      const std::string&) const override {
    // Install and update are enabled for any app id, the empty one included.
    return kPolicyEnabled;
  }
  std::optional<int32_t> GetAppUpdatePolicy(const std::string&) const override {
    return kPolicyEnabled;
  }
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string&) const override {
    // false is an answer, not "no opinion", so a later manager is not asked about rollback.
    return false;
  }
  std::optional<int32_t> GetMajorVersionRollout(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<int32_t> GetMinorVersionRollout(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyMode() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyPacUrl() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyServer() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetTargetChannel(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> GetForceInstallApps() const override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override {
    return std::nullopt;
  }

 private:
  ~DefaultPolicyManager() override = default;
};

}  // namespace

base::RefPtr<PolicyManagerInterface> CreateDefaultPolicyManager() {
  return base::MakeRefCounted<DefaultPolicyManager>();
}

}  // namespace updater
