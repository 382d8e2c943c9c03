#ifndef UPDATER_SERVICE_TEST_FIXTURE_H_
#define UPDATER_SERVICE_TEST_FIXTURE_H_

// The persisted-data fixture with an updater configurator over the same
// preference file; `data_` is the configurator's own persisted data. The
// update and ping URLs lead to a closed port on 127.0.0.1.

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/values.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/persisted_data_test_fixture.h"
#include "updater/prefs.h"

namespace updater::test {

class ServiceTestConstants : public DefaultExternalConstants {
 public:
  std::vector<std::string> UpdateUrls() const override {
    return {"http://127.0.0.1:1/update"};
  }
  base::TimeDelta InitialDelay() const override { return start_delay; }
  bool UseCup() const override { return false; }
  std::optional<bool> ManagedDeviceOverride() const override { return false; }
  base::ValueDict PolicyDictionary() const override { return policies.Clone(); }

  // Keys are lower-case policy names, with the app id for per-app ones.
  base::ValueDict policies;
  base::TimeDelta start_delay = base::TimeDelta::FromMilliseconds(20);

 private:
  ~ServiceTestConstants() override = default;
};

// Lends the fixture's preference service.
class BorrowedPrefs : public UpdaterPrefs {
 public:
  explicit BorrowedPrefs(prefs::PrefService* service) : service_(service) {}
  prefs::PrefService* GetPrefService() const override { return service_; }

 private:
  ~BorrowedPrefs() override = default;
  prefs::PrefService* const service_;
};

class ServiceTestBase : public PersistedDataTestBase {
 protected:
  void SetUp() override {
    PersistedDataTestBase::SetUp();
    constants_ = base::MakeRefCounted<ServiceTestConstants>();
    config_ = base::MakeRefCounted<Configurator>(
        base::MakeRefCounted<BorrowedPrefs>(service_.get()), constants_,
        UpdaterScope::kUser);
    data_ = config_->GetPersistedData();
  }
  void TearDown() override {
    config_ = nullptr;
    PersistedDataTestBase::TearDown();
  }

  base::RefPtr<ServiceTestConstants> constants_;
  base::RefPtr<Configurator> config_;
};

}  // namespace updater::test

#endif  // UPDATER_SERVICE_TEST_FIXTURE_H_
