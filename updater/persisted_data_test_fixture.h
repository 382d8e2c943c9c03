/*
 * Builds, for each test, a preference service in a fresh temporary directory with both the
 * engine's and the updater's keys registered, and a user-scope PersistedData over it with no
 * activity store.
 */
#ifndef UPDATER_PERSISTED_DATA_TEST_FIXTURE_H_
#define UPDATER_PERSISTED_DATA_TEST_FIXTURE_H_

// A user-scope PersistedData over a fresh preference file, with the pool,
// the main thread's executor and clean update keys of PersistedStateTest.

#include <memory>

#include "base/files/scoped_temp_dir.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"

namespace updater::test {

class PersistedDataTestBase : public PersistedStateTest {
 protected:
  void SetUp() override {
    PersistedStateTest::SetUp();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    // Both registrations are needed: the constructor requires the engine's keys, and the updater's
    // own getters read the keys registered next.
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    service_ = CreatePrefService(temp_.GetPath(), registry,
                                 base::TimeDelta::FromSeconds(10));
    ASSERT_TRUE(service_);
    data_ = base::MakeRefCounted<PersistedData>(UpdaterScope::kUser,
                                                service_.get(), nullptr);
  }
  void TearDown() override {
    // The data is released before the service is reset, because PersistedData keeps a raw pointer
    // to it.
    data_ = nullptr;
    service_.reset();
    PersistedStateTest::TearDown();
  }

  // Sets only the id and version, so every other field stays absent. A version that does not parse
  // leaves the app without a product version, and GetAppIds then omits it.
  void Register(const std::string& app_id, const std::string& version) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = version;
    data_->RegisterApp(request);
  }

  base::ScopedTempDir temp_;
  std::unique_ptr<prefs::PrefService> service_;
  base::RefPtr<PersistedData> data_;
};

}  // namespace updater::test

#endif  // UPDATER_PERSISTED_DATA_TEST_FIXTURE_H_
