#ifndef UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_
#define UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_

// The internal service of a newly installed version that is not active yet.
// Its first Run qualifies the version: it registers the qualification app
// and updates it through an in-process update service; the version
// qualifies when the app's registered version then exceeds "0.1". The
// outcome is kept in the version's local preference "qualified". Lives on
// the server's main sequence.

#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/event_history.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;
class LocalPrefs;

class UpdateServiceInternalImplQualifying : public UpdateServiceInternal {
 public:
  UpdateServiceInternalImplQualifying(base::RefPtr<Configurator> config,
                                      base::RefPtr<LocalPrefs> local_prefs);

  // Qualifies once; later calls complete at once.
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalImplQualifying() override;

  UpdaterScope scope() const;
  base::RefPtr<UpdateService> MakeService() const;

  void OnChecksDone(base::OnceClosure callback, bool checks_passed);
  void OnRegistered(base::OnceClosure callback, int result);
  void OnUpdateTaskDone(base::OnceClosure callback);
  void QualificationDone(base::OnceClosure callback, bool qualified);

  base::RefPtr<Configurator> config_;
  base::RefPtr<LocalPrefs> local_prefs_;
  bool qualification_started_ = false;
  std::optional<QualifyEndEvent> end_event_;
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_
