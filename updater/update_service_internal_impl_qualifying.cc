/*
 * Qualifies a newly installed version through a chain of callbacks on the server's sequence. Run
 * writes a start event and runs the platform checks in a blocking pool task. OnChecksDone then
 * registers the qualification app, OnRegistered updates it through an in-process
 * UpdateServiceImpl, and OnUpdateTaskDone reads the app's persisted version. Each failure, and the
 * last step, ends in QualificationDone, which writes the end event and the local preference. Each
 * step binds a RefPtr to this, which keeps the object alive until the chain ends.
 */
#include "updater/update_service_internal_impl_qualifying.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/version.h"
#include "components/update_client/crx_cache.h"
#include "updater/check_for_updates_task.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"
#include "updater/prefs.h"
#include "updater/update_service_impl.h"

namespace updater {
namespace {

// The platform's own checks before a version may qualify; Windows has none.
bool DoPlatformSpecificQualificationChecks(UpdaterScope /*scope*/) {
  return true;
}

}  // namespace

UpdateServiceInternalImplQualifying::UpdateServiceInternalImplQualifying(
    base::RefPtr<Configurator> config, base::RefPtr<LocalPrefs> local_prefs)
    : config_(std::move(config)), local_prefs_(std::move(local_prefs)) {}

UpdateServiceInternalImplQualifying::~UpdateServiceInternalImplQualifying() =
    default;

UpdaterScope UpdateServiceInternalImplQualifying::scope() const {
  // The scope comes from the configurator: a per-user install gives kUser, anything else kSystem.
  return config_->IsPerUserInstall() ? UpdaterScope::kUser
                                     : UpdaterScope::kSystem;
}

base::RefPtr<UpdateService> UpdateServiceInternalImplQualifying::MakeService()
    const {
  // Each call makes a new service over the same configurator, so the steps share state only
  // through the configurator's persisted data.
  return base::MakeRefCounted<UpdateServiceImpl>(scope(), config_);
}

void UpdateServiceInternalImplQualifying::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello"
          << " (Qualifying)";
  std::move(callback).Run();
}

void UpdateServiceInternalImplQualifying::Run(base::OnceClosure callback) {
  VLOG(1) << "Run"
          << " (Qualifying)";
  // A later Run completes at once, even while the first chain is still pending, and does not wait
  // for its outcome.
  if (qualification_started_) {
    std::move(callback).Run();
    return;
  }
  qualification_started_ = true;
  // The start event is written now; the matching end event is held until QualificationDone fills
  // in the result.
  end_event_.emplace(QualifyStartEvent().WriteAsyncAndReturnEnd());
  // The checks may block, so they run on the thread pool; the reply brings their result back to
  // this sequence.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
      base::BindOnce(&DoPlatformSpecificQualificationChecks, scope()),
      base::BindOnce(&UpdateServiceInternalImplQualifying::OnChecksDone,
                     base::RefPtr<UpdateServiceInternalImplQualifying>(this),
                     std::move(callback)));
}

void UpdateServiceInternalImplQualifying::OnChecksDone(
    base::OnceClosure callback, bool checks_passed) {
  if (!checks_passed) {
    VLOG(1) << "Platfom-specific qualification checks failed.";
    QualificationDone(std::move(callback), false);
    return;
  }
  RegistrationRequest registration;
  registration.app_id = kQualificationAppId;
  // Without periodic checks the update below never runs; a version that
  // already exceeds "0.1" lets such a configuration qualify.
  registration.version = config_->GetCheckPeriod().is_zero() ? "0.2" : "0.1";
  // A result of 0 means success; any other value makes OnRegistered end qualification as failed.
  MakeService()->RegisterApp(
      registration,
      base::BindOnce(&UpdateServiceInternalImplQualifying::OnRegistered,
                     base::RefPtr<UpdateServiceInternalImplQualifying>(this),
                     std::move(callback)));
}

void UpdateServiceInternalImplQualifying::OnRegistered(
    base::OnceClosure callback, int result) {
  if (result != 0) {
    VLOG(1) << "Registration failed: " << result;
    QualificationDone(std::move(callback), false);
    return;
  }
  // The service is bound into the task's closure, which keeps it alive while the update runs.
  const base::RefPtr<UpdateService> service = MakeService();
  // Update gets the lowercased app id, while persisted data is later read with kQualificationAppId
  // as it is. Progress states are ignored. OnUpdateTaskDone receives no result, so success is
  // judged from the stored version alone.
  base::MakeRefCounted<CheckForUpdatesTask>(
      config_, scope(), "Update(kQualificationAppId)",
      base::BindOnce(
          [](base::RefPtr<UpdateService> service,
             UpdateService::Callback callback) {
            service->Update(
                base::ToLowerAscii(kQualificationAppId), "",
                UpdateService::Priority::kBackground,
                UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
                base::BindRepeating([](const UpdateService::UpdateState&) {}),
                std::move(callback));
          },
          service))
      ->Run(base::BindOnce(
          &UpdateServiceInternalImplQualifying::OnUpdateTaskDone,
          base::RefPtr<UpdateServiceInternalImplQualifying>(this),
          std::move(callback)));
}

void UpdateServiceInternalImplQualifying::OnUpdateTaskDone(
    base::OnceClosure callback) {
  const base::Version version =
      config_->GetPersistedData()->GetProductVersion(kQualificationAppId);
  VLOG(2) << "qualification_app_version: " << version;
  // For example, an app left at 0.1 compares equal to {0, 1} and fails, 0.2 qualifies, and an
  // invalid version, such as after the app was removed, fails.
  QualificationDone(
      std::move(callback),
      version.IsValid() && version.CompareTo(base::Version({0, 1})) > 0);
}

void UpdateServiceInternalImplQualifying::QualificationDone(
    base::OnceClosure callback, bool qualified) {
  VLOG(1) << "Qualification complete, qualified = " << qualified;
  // Resetting after the write makes sure the end event is written at most once.
  if (end_event_) {
    end_event_->SetQualified(qualified);
    end_event_->WriteAsync();
    end_event_.reset();
  }
  local_prefs_->SetQualified(qualified);
  // Asks for the pending preference write to be committed now rather than later.
  local_prefs_->GetPrefService()->CommitPendingWrite();
  if (qualified) {
    // A qualified version drops the qualification app's cached packages, and the completion runs
    // when RemoveAll answers.
    config_->GetCrxCache()->RemoveAll(kQualificationAppId, std::move(callback));
    return;
  }
  // A failed qualification still completes posted, never inside this call.
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

}  // namespace updater
