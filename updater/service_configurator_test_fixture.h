#ifndef UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_
#define UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_

// The updater's configurator over a fresh preference file and external
// constants whose policies a test chooses, with the pool, the main
// thread's executor and clean update keys of PersistedStateTest. The
// update server is an address where nothing listens.

#include <memory>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/values.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"

namespace updater::test {

class PolicyExternalConstants : public DefaultExternalConstants {
 public:
  std::vector<std::string> UpdateUrls() const override {
    return {"http://127.0.0.1:1/update"};
  }
  bool UseCup() const override { return false; }
  base::TimeDelta InitialDelay() const override { return initial_delay; }
  base::ValueDict PolicyDictionary() const override { return policies.Clone(); }
  std::optional<bool> ManagedDeviceOverride() const override { return false; }

  base::ValueDict policies;
  base::TimeDelta initial_delay = base::TimeDelta::FromMilliseconds(50);

 private:
  ~PolicyExternalConstants() override = default;
};

class FilePrefs : public LocalPrefs {
 public:
  explicit FilePrefs(std::unique_ptr<prefs::PrefService> service)
      : service_(std::move(service)) {}
  prefs::PrefService* GetPrefService() const override {
    return service_.get();
  }
  bool GetQualified() const override { return qualified_; }
  void SetQualified(bool value) override { qualified_ = value; }

 private:
  ~FilePrefs() override = default;
  std::unique_ptr<prefs::PrefService> service_;
  bool qualified_ = false;
};

class ServiceConfiguratorTest : public PersistedStateTest {
 protected:
  void SetUp() override {
    PersistedStateTest::SetUp();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    prefs_ = base::MakeRefCounted<FilePrefs>(CreatePrefService(
        temp_.GetPath(), registry, base::TimeDelta::FromSeconds(10)));
    ASSERT_TRUE(prefs_->GetPrefService());
    constants_ = base::MakeRefCounted<PolicyExternalConstants>();
  }
  void TearDown() override {
    config_ = nullptr;
    prefs_ = nullptr;
    PersistedStateTest::TearDown();
  }

  // Set the policies first: the configurator reads them when it is made.
  base::RefPtr<Configurator> MakeConfigurator() {
    config_ = base::MakeRefCounted<Configurator>(prefs_, constants_,
                                                 UpdaterScope::kUser);
    return config_;
  }

  PersistedData& data() { return *config_->GetPersistedData(); }

  void Register(const std::string& app_id, const std::string& version) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = version;
    data().RegisterApp(request);
  }

  base::ScopedTempDir temp_;
  base::RefPtr<FilePrefs> prefs_;
  base::RefPtr<PolicyExternalConstants> constants_;
  base::RefPtr<Configurator> config_;
};

}  // namespace updater::test

#endif  // UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_
