#ifndef UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_H_
#define UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_H_

// The internal service a server offers, by its duty: the active server runs
// the periodic tasks on Run, an inactive server does nothing. Both live on
// the server's main sequence.

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceInternalImpl : public UpdateServiceInternal {
 public:
  // Makes the client of the scope's public update service that Run calls.
  using UpdateServiceFactory =
      base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>;

  // `scope` is the serving process's.
  explicit UpdateServiceInternalImpl(UpdaterScope scope);
  UpdateServiceInternalImpl(UpdaterScope scope,
                            UpdateServiceFactory make_update_service);

  // Runs the periodic tasks through the scope's public update service and
  // completes when they are done.
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalImpl() override;

  const UpdaterScope scope_;
  UpdateServiceFactory make_update_service_;
};

class UpdateServiceInternalImplInactive : public UpdateServiceInternal {
 public:
  UpdateServiceInternalImplInactive();

  // Both complete, posted, without doing anything.
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalImplInactive() override;
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_INTERNAL_IMPL_H_
