#include "updater/prefs.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "components/named_system_lock/lock.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/persisted_data.h"
#include "updater/persisted_data.h"
#include "updater/util/named_lock.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

constexpr char kPrefQualified[] = "qualified";
constexpr char kPrefSwapping[] = "swapping";
constexpr char kPrefMigratedLegacyUpdaters[] = "converted_legacy_updaters";
constexpr char kPrefActiveVersion[] = "active_version";
constexpr char kPrefServerStarts[] = "server_starts";
constexpr char kPrefUsageStatsEnabled[] = "usage_stats_enabled";

constexpr int kMaxServerStarts = 25;

constexpr wchar_t kPrefsFileName[] = L"prefs.json";

// How long a global holder waits for its last write before it lets the
// lock go anyway; the write itself is a few milliseconds.
constexpr base::TimeDelta kLastWriteWait = base::TimeDelta::FromSeconds(10);

// True once every change made so far through `service` is on disk, false
// when that takes longer than `wait` (the write still completes later).
bool CommitPendingWritesWithin(prefs::PrefService* service,
                               base::TimeDelta wait) {
  // Shared with the file sequence, which may signal after a timed-out
  // waiter is gone.
  auto written = std::make_shared<base::WaitableEvent>(
      base::WaitableEvent::ResetPolicy::kManual,
      base::WaitableEvent::InitialState::kNotSignaled);
  service->CommitPendingWrite(
      base::OnceClosure(),
      base::BindOnce(
          [](std::shared_ptr<base::WaitableEvent> written) {
            VLOG(1) << "Prefs committed.";
            written->Signal();
          },
          written));
  return written->TimedWait(wait);
}

class UpdaterPrefsImpl : public LocalPrefs, public GlobalPrefs {
 public:
  UpdaterPrefsImpl(const base::FilePath& folder,
                   std::unique_ptr<named_system_lock::NamedSystemLock> lock,
                   std::unique_ptr<prefs::PrefService> service)
      : folder_(folder), lock_(std::move(lock)), service_(std::move(service)) {
    VLOG(1) << "UpdaterPrefsImpl" << (lock_ ? " (global): " : " (local): ")
            << folder_.AsUtf8();
  }

  prefs::PrefService* GetPrefService() const override { return service_.get(); }

  bool GetQualified() const override {
    return service_->GetBool(kPrefQualified);
  }
  void SetQualified(bool value) override {
    service_->SetBool(kPrefQualified, value);
  }

  std::string GetActiveVersion() const override {
    return service_->GetString(kPrefActiveVersion);
  }
  void SetActiveVersion(const std::string& value) override {
    service_->SetString(kPrefActiveVersion, value);
  }
  bool GetSwapping() const override { return service_->GetBool(kPrefSwapping); }
  void SetSwapping(bool value) override {
    service_->SetBool(kPrefSwapping, value);
  }
  bool GetMigratedLegacyUpdaters() const override {
    return service_->GetBool(kPrefMigratedLegacyUpdaters);
  }
  void SetMigratedLegacyUpdaters() override {
    service_->SetBool(kPrefMigratedLegacyUpdaters, true);
  }
  int CountServerStarts() override {
    const int starts = service_->GetInt(kPrefServerStarts);
    if (starts >= kMaxServerStarts) return starts;
    service_->SetInt(kPrefServerStarts, starts + 1);
    return starts + 1;
  }

 private:
  ~UpdaterPrefsImpl() override {
    VLOG(1) << "~UpdaterPrefsImpl"
            << ": " << folder_.AsUtf8();
    // The lock belongs to this thread and goes with this holder, so the
    // last write must be on disk first: otherwise the next process to take
    // the lock may read the file as it was before this one's changes.
    if (lock_ && !CommitPendingWritesWithin(service_.get(), kLastWriteWait)) {
      LOG(ERROR) << "The preferences' last write did not finish within "
                 << kLastWriteWait.InSeconds() << " s.";
    }
    service_.reset();
    lock_.reset();
  }

  const base::FilePath folder_;
  std::unique_ptr<named_system_lock::NamedSystemLock> lock_;
  std::unique_ptr<prefs::PrefService> service_;
};

base::RefPtr<prefs::PrefRegistry> MakeRegistry() {
  auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
  update_client::RegisterPersistedDataPrefs(registry.get());
  return registry;
}

}  // namespace

base::RefPtr<GlobalPrefs> CreateGlobalPrefs(UpdaterScope scope) {
  return CreateGlobalPrefsInternal(
      scope, base::BindRepeating(&IsUserIncompatibleWithScope));
}

base::RefPtr<GlobalPrefs> CreateGlobalPrefsInternal(
    UpdaterScope scope,
    base::RepeatingCallback<bool(UpdaterScope)> is_user_incompatible) {
  VLOG(2) << "CreateGlobalPrefsInternal";
  if (is_user_incompatible.Run(scope)) {
    LOG(INFO) << "Current user is incompatible with scope "
              << (scope == UpdaterScope::kSystem ? "System" : "User")
              << "; GlobalPrefs will not be created.";
    return nullptr;
  }
  const base::TimeTicks start = base::TimeTicksNow();
  std::unique_ptr<named_system_lock::NamedSystemLock> lock =
      AcquireNamedLock(kPrefsAccessMutex, scope, kPrefsLockWait);
  if (!lock) {
    LOG(ERROR) << "Failed to acquire GlobalPrefs";
    return nullptr;
  }
  const std::optional<base::FilePath> folder = GetInstallDirectory(scope);
  if (!folder || !base::CreateDirectoryWithParents(*folder)) return nullptr;
  // A holder killed in the middle of a write leaves its temporary file,
  // and nothing else would ever remove it. Writers of this file hold the
  // lock, so none is at work now; only a last write that outlasted its
  // holder's wait can be, and the next holder overwrites that one anyway.
  base::DeleteLeftoverTemporaryFiles(folder->AppendComponent(kPrefsFileName));

  base::RefPtr<prefs::PrefRegistry> registry = MakeRegistry();
  registry->RegisterBool(kPrefSwapping, false);
  registry->RegisterBool(kPrefMigratedLegacyUpdaters, false);
  registry->RegisterString(kPrefActiveVersion, "0");
  registry->RegisterInt(kPrefServerStarts, 0);
  RegisterUpdaterPersistedDataPrefs(registry.get());

  const base::TimeDelta left = std::max(
      kPrefsLockWait - (base::TimeTicksNow() - start), base::TimeDelta());
  std::unique_ptr<prefs::PrefService> service =
      CreatePrefService(*folder, std::move(registry), left);
  if (!service) return nullptr;
  // A retired key that nothing reads any more.
  service->Clear(kPrefUsageStatsEnabled);
  return base::RefPtr<GlobalPrefs>(
      new UpdaterPrefsImpl(*folder, std::move(lock), std::move(service)));
}

base::RefPtr<LocalPrefs> CreateLocalPrefs(UpdaterScope scope) {
  VLOG(2) << "CreateLocalPrefs";
  const std::optional<base::FilePath> folder =
      GetVersionedInstallDirectory(scope);
  if (!folder || !base::CreateDirectoryWithParents(*folder)) return nullptr;

  base::RefPtr<prefs::PrefRegistry> registry = MakeRegistry();
  registry->RegisterBool(kPrefQualified, false);
  RegisterUpdaterPersistedDataPrefs(registry.get());

  std::unique_ptr<prefs::PrefService> service =
      CreatePrefService(*folder, std::move(registry), kPrefsLockWait);
  if (!service) return nullptr;
  return base::RefPtr<LocalPrefs>(
      new UpdaterPrefsImpl(*folder, nullptr, std::move(service)));
}

std::unique_ptr<prefs::PrefService> CreatePrefService(
    const base::FilePath& folder, base::RefPtr<prefs::PrefRegistry> registry,
    base::TimeDelta wait) {
  // Saturates at the largest time.
  const base::TimeTicks deadline = base::TimeTicksNow() + wait;
  const base::FilePath path = folder.AppendComponent(kPrefsFileName);
  while (true) {
    prefs::PrefServiceFactory factory;
    factory.SetUserPrefs(base::MakeRefCounted<prefs::JsonPrefStore>(
        path, base::CreatePoolSequencedTaskRunner(
                  base::TaskTraits()
                      .WithMayBlock()
                      .WithShutdownBehavior(
                          base::TaskShutdownBehavior::kBlockShutdown)
                      .WithPriority(base::TaskPriority::kUserVisible))));
    std::unique_ptr<prefs::PrefService> service = factory.Create(registry);
    if (!service) return nullptr;
    const prefs::PrefService::PrefInitializationStatus status =
        service->GetInitializationStatus();
    if (status == prefs::PrefService::INITIALIZATION_STATUS_SUCCESS ||
        status ==
            prefs::PrefService::INITIALIZATION_STATUS_CREATED_NEW_PREF_STORE) {
      return service;
    }
    VLOG(1) << "pref service init failed: " << static_cast<int>(status);
    base::SleepForDuration(base::TimeDelta::FromMilliseconds(10));
    service.reset();
    if (base::TimeTicksNow() >= deadline) return nullptr;
  }
}

void PrefsCommitPendingWrites(prefs::PrefService* service) {
  CommitPendingWritesWithin(service, base::TimeDelta::Max());
}

}  // namespace updater
