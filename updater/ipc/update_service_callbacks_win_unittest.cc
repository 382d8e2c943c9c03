/*
 * Tests the client-side COM callback objects in two ways. Each object must answer only the
 * interface ids of its own scope. Releasing an object the server never answered must run its
 * completion with a failure value, while one whose completion was taken back by Disconnect runs
 * nothing. Completions are built with Store, which records the delivered value into an optional
 * that the test then inspects.
 */
#include "updater/ipc/update_service_callbacks_win.h"

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/update_service_internal_proxy_win.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Makes a completion that asserts the RPC result holds a value rather than an error, and moves
// that value into `*out`. `out` must outlive the callback, since the callback may run as late as
// the object's destruction.
template <typename T>
UpdateServiceProxyImpl::ResultCallback<T> Store(std::optional<T>* out) {
  return base::BindOnce(
      [](std::optional<T>* out, RpcResult<T> result) {
        // The objects under test deliver even their fallback failures as values, so an error
        // arriving here would mean the completion was reached by some other path.
        ASSERT_TRUE(result.has_value());
        *out = std::move(result.value());
      },
      out);
}

// Each object answers IUnknown, its neutral id and its own scope's id, and
// refuses the other scope's id.
TEST(ClientCallbackObjectsTest, AnswerOnlyTheIdsOfTheirScope) {
  // Both scopes run the same checks, with the own and other ids swapped by `system`.
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool system = scope == UpdaterScope::kSystem;
    std::optional<UpdateService::Result> result;
    std::optional<int32_t> code;
    std::optional<std::vector<UpdateService::AppState>> states;
    // Each case owns its object through a ComPtr built from a raw `new`. The objects are released
    // when `cases` goes out of scope at the end of each iteration, and their completions then
    // store into the optionals declared above. Those optionals outlive `cases` because they are
    // declared before it.
    const struct {
      const char* name;
      ComPtr<IUnknown> object;
      IID neutral;
      IID own;
      IID other;
    } cases[] = {
        {"observer",
         ComPtr<IUnknown>(static_cast<IUpdaterObserver*>(new UpdaterObserver(
             scope, UpdateService::StateChangeCallback(), Store(&result)))),
         __uuidof(IUpdaterObserver),
         system ? __uuidof(IUpdaterObserverSystem)
                : __uuidof(IUpdaterObserverUser),
         system ? __uuidof(IUpdaterObserverUser)
                : __uuidof(IUpdaterObserverSystem)},
        {"callback",
         ComPtr<IUnknown>(static_cast<IUpdaterCallback*>(
             new UpdaterCallback(scope, Store(&code)))),
         __uuidof(IUpdaterCallback),
         system ? __uuidof(IUpdaterCallbackSystem)
                : __uuidof(IUpdaterCallbackUser),
         system ? __uuidof(IUpdaterCallbackUser)
                : __uuidof(IUpdaterCallbackSystem)},
        {"app states callback",
         ComPtr<IUnknown>(static_cast<IUpdaterAppStatesCallback*>(
             new UpdaterAppStatesCallback(scope, Store(&states)))),
         __uuidof(IUpdaterAppStatesCallback),
         system ? __uuidof(IUpdaterAppStatesCallbackSystem)
                : __uuidof(IUpdaterAppStatesCallbackUser),
         system ? __uuidof(IUpdaterAppStatesCallbackUser)
                : __uuidof(IUpdaterAppStatesCallbackSystem)},
        {"internal callback",
         ComPtr<IUnknown>(
             static_cast<IUpdaterInternalCallback*>(new UpdaterInternalCallback(
                 scope, base::BindOnce([](std::optional<RpcError>) {})))),
         __uuidof(IUpdaterInternalCallback),
         system ? __uuidof(IUpdaterInternalCallbackSystem)
                : __uuidof(IUpdaterInternalCallbackUser),
         system ? __uuidof(IUpdaterInternalCallbackUser)
                : __uuidof(IUpdaterInternalCallbackSystem)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (system ? " (system)" : " (user)"));
      // IUnknown, the neutral id and the own id must each succeed with a non-null pointer;
      // `answered` releases that extra reference at the end of each pass.
      for (const IID& iid : {IID_IUnknown, c.neutral, c.own}) {
        ComPtr<IUnknown> answered;
        EXPECT_EQ(c.object->QueryInterface(
                      iid, reinterpret_cast<void**>(answered.GetAddressOf())),
                  S_OK);
        EXPECT_TRUE(answered);
      }
      // Starts non-null so the check below shows that a refused QueryInterface clears the out
      // pointer, as COM requires.
      IUnknown* refused = reinterpret_cast<IUnknown*>(1);
      EXPECT_EQ(
          c.object->QueryInterface(c.other, reinterpret_cast<void**>(&refused)),
          E_NOINTERFACE);
      EXPECT_EQ(refused, nullptr);
    }
  }
}

// A server that goes without answering does not read as success: the
// observer reports kIPCConnectionFailed and the callback kErrorIpcFailed,
// each as a value; the app states callback an empty list. After
// Disconnect, the release reports nothing.
TEST(ClientCallbackObjectsTest, ReleasedUnansweredReportsFailureNotSuccess) {
  std::optional<UpdateService::Result> result;
  std::optional<int32_t> code;
  std::optional<std::vector<UpdateService::AppState>> states;
  ComPtr<UpdaterObserver> observer =
      new UpdaterObserver(UpdaterScope::kUser,
                          UpdateService::StateChangeCallback(), Store(&result));
  // Dropping the only reference destroys the observer before any OnComplete, so it reports its
  // initial kIPCConnectionFailed.
  observer.Reset();
  EXPECT_EQ(result, UpdateService::Result::kIPCConnectionFailed);
  ComPtr<UpdaterCallback> callback =
      new UpdaterCallback(UpdaterScope::kUser, Store(&code));
  callback.Reset();
  EXPECT_EQ(code, kErrorIpcFailed);
  ComPtr<UpdaterAppStatesCallback> app_states =
      new UpdaterAppStatesCallback(UpdaterScope::kUser, Store(&states));
  app_states.Reset();
  // The app states callback has no failure default; it reports whatever it gathered, here an empty
  // list.
  ASSERT_TRUE(states);
  EXPECT_TRUE(states->empty());

  // Clears the earlier value so the final check can tell that nothing was stored this time.
  code.reset();
  callback = new UpdaterCallback(UpdaterScope::kUser, Store(&code));
  // Run records 3, but Disconnect takes the completion back. Destroying the object then runs
  // nothing, and `code` stays empty.
  callback->Run(3);
  EXPECT_TRUE(callback->Disconnect());
  callback.Reset();
  EXPECT_FALSE(code);
}

}  // namespace
}  // namespace updater
