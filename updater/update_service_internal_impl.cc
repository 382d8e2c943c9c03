/*
 * Implements two server-side internal services. The active one asks its factory for a client of
 * the scope's public update service on each Run, asks that client to run the periodic tasks, and
 * completes when the client answers. The inactive one only posts each completion back to the
 * current sequence. Hello on the active service completes inside the call, so callers must not
 * rely on it being posted.
 */
#include "updater/update_service_internal_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "updater/ipc/update_service_proxy.h"

namespace updater {

UpdateServiceInternalImpl::UpdateServiceInternalImpl(UpdaterScope scope)
    : UpdateServiceInternalImpl(
          scope, base::BindRepeating([](UpdaterScope scope) {
            // The default factory builds a proxy for the scope and passes base::TimeDelta() as
            // given.
            return MakeUpdateServiceProxy(scope, base::TimeDelta());
          })) {}

UpdateServiceInternalImpl::UpdateServiceInternalImpl(
    UpdaterScope scope, UpdateServiceFactory make_update_service)
    : scope_(scope), make_update_service_(std::move(make_update_service)) {}

UpdateServiceInternalImpl::~UpdateServiceInternalImpl() = default;

void UpdateServiceInternalImpl::Run(base::OnceClosure callback) {
  VLOG(1) << "Run";
  // The factory is repeating, so each Run makes a new client.
  base::RefPtr<UpdateService> service = make_update_service_.Run(scope_);
  // The client stays alive until the periodic tasks have answered.
  UpdateService* const client = service.get();
  // client is read before BindOnce moves service, which leaves service null; the bound RefPtr then
  // keeps the client alive until it answers.
  client->RunPeriodicTasks(base::BindOnce(
      [](base::RefPtr<UpdateService>, base::OnceClosure callback) {
        std::move(callback).Run();
      },
      std::move(service), std::move(callback)));
}

void UpdateServiceInternalImpl::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello";
  // Completes inline, unlike the inactive variant.
  std::move(callback).Run();
}

UpdateServiceInternalImplInactive::UpdateServiceInternalImplInactive() =
    default;

UpdateServiceInternalImplInactive::~UpdateServiceInternalImplInactive() =
    default;

void UpdateServiceInternalImplInactive::Run(base::OnceClosure callback) {
  VLOG(1) << "Run"
          << " (Inactive)";
  // Posting keeps the completion off the caller's stack, and the tests expect it never to run
  // inside the call.
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

void UpdateServiceInternalImplInactive::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello"
          << " (Inactive)";
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

}  // namespace updater
