// A client of the system scope's server, for the load test: it registers
// its app, checks it against the update server and lists the apps, then
// says by its exit code how the answers came.
//
//   server_test_client APP_ID
//
// 0: every answer came, the check's states all before its one completion,
// and the list held the app; 1: a call was refused; 2: an answer did not
// come within a minute; 3: answers out of order or repeated; 4: the app
// was not listed; 5: a wrong command line.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_com_initializer.h"
#include "updater/app/server/win/dynamic_iids.h"
#include "updater/app/server/win/updater_idl.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Collects one call's answers under a lock, because COM may call back on another thread. The
// answer marked last wakes `Wait`, and any lines added after that are still recorded for the
// checks to see.
class Answers {
 public:
  void Add(std::string line, bool last) {
    base::AutoLock hold(lock_);
    lines_.push_back(std::move(line));
    if (last) done_.Signal();
  }
  // Returns false after 60 seconds without a last answer, which `Run` turns into exit code 2.
  bool Wait() { return done_.TimedWait(base::TimeDelta::FromSeconds(60)); }
  std::vector<std::string> Lines() {
    base::AutoLock hold(lock_);
    return lines_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> lines_;
  base::WaitableEvent done_;
};

class Observer : public DynamicIIDsImpl<IUpdaterObserver> {
 public:
  explicit Observer(Answers* answers) : answers_(answers) {}
  IFACEMETHODIMP OnStateChange(IUpdateState*) override {
    answers_->Add("state", false);
    return S_OK;
  }
  IFACEMETHODIMP OnComplete(ICompleteStatus*) override {
    answers_->Add("complete", true);
    return S_OK;
  }

 private:
  Answers* const answers_;
};

class Callback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  explicit Callback(Answers* answers) : answers_(answers) {}
  IFACEMETHODIMP Run(LONG result) override {
    answers_->Add(result == 0 ? "registered" : "refused", true);
    return S_OK;
  }

 private:
  Answers* const answers_;
};

class AppStatesCallback : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  AppStatesCallback(Answers* answers, std::wstring app_id)
      : answers_(answers), app_id_(std::move(app_id)) {}
  IFACEMETHODIMP Run(VARIANT states) override {
    bool listed = false;
    // Only an array of IDispatch is searched; any other variant leaves the app reported as
    // "missing".
    if (states.vt == (VT_ARRAY | VT_DISPATCH)) {
      // If reading the bound fails, `upper` stays -1 and the loop runs no times. With three
      // elements the bound is 2 and `i` runs 0 to 2, taking the lower bound as 0.
      LONG upper = -1;
      ::SafeArrayGetUBound(states.parray, 1, &upper);
      for (LONG i = 0; i <= upper; ++i) {
        ComPtr<IDispatch> dispatch;
        ::SafeArrayGetElement(states.parray, &i, dispatch.GetAddressOf());
        ComPtr<IUpdaterAppStateSystem> state;
        BSTR id = nullptr;
        // An element counts only if it exposes the system-scope app state and its id equals
        // `app_id_` exactly, with case mattering.
        if (dispatch && SUCCEEDED(dispatch.As(&state)) &&
            SUCCEEDED(state->get_appId(&id)) && id && app_id_ == id) {
          listed = true;
        }
        ::SysFreeString(id);
      }
    }
    answers_->Add(listed ? "listed" : "missing", true);
    return S_OK;
  }

 private:
  Answers* const answers_;
  const std::wstring app_id_;
};

int Run(const std::wstring& app_id) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  // `CLSCTX_LOCAL_SERVER` asks for the server in its own process, so every answer crosses
  // processes.
  ComPtr<IUpdater2System> updater;
  if (FAILED(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                                CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)))) {
    return 1;
  }
  // Each call gets its own `Answers`, so a late answer from one call cannot be counted for the
  // next.
  Answers registered;
  ComPtr<IUpdaterCallback> callback(new Callback(&registered));
  if (FAILED(updater->RegisterApp2(
          app_id.c_str(), nullptr, nullptr, nullptr, L"1.0", nullptr, nullptr,
          reinterpret_cast<IUpdaterCallbackSystem*>(callback.Get())))) {
    return 1;
  }
  if (!registered.Wait()) return 2;
  // Exactly one "registered" line is required; a repeated callback gives exit code 3.
  if (registered.Lines() != std::vector<std::string>{"registered"}) return 3;

  Answers check;
  ComPtr<IUpdaterObserver> observer(new Observer(&check));
  if (FAILED(updater->CheckForUpdate2(
          app_id.c_str(), 2, 0, L"en",
          reinterpret_cast<IUpdaterObserverSystem*>(observer.Get())))) {
    return 1;
  }
  if (!check.Wait()) return 2;
  ::Sleep(200);
  // The pause before this read lets a late state or a second completion arrive. A late state makes
  // the last line "state", and a second completion puts "complete" before the end, so both give
  // exit code 3.
  const std::vector<std::string> lines = check.Lines();
  // At least two lines are needed, so a completion with no state before it also counts as out of
  // order.
  if (lines.size() < 2 || lines.back() != "complete") return 3;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != "state") return 3;
  }

  Answers apps;
  ComPtr<IUpdaterAppStatesCallback> apps_callback(
      new AppStatesCallback(&apps, app_id));
  if (FAILED(updater->GetAppStates(
          reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
              apps_callback.Get())))) {
    return 1;
  }
  if (!apps.Wait()) return 2;
  // A repeated listing callback makes the lines differ from the single "listed", so it gives 4,
  // not 3.
  return apps.Lines() == std::vector<std::string>{"listed"} ? 0 : 4;
}

}  // namespace
}  // namespace updater

int wmain(int argc, wchar_t** argv) {
  // The app id must be the only argument.
  if (argc != 2) return 5;
  base::CommandLine::InitForCurrentProcess();
  // The system switch is added before `Run` does any COM work, so the process reads as system
  // scope from the start.
  base::CommandLine::ForCurrentProcess()->AppendSwitch("system");
  return updater::Run(argv[1]);
}
