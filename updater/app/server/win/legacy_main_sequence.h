#ifndef UPDATER_APP_SERVER_WIN_LEGACY_MAIN_SEQUENCE_H_
#define UPDATER_APP_SERVER_WIN_LEGACY_MAIN_SEQUENCE_H_

// How the legacy COM objects read what only the server's main sequence may
// touch (policies, persisted data): the work is posted there as an RPC task
// and the calling COM thread waits for its answer for a bounded time
// (60 seconds; test programs link another wait). An answer that comes later is
// dropped with the slot that only the task still holds. Called on the main
// sequence itself, the work runs at once: a wait there could never end.

#include <memory>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "updater/app/server/win/app_server_win.h"

namespace updater {

// The longest a legacy call waits for the main sequence:
// `kLegacyMainSequenceWait`, alone in a file of its own
// (legacy_main_sequence.cc) that test programs replace at link time.
inline constexpr base::TimeDelta kLegacyMainSequenceWait =
    base::TimeDelta::FromSeconds(60);
base::TimeDelta LegacyMainSequenceWait();

// Runs `work` on the main sequence and answers what it answered, or none
// when it did not answer within `LegacyMainSequenceWait()`.
template <typename T>
std::optional<T> RunOnMainSequenceAndWait(
    base::OnceCallback<std::optional<T>()> work) {
  if (GetAppServerSingleton()->RunsTasksOnMainSequence()) {
    return std::move(work).Run();
  }
  struct Slot {
    base::Lock lock;
    std::optional<T> answer;
    base::WaitableEvent done;
  };
  auto slot = std::make_shared<Slot>();
  AppServerPostRpcTask(base::BindOnce(
      [](std::shared_ptr<Slot> slot,
         base::OnceCallback<std::optional<T>()> work) {
        std::optional<T> answer = std::move(work).Run();
        {
          base::AutoLock hold(slot->lock);
          slot->answer = std::move(answer);
        }
        slot->done.Signal();
      },
      slot, std::move(work)));
  if (!slot->done.TimedWait(LegacyMainSequenceWait())) return std::nullopt;
  base::AutoLock hold(slot->lock);
  return std::move(slot->answer);
}

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_LEGACY_MAIN_SEQUENCE_H_
