#ifndef UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_
#define UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_

// The persisted-data fixture with an updater configurator over the same
// preference file and external constants whose policies a test chooses.
// The update server is an address where nothing listens.

#include <optional>
#include <string>
#include <vector>

#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_data_test_fixture.h"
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

// Lends the fixture's preference service as a version's local preferences.
class BorrowedLocalPrefs : public LocalPrefs {
 public:
  explicit BorrowedLocalPrefs(prefs::PrefService* service)
      : service_(service) {}
  prefs::PrefService* GetPrefService() const override { return service_; }
  bool GetQualified() const override { return qualified_; }
  void SetQualified(bool value) override { qualified_ = value; }

 private:
  ~BorrowedLocalPrefs() override = default;
  prefs::PrefService* const service_;
  bool qualified_ = false;
};

class ServiceConfiguratorTest : public PersistedDataTestBase {
 protected:
  void SetUp() override {
    PersistedDataTestBase::SetUp();
    prefs_ = base::MakeRefCounted<BorrowedLocalPrefs>(service_.get());
    constants_ = base::MakeRefCounted<PolicyExternalConstants>();
  }
  void TearDown() override {
    config_ = nullptr;
    prefs_ = nullptr;
    PersistedDataTestBase::TearDown();
  }

  // Set the policies first: the configurator reads them when it is made.
  base::RefPtr<Configurator> MakeConfigurator() {
    config_ = base::MakeRefCounted<Configurator>(prefs_, constants_,
                                                 UpdaterScope::kUser);
    return config_;
  }

  // The configurator's own persisted data.
  PersistedData& data() { return *config_->GetPersistedData(); }

  base::RefPtr<BorrowedLocalPrefs> prefs_;
  base::RefPtr<PolicyExternalConstants> constants_;
  base::RefPtr<Configurator> config_;
};

}  // namespace updater::test

#endif  // UPDATER_SERVICE_CONFIGURATOR_TEST_FIXTURE_H_
