/*
 * Drives `UpdaterImpl` and `UpdaterInternalImpl` directly, with a scripted `FakeUpdateService` put
 * into the app server singleton through `AppServerWinTestPeer`. Each test calls a method on this
 * thread and checks the HRESULT it answers at once. It then runs the main sequence with `Served()`
 * so that the posted work reaches the fake, which records the call in `calls` and replies at once
 * with its scripted states and result. The client objects (`Observer`, `Callback`,
 * `InternalCallback`, `AppStatesCallback`) write what they receive into a `Recorder`, whose `Wait`
 * blocks until the one completion arrives, because answers come on other threads.
 */
#include "updater/app/server/win/updater_impl.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/test/run_until_idle.h"
#include "base/time/time.h"
#include "base/win/com_server_module.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/test/scoped_type_lib_folder.h"
#include "updater/update_service.h"
#include "updater/util/process_start.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/win_util.h"

namespace updater {

// Puts services in place of the ones a duty would start.
class AppServerWinTestPeer {
 public:
  // Writes straight into the singleton's private members. Passing null leaves the server without
  // that service, which the WithoutService test relies on; SetUp and TearDown call it around every
  // test.
  static void SetServices(base::RefPtr<UpdateService> service,
                          base::RefPtr<UpdateServiceInternal> internal) {
    base::RefPtr<AppServerWin> server = GetAppServerSingleton();
    server->update_service_ = std::move(service);
    server->internal_service_ = std::move(internal);
  }
};

namespace {

using Microsoft::WRL::ComPtr;
using State = UpdateService::UpdateState::State;

// Builds a state for app "{app}". The byte counts default to -1, which `Observer::GetProgress`
// turns into a progress of -1.
UpdateService::UpdateState MakeState(State state, int64_t downloaded = -1,
                                     int64_t total = -1) {
  UpdateService::UpdateState update_state;
  update_state.app_id = "{app}";
  update_state.state = state;
  update_state.downloaded_bytes = downloaded;
  update_state.total_bytes = total;
  return update_state;
}

// An update service that reports scripted states, then a result, at once.
class FakeUpdateService : public UpdateService {
 public:
  // Scripted per test: every entry is sent, in order, to the state callback of each update-style
  // call, and then `result` goes to its completion.
  std::vector<UpdateState> states;
  Result result = Result::kSuccess;
  std::vector<AppState> app_states;
  // One line per call that reached the service, in arrival order; tests read it through `Served()`
  // after the main sequence has run.
  std::vector<std::string> calls;

  void GetVersion(base::OnceCallback<void(const base::Version&)>) override {}
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback) override {
    // The reason the server chose is recorded with the call; the system scope test expects 21 for
    // a client's FetchPolicies.
    calls.push_back("FetchPolicies " + std::to_string(reason));
    std::move(callback).Run(7);
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int32_t)> callback) override {
    calls.push_back("RegisterApp " + request.app_id + " " + request.version);
    std::move(callback).Run(0);
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    calls.push_back("GetAppStates");
    std::move(callback).Run(app_states);
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    calls.push_back("RunPeriodicTasks");
    std::move(callback).Run();
  }
  void CheckForUpdate(const std::string& app_id, Priority priority,
                      PolicySameVersionUpdate policy,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    // The line ends in the language, so an empty language leaves a trailing space, as in
    // "CheckForUpdate {app} 1 0 ". Priority and policy appear as their integer values.
    calls.push_back("CheckForUpdate " + app_id + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " " + language);
    Report(state_update, std::move(callback));
  }
  void Update(const std::string& app_id, const std::string&, Priority,
              PolicySameVersionUpdate, const std::string&,
              StateChangeCallback state_update, Callback callback) override {
    calls.push_back("Update " + app_id);
    Report(state_update, std::move(callback));
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    calls.push_back("UpdateAll");
    Report(state_update, std::move(callback));
  }
  void Install(const RegistrationRequest& request, const std::string&,
               const std::string&, Priority, const std::string&,
               StateChangeCallback state_update, Callback callback) override {
    calls.push_back("Install " + request.app_id);
    Report(state_update, std::move(callback));
  }
  void CancelInstalls(const std::string& app_id) override {
    calls.push_back("CancelInstalls " + app_id);
  }
  void RunInstaller(const std::string& app_id, const base::FilePath&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&, StateChangeCallback state_update,
                    Callback callback) override {
    calls.push_back("RunInstaller " + app_id);
    Report(state_update, std::move(callback));
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)>) override {}
  void GetPoliciesJson(base::OnceCallback<void(const std::string&)>) override {}

 private:
  ~FakeUpdateService() override = default;

  // Runs synchronously inside the service call, so every state reaches the server before the
  // completion, in the order of `states`.
  void Report(const StateChangeCallback& state_update, Callback callback) {
    for (const UpdateState& state : states) state_update.Run(state);
    std::move(callback).Run(result);
  }
};

// What reached a client's object, in order: "state S P" for a state with
// download progress P, "complete C", "run R".
class Recorder {
 public:
  // Locked because client objects are called on threads other than the test's.
  void Add(std::string line) {
    base::AutoLock hold(lock_);
    lines_.push_back(std::move(line));
  }
  // Records the last line of a client object and signals the event that `Wait` blocks on, so each
  // recorder serves one call.
  void Finish(std::string line) {
    Add(std::move(line));
    done_.Signal();
  }
  std::vector<std::string> Wait() {
    // Waits at most ten seconds. On a timeout the expectation fails, but the lines gathered so far
    // are still returned, so the comparison that follows shows what did arrive.
    EXPECT_TRUE(done_.TimedWait(base::TimeDelta::FromSeconds(10)));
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
  explicit Observer(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  // The getters' HRESULTs are ignored, so a getter that fails leaves a zero in the record.
  IFACEMETHODIMP OnStateChange(IUpdateState* state) override {
    LONG value = 0;
    LONGLONG downloaded = 0, total = 0;
    state->get_state(&value);
    state->get_downloadedBytes(&downloaded);
    state->get_totalBytes(&total);
    recorder_->Add("state " + std::to_string(value) + " " +
                   std::to_string(GetProgress(downloaded, total)));
    // A client that died answers with an RPC error; forwarding goes on.
    return RPC_E_DISCONNECTED;
  }
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override {
    LONG code = 0;
    status->get_statusCode(&code);
    recorder_->Finish("complete " + std::to_string(code));
    return S_OK;
  }

 private:
  // Whole percent rounded down, or -1 when the downloaded count is unknown or the total is not
  // positive. For example, 21 of 200 gives 2100 / 200 = 10, and 110 of 200 gives 55.
  static int64_t GetProgress(LONGLONG downloaded, LONGLONG total) {
    return downloaded < 0 || total <= 0 ? -1 : downloaded * 100 / total;
  }
  // Not owned; each test waits on its recorder before the recorder goes out of scope.
  Recorder* const recorder_;
};

class Callback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  explicit Callback(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  // Finishes with the integer the server passed, e.g. -1 from FetchPolicies when no service is
  // installed.
  IFACEMETHODIMP Run(LONG result) override {
    recorder_->Finish("run " + std::to_string(result));
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

class InternalCallback : public DynamicIIDsImpl<IUpdaterInternalCallback> {
 public:
  explicit InternalCallback(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  // Same as `Callback::Run`, for the interface that `Run` and `Hello` answer through.
  IFACEMETHODIMP Run(LONG result) override {
    recorder_->Finish("run " + std::to_string(result));
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

class AppStatesCallback : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  explicit AppStatesCallback(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  // Reduces the VARIANT to one line: "empty" for VT_EMPTY; otherwise "array" followed by each
  // element's app id, with "?" for an element that gives no id. Any other variant type yields a
  // bare "array".
  IFACEMETHODIMP Run(VARIANT states) override {
    if (states.vt == VT_EMPTY) {
      recorder_->Finish("empty");
      return S_OK;
    }
    std::string line = "array";
    if (states.vt == (VT_ARRAY | VT_DISPATCH)) {
      LONG upper = -1;
      ::SafeArrayGetUBound(states.parray, 1, &upper);
      // Indices run from 0 to the upper bound of dimension 1.
      for (LONG i = 0; i <= upper; ++i) {
        ComPtr<IDispatch> dispatch;
        ::SafeArrayGetElement(states.parray, &i, dispatch.GetAddressOf());
        ComPtr<IUpdaterAppState> state;
        base::win::OwnedBstr app_id;
        // A null element, or one that is not an `IUpdaterAppState`, leaves `app_id` null and is
        // written as "?".
        if (dispatch && SUCCEEDED(dispatch.As(&state))) {
          state->get_appId(app_id.Receive());
        }
        // Uses the BSTR length rather than a terminator; each UTF-16 unit is narrowed to a char,
        // which keeps the ASCII ids used here intact.
        line += " " +
                (app_id.Get()
                     ? std::string(app_id.Get(),
                                   app_id.Get() + ::SysStringLen(app_id.Get()))
                     : std::string("?"));
      }
    }
    recorder_->Finish(line);
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

template <typename T>
ComPtr<T> Make(Recorder* recorder) {
  // The returned `ComPtr` keeps the new object alive while it is held.
  return ComPtr<T>(new T(recorder));
}

class UpdaterImplTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server lives as long as the process, and with it the thread and
    // the pool that it posts to.
    static base::win::ComInitializer* com =
        new base::win::ComInitializer(base::win::ComInitializer::kMTA);
    ASSERT_TRUE(com->Succeeded());
    // Order matters: COM is set up in the MTA first, then the pool that answers run on, then the
    // server bound to this thread, whose main sequence `RunUntilIdle` drives.
    StartThreadPool("UpdaterImplTest");
    MakeAppServerOnThisThread();
  }

  void SetUp() override {
    // A fresh fake for each test, so `calls`, `states` and `app_states` start empty and `result`
    // starts at kSuccess.
    service_ = base::MakeRefCounted<FakeUpdateService>();
    AppServerWinTestPeer::SetServices(service_, nullptr);
    program_folder_ = UpdaterProgramFolderForTesting();
    // Points at the fixture's member, which stays alive until TearDown clears it.
    SetTypeLibFolderForTesting(&program_folder_);
  }
  void TearDown() override {
    // No answer of this test may run into the next one.
    base::test::RunUntilIdle();
    base::GetGlobalThreadPool()->FlushForTesting();
    // Drops the fake only after all posted work has drained.
    AppServerWinTestPeer::SetServices(nullptr, nullptr);
    SetTypeLibFolderForTesting(nullptr);
  }

  // The main sequence runs the posted calls.
  std::vector<std::string> Served() {
    base::test::RunUntilIdle();
    return service_->calls;
  }

  // Built in the current process's scope, which is the user scope unless a test sets the system
  // scope and then makes its own object.
  ComPtr<UpdaterImpl> updater_{new UpdaterImpl()};
  base::RefPtr<FakeUpdateService> service_;
  base::FilePath program_folder_;
};

// Refused arguments are answered at once and never reach the service.
TEST_F(UpdaterImplTest, RefusedArgumentsPostNothing) {
  Recorder recorder;
  ComPtr<Observer> observer = Make<Observer>(&recorder);
  ComPtr<Callback> callback = Make<Callback>(&recorder);
  // 16384 characters is the longest text accepted and 16385 the shortest refused, as the checks
  // below show.
  const std::wstring longest(16384, L'a');
  const std::wstring too_long(16385, L'a');
  // A high surrogate with no low surrogate after it; the call that gets it must be refused.
  const wchar_t lone_surrogate[] = {L'a', 0xD800, 0};
  using Call = HRESULT (*)(IUpdater2*, IUpdaterObserver*, IUpdaterCallback*,
                           const wchar_t*);
  struct Case {
    const char* name;
    Call call;
    const wchar_t* text;
  };
  // Each lambda captures nothing, so it converts to `Call`. `text` is the bad argument fed in, or
  // null where the bad part is a null object or path.
  const Case cases[] = {
      {"null observer",
       [](IUpdater2* u, IUpdaterObserver*, IUpdaterCallback*, const wchar_t*) {
         return u->CheckForUpdate2(L"{app}", 2, 0, L"en", nullptr);
       },
       nullptr},
      {"app id",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) {
         return u->CheckForUpdate2(text, 2, 0, L"en", o);
       },
       L""},
      {"app id",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) { return u->Update2(text, L"", 2, 0, L"", o); },
       too_long.c_str()},
      {"app id",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) { return u->CheckForUpdate(text, 2, 0, o); },
       lone_surrogate},
      {"language",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) {
         // The language given here is refused, while "en" in the other cases passes.
         return u->CheckForUpdate2(L"{app}", 2, 0, text, o);
       },
       L"en-US-abcd"
       L"e"},
      {"version",
       [](IUpdater2* u, IUpdaterObserver*, IUpdaterCallback* c,
          const wchar_t* text) {
         // Only the version "1.x.3" is bad; "1" passes elsewhere, and the null optional texts are
         // allowed.
         return u->RegisterApp2(L"{app}", nullptr, nullptr, nullptr, text,
                                nullptr, nullptr, c);
       },
       L"1.x.3"},
      {"null callback",
       [](IUpdater2* u, IUpdaterObserver*, IUpdaterCallback*, const wchar_t*) {
         return u->RegisterApp(L"{app}", nullptr, nullptr, nullptr, L"1",
                               nullptr, nullptr);
       },
       nullptr},
      {"install data",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) {
         return u->Install2(L"{app}", nullptr, nullptr, nullptr, L"1", nullptr,
                            text, nullptr, nullptr, 2, nullptr, o);
       },
       too_long.c_str()},
      {"installer path",
       [](IUpdater2* u, IUpdaterObserver* o, IUpdaterCallback*,
          const wchar_t* text) {
         // A null installer path is refused, though the other texts may be null.
         return u->RunInstaller2(L"{app}", text, nullptr, nullptr, nullptr,
                                 nullptr, o);
       },
       nullptr},
      {"cancel app id",
       [](IUpdater2* u, IUpdaterObserver*, IUpdaterCallback*,
          const wchar_t* text) { return u->CancelInstalls(text); },
       too_long.c_str()},
      {"null callback",
       [](IUpdater2* u, IUpdaterObserver*, IUpdaterCallback*, const wchar_t*) {
         return u->GetAppStates(nullptr);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(updater_.Get(), observer.Get(), callback.Get(), c.text),
              E_INVALIDARG)
        << c.name;
  }
  // Methods taking a single object refuse a null one; `GetVersion` refuses a null out pointer.
  EXPECT_EQ(updater_->UpdateAll(nullptr), E_INVALIDARG);
  EXPECT_EQ(updater_->FetchPolicies(nullptr), E_INVALIDARG);
  EXPECT_EQ(updater_->RunPeriodicTasks(nullptr), E_INVALIDARG);
  EXPECT_EQ(updater_->GetVersion(nullptr), E_INVALIDARG);
  // Nothing was posted, so running the main sequence leaves the fake's record empty.
  EXPECT_TRUE(Served().empty());

  // The limits themselves, a null language and null optional texts pass.
  EXPECT_EQ(
      updater_->CheckForUpdate2(longest.c_str(), 2, 1, nullptr, observer.Get()),
      S_OK);
  // Priority 2 and the allowed flag 1 arrive unchanged; the null language arrives as an empty
  // string, hence the trailing space.
  EXPECT_EQ(Served(),
            (std::vector<std::string>{"CheckForUpdate " +
                                      std::string(16384, 'a') + " 2 1 "}));
  // Only the accepted call was answered.
  EXPECT_EQ(recorder.Wait(), (std::vector<std::string>{"complete 0"}));
}

// In the system scope only the register, install and run-installer methods
// ask whether the caller is an administrator.
TEST_F(UpdaterImplTest, SystemScopeRefusesNonAdministratorsPrivilegedCalls) {
  ScopedSystemScopeForTesting system_scope;
  // Static so that the pointer handed over stays valid; its first query answers false and its
  // second true.
  static const SecurityQueries kNotAdmin = {[] { return false; },
                                            [] { return true; }};
  SetSecurityQueriesForTesting(&kNotAdmin);
  // Made after the scope change, so it serves the system scope; the fixture's `updater_` was made
  // before it.
  ComPtr<UpdaterImpl> updater(new UpdaterImpl());
  Recorder recorder;
  ComPtr<Observer> observer = Make<Observer>(&recorder);
  ComPtr<Callback> callback = Make<Callback>(&recorder);

  EXPECT_EQ(updater->RegisterApp(L"{app}", nullptr, nullptr, nullptr, L"1",
                                 nullptr, callback.Get()),
            E_ACCESSDENIED);
  // The caller is refused before the arguments are looked at.
  EXPECT_EQ(updater->RegisterApp2(nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr),
            E_ACCESSDENIED);
  EXPECT_EQ(updater->Install(L"{app}", nullptr, nullptr, nullptr, L"1", nullptr,
                             nullptr, nullptr, 2, observer.Get()),
            E_ACCESSDENIED);
  EXPECT_EQ(updater->RunInstaller(L"{app}", L"C:\\setup.exe", nullptr, nullptr,
                                  nullptr, observer.Get()),
            E_ACCESSDENIED);
  // None of the refused calls reached the service.
  EXPECT_TRUE(Served().empty());

  // The same caller still gets the unprivileged calls through.
  EXPECT_EQ(updater->CheckForUpdate(L"{app}", 1, 0, observer.Get()), S_OK);
  EXPECT_EQ(updater->Update(L"{app}", nullptr, 1, 0, observer.Get()), S_OK);
  EXPECT_EQ(updater->UpdateAll(observer.Get()), S_OK);
  EXPECT_EQ(updater->CancelInstalls(L"{app}"), S_OK);
  EXPECT_EQ(updater->FetchPolicies(callback.Get()), S_OK);
  EXPECT_EQ(updater->RunPeriodicTasks(callback.Get()), S_OK);
  // The service sees the calls in posting order.
  EXPECT_EQ(Served(), (std::vector<std::string>{
                          "CheckForUpdate {app} 1 0 ", "Update {app}",
                          "UpdateAll", "CancelInstalls {app}",
                          "FetchPolicies 21", "RunPeriodicTasks"}));
  // The answers are made on other threads, which read the scope.
  base::GetGlobalThreadPool()->FlushForTesting();
  // Restores the default queries, only after the flush above.
  SetSecurityQueriesForTesting(nullptr);
}

// Every forwarded state arrives before the one completion; a download state
// whose progress did not change is dropped, an install state never is, and
// a failing answer from the observer does not stop the forwarding.
TEST_F(UpdaterImplTest, StatesBeforeOneCompletionWithoutRepeatedProgress) {
  // Traced through `GetProgress`: the second state has progress -1 like the one before it and is
  // dropped. 0/200 gives 0 and its repeat is dropped. 20/200 and 21/200 both give 10, so the
  // second is dropped. 110/200 gives 55 and 200/200 gives 100. The installing and updated states
  // repeat 100 but are kept.
  service_->states = {
      MakeState(State::kCheckingForUpdates),
      MakeState(State::kDownloading),  // -1 again: dropped
      MakeState(State::kDownloading, 0, 200),
      MakeState(State::kDownloading, 0, 200),
      MakeState(State::kDownloading, 20, 200),
      MakeState(State::kDownloading, 21, 200),
      MakeState(State::kDownloading, 110, 200),
      MakeState(State::kDownloading, 200, 200),
      MakeState(State::kInstalling, 200, 200),
      MakeState(State::kUpdated, 200, 200),
  };
  // The completion carries this result, recorded as "complete 10".
  service_->result = UpdateService::Result::kInstallFailed;
  Recorder recorder;
  // The temporary `ComPtr` dies when this statement ends, so a completion reaching the recorder
  // shows that the server holds its own reference to the observer.
  EXPECT_EQ(updater_->Update2(L"{app}", nullptr, 2, 0, L"de",
                              Make<Observer>(&recorder).Get()),
            S_OK);
  // Runs the posted call; the answers then arrive on another sequence, which `Wait` blocks for.
  Served();
  EXPECT_EQ(recorder.Wait(),
            (std::vector<std::string>{
                "state 2 -1", "state 4 0", "state 4 10", "state 4 55",
                "state 4 100", "state 5 100", "state 6 100", "complete 10"}));
}

TEST_F(UpdaterImplTest, UpdateAllReportsOnlyTheCompletion) {
  service_->states = {MakeState(State::kCheckingForUpdates),
                      MakeState(State::kNoUpdate)};
  Recorder recorder;
  // The scripted states are not forwarded for UpdateAll; only the completion arrives.
  EXPECT_EQ(updater_->UpdateAll(Make<Observer>(&recorder).Get()), S_OK);
  Served();
  EXPECT_EQ(recorder.Wait(), (std::vector<std::string>{"complete 0"}));
}

TEST_F(UpdaterImplTest, AppStatesArriveAsOneArrayInTheServicesOrder) {
  // Out of alphabetical order; the expected line shows that the array keeps this order.
  for (const char* id : {"{b}", "{a}", "{c}"}) {
    UpdateService::AppState state;
    state.app_id = id;
    state.version = "1";
    service_->app_states.push_back(state);
  }
  Recorder recorder;
  EXPECT_EQ(updater_->GetAppStates(Make<AppStatesCallback>(&recorder).Get()),
            S_OK);
  Served();
  EXPECT_EQ(recorder.Wait(), (std::vector<std::string>{"array {b} {a} {c}"}));

  // An empty list is answered with a VT_EMPTY variant rather than an empty array.
  service_->app_states.clear();
  Recorder empty;
  EXPECT_EQ(updater_->GetAppStates(Make<AppStatesCallback>(&empty).Get()),
            S_OK);
  Served();
  EXPECT_EQ(empty.Wait(), (std::vector<std::string>{"empty"}));
}

// A server without a service still answers every client.
TEST_F(UpdaterImplTest, WithoutServiceEveryClientIsAnswered) {
  // Leaves the server with neither service, so every call is answered without one.
  AppServerWinTestPeer::SetServices(nullptr, nullptr);
  Recorder check, policies, periodic, states, hello;
  EXPECT_EQ(
      updater_->CheckForUpdate(L"{app}", 2, 0, Make<Observer>(&check).Get()),
      S_OK);
  EXPECT_EQ(updater_->FetchPolicies(Make<Callback>(&policies).Get()), S_OK);
  EXPECT_EQ(updater_->RunPeriodicTasks(Make<Callback>(&periodic).Get()), S_OK);
  EXPECT_EQ(updater_->GetAppStates(Make<AppStatesCallback>(&states).Get()),
            S_OK);
  ComPtr<UpdaterInternalImpl> internal(new UpdaterInternalImpl());
  EXPECT_EQ(internal->Hello(Make<InternalCallback>(&hello).Get()), S_OK);
  // `Run` refuses a null callback at once, as the public methods do.
  EXPECT_EQ(internal->Run(nullptr), E_INVALIDARG);
  // One run of the main sequence posts all five answers; the recorders are then awaited one by
  // one.
  base::test::RunUntilIdle();
  EXPECT_EQ(check.Wait(), (std::vector<std::string>{"complete 13"}));
  EXPECT_EQ(policies.Wait(), (std::vector<std::string>{"run -1"}));
  EXPECT_EQ(periodic.Wait(), (std::vector<std::string>{"run 0"}));
  EXPECT_EQ(states.Wait(), (std::vector<std::string>{"empty"}));
  EXPECT_EQ(hello.Wait(), (std::vector<std::string>{"run 0"}));
}

// Each object answers the neutral ids and its own scope's, not the other
// scope's.
TEST_F(UpdaterImplTest, ObjectsAnswerTheirScopesIds) {
  ComPtr<IUnknown> face;
  // The fixture's object is in the user scope: the user ids and the neutral `IUpdater` are
  // answered, and the system ids get E_NOINTERFACE.
  EXPECT_EQ(updater_->QueryInterface(__uuidof(IUpdaterUser), &face), S_OK);
  EXPECT_EQ(updater_->QueryInterface(__uuidof(IUpdater2User), &face), S_OK);
  EXPECT_EQ(updater_->QueryInterface(__uuidof(IUpdater), &face), S_OK);
  EXPECT_EQ(updater_->QueryInterface(__uuidof(IUpdaterSystem), &face),
            E_NOINTERFACE);
  EXPECT_EQ(updater_->QueryInterface(__uuidof(IUpdater2System), &face),
            E_NOINTERFACE);
  ComPtr<UpdaterInternalImpl> internal(new UpdaterInternalImpl());
  EXPECT_EQ(internal->QueryInterface(__uuidof(IUpdaterInternalUser), &face),
            S_OK);
  EXPECT_EQ(internal->QueryInterface(__uuidof(IUpdaterInternalSystem), &face),
            E_NOINTERFACE);
}

}  // namespace
}  // namespace updater
