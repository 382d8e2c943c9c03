#ifndef UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_
#define UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_

// The server's message-pipe endpoints: `UpdateServiceStub` offers the
// public update service of the active duty, `UpdateServiceInternalStub`
// the internal service, each with the server's task accounting around
// every message. The server makes one when its duty starts and destroys it
// when it stops, which closes the endpoint.
//
// This build has no message-pipe endpoint yet: a stub only keeps what it
// is given, and clients reach the server over COM.

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceStub {
 public:
  UpdateServiceStub(base::RefPtr<UpdateService> service, UpdaterScope scope,
                    base::RepeatingClosure task_start,
                    base::RepeatingClosure task_end);
  UpdateServiceStub(const UpdateServiceStub&) = delete;
  UpdateServiceStub& operator=(const UpdateServiceStub&) = delete;
  ~UpdateServiceStub();

 private:
  base::RefPtr<UpdateService> service_;
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

class UpdateServiceInternalStub {
 public:
  UpdateServiceInternalStub(base::RefPtr<UpdateServiceInternal> service,
                            UpdaterScope scope,
                            base::RepeatingClosure task_start,
                            base::RepeatingClosure task_end);
  UpdateServiceInternalStub(const UpdateServiceInternalStub&) = delete;
  UpdateServiceInternalStub& operator=(const UpdateServiceInternalStub&) =
      delete;
  ~UpdateServiceInternalStub();

 private:
  base::RefPtr<UpdateServiceInternal> service_;
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_
