// The COM clients against a real out-of-process server: the test COM
// server (test/com_test_server.cc), which COM starts from the class
// registrations these tests write into the prefix, with the type
// libraries of the built updater.exe registered for marshaling.

#include "updater/ipc/update_service_proxy_win.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/time/time.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/proxy_impl_base_win.h"
#include "updater/ipc/test/com_test_registration.h"
#include "updater/ipc/test/scoped_create_server_retry_delay.h"
#include "updater/ipc/update_service_internal_proxy.h"
#include "updater/ipc/update_service_internal_proxy_win.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

void RegisterClasses(const std::optional<std::wstring>& command_line) {
  ASSERT_TRUE(test::RegisterUserClasses(command_line));
}

std::wstring TestServer(const wchar_t* switches = L"") {
  return test::ComTestServer(switches);
}

// Waits for one result of the client on the test's main sequence.
template <typename T, typename Start>
RpcResult<T> Await(Start start) {
  std::optional<RpcResult<T>> result;
  base::RunLoop loop;
  start(base::BindOnce(
      [](std::optional<RpcResult<T>>* out, base::OnceClosure quit,
         RpcResult<T> result) {
        out->emplace(std::move(result));
        std::move(quit).Run();
      },
      &result, loop.MakeQuitClosure()));
  loop.Run();
  return std::move(*result);
}

template <typename T, typename Start>
T AwaitValue(Start start) {
  RpcResult<T> result = Await<T>(std::move(start));
  EXPECT_TRUE(result.has_value()) << std::hex << result.error();
  return result.has_value() ? std::move(result.value()) : T();
}

class ComClientTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("ComClientTest");
    base::ThreadPoolInitParams params(3);
    params.common_environment =
        base::ThreadPoolInitParams::CommonEnvironment::kComMta;
    base::GetGlobalThreadPool()->Start(params, nullptr);
    // The user flavours of both libraries, for the marshaling of every
    // interface the clients and the server pass.
    ASSERT_TRUE(test::RegisterUserTypeLibraries());
    RegisterClasses(TestServer());
    client_ =
        base::MakeRefCounted<UpdateServiceProxyWinImpl>(UpdaterScope::kUser);
  }

  // A server ends when its last object goes. One that was killed instead
  // stays registered with Wine's COM for the rest of the run, so tests let
  // their servers end.
  void TearDown() override {
    client_ = nullptr;
    base::GetGlobalThreadPool()->FlushForTesting();
    for (DWORD pid : servers_) {
      HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (process) {
        EXPECT_EQ(::WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
        ::CloseHandle(process);
      }
    }
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
    RegisterClasses(std::nullopt);
  }

  // The server's process id and its count of calls, from its version.
  std::pair<DWORD, int> ServerState() {
    const base::Version version = AwaitValue<base::Version>(
        [&](auto done) { client_->GetVersion(std::move(done)); });
    EXPECT_TRUE(version.IsValid());
    if (!version.IsValid()) return {0, 0};
    const DWORD pid = version.components()[2];
    if (std::find(servers_.begin(), servers_.end(), pid) == servers_.end()) {
      servers_.push_back(pid);
    }
    return {pid, static_cast<int>(version.components()[3])};
  }

  struct Observed {
    std::vector<UpdateService::UpdateState> states;
    RpcResult<Result> result = RpcResult<Result>::Error(E_UNEXPECTED);
  };

  template <typename Start>
  Observed Observe(Start start) {
    Observed observed;
    observed.result = Await<Result>([&](auto done) {
      start(base::BindRepeating(
                [](std::vector<UpdateService::UpdateState>* states,
                   const UpdateService::UpdateState& state) {
                  states->push_back(state);
                },
                &observed.states),
            std::move(done));
    });
    return observed;
  }

  Observed CheckForUpdate(const std::string& app_id,
                          const std::string& language = "fr") {
    return Observe([&](auto states, auto done) {
      client_->CheckForUpdate(app_id, UpdateService::Priority::kForeground,
                              UpdateService::PolicySameVersionUpdate::kAllowed,
                              language, states, std::move(done));
    });
  }

  std::vector<UpdateService::AppState> AppStates(const std::string& mode) {
    RegistrationRequest request;
    request.app_id = mode;
    AwaitValue<int32_t>(
        [&](auto done) { client_->RegisterApp(request, std::move(done)); });
    return AwaitValue<std::vector<UpdateService::AppState>>(
        [&](auto done) { client_->GetAppStates(std::move(done)); });
  }

  base::SingleThreadExecutor executor_;
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  base::RefPtr<UpdateServiceProxyImpl> client_;
  std::vector<DWORD> servers_;
};

// Every operation reaches the server through IUpdater2 with its arguments,
// and its answer comes back as a value: states in order, the last Run of a
// callback, the server's status code. The server echoes the texts it
// received.
TEST_F(ComClientTest, OperationsReachTheServerAndAnswerAsValues) {
  const int calls = ServerState().second;
  RegistrationRequest request;
  request.app_id = "app";
  request.install_id = "id";
  EXPECT_EQ(AwaitValue<int32_t>([&](auto done) {
              client_->RegisterApp(request, std::move(done));
            }),
            2);
  EXPECT_EQ(AwaitValue<int32_t>([&](auto done) {
              client_->FetchPolicies(21, std::move(done));
            }),
            7);

  Observed checked = CheckForUpdate("echo");
  ASSERT_TRUE(checked.result.has_value());
  EXPECT_EQ(checked.result.value(), Result::kSuccess);
  ASSERT_EQ(checked.states.size(), 1u);
  const UpdateService::UpdateState& state = checked.states[0];
  EXPECT_EQ(state.app_id, "echo");
  EXPECT_EQ(state.state, UpdateService::UpdateState::State::kNoUpdate);
  EXPECT_EQ(state.next_version, "fr");
  EXPECT_EQ(state.installer_text, "2");
  EXPECT_EQ(state.downloaded_bytes, 500);
  EXPECT_EQ(state.total_bytes, 1000);
  EXPECT_EQ(state.install_progress, 50);
  EXPECT_EQ(state.error_code, 12);
  EXPECT_EQ(state.extra_code1, 34);
  EXPECT_EQ(state.installer_cmd_line, "run");

  Observed all = Observe([&](auto states, auto done) {
    client_->UpdateAll(states, std::move(done));
  });
  ASSERT_EQ(all.states.size(), 1u);
  EXPECT_EQ(all.states[0].app_id, "all");
  Observed installed = Observe([&](auto states, auto done) {
    client_->Install(request, "data", "index",
                     UpdateService::Priority::kBackground, "de", states,
                     std::move(done));
  });
  ASSERT_EQ(installed.states.size(), 1u);
  EXPECT_EQ(installed.states[0].next_version, "de");
  Observed ran = Observe([&](auto states, auto done) {
    client_->RunInstaller("installer", base::FilePath(L"C:\\setup.exe"), "", "",
                          "", "it", states, std::move(done));
  });
  ASSERT_EQ(ran.states.size(), 1u);
  EXPECT_EQ(ran.states[0].app_id, "installer");

  client_->CancelInstalls("app");
  // Seven calls above, GetVersion not counted.
  EXPECT_EQ(ServerState().second, calls + 7);

  // Not served over COM: no call reaches the server.
  for (RpcError error : {Await<UpdaterStateSummary>([&](auto done) {
                           client_->GetUpdaterState(std::move(done));
                         }).error(),
                         Await<std::string>([&](auto done) {
                           client_->GetPoliciesJson(std::move(done));
                         }).error()}) {
    EXPECT_EQ(error, E_NOTIMPL);
  }
}

// Hostile or missing answers: states outside their enumerations are
// dropped, an unreadable status gives kIPCConnectionFailed, and a server
// that releases its observer or callback without a final answer reports a
// failure as a value, not success. A refused call is the transport's
// error, with no state reported.
TEST_F(ComClientTest, HostileAndMissingAnswersAreNotTrusted) {
  Observed states = CheckForUpdate("states");
  ASSERT_TRUE(states.result.has_value());
  EXPECT_EQ(states.result.value(), Result::kUpdateCheckFailed);
  ASSERT_EQ(states.states.size(), 2u);
  EXPECT_EQ(states.states[0].app_id, "s1");
  EXPECT_EQ(states.states[1].app_id, "s2");

  for (const auto& [app_id, result] :
       {std::pair{"unreadable", Result::kIPCConnectionFailed},
        std::pair{"nocomplete", Result::kIPCConnectionFailed}}) {
    SCOPED_TRACE(app_id);
    Observed observed = CheckForUpdate(app_id);
    ASSERT_TRUE(observed.result.has_value());
    EXPECT_EQ(observed.result.value(), result);
  }
  EXPECT_EQ(AwaitValue<int32_t>(
                [&](auto done) { client_->RunPeriodicTasks(std::move(done)); }),
            kErrorIpcFailed);

  Observed refused = CheckForUpdate("refuse");
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error(), E_ACCESSDENIED);
  EXPECT_TRUE(refused.states.empty());
}

// Invalid UTF-8 is refused as a value before any COM call.
TEST_F(ComClientTest, InvalidUtf8IsRefusedWithoutACall) {
  const int calls = ServerState().second;
  Observed observed = CheckForUpdate("app\xff");
  ASSERT_TRUE(observed.result.has_value());
  EXPECT_EQ(observed.result.value(), Result::kServiceFailed);
  observed = CheckForUpdate("app", "\xc3");
  ASSERT_TRUE(observed.result.has_value());
  EXPECT_EQ(observed.result.value(), Result::kServiceFailed);
  RegistrationRequest request;
  request.app_id = "app";
  request.install_id = "\xff";
  EXPECT_EQ(AwaitValue<int32_t>([&](auto done) {
              client_->RegisterApp(request, std::move(done));
            }),
            static_cast<int32_t>(E_INVALIDARG));
  EXPECT_EQ(ServerState().second, calls);
}

// The app states: a good array is read whole; a malformed one keeps the
// apps read before the fault.
TEST_F(ComClientTest, AppStatesKeepWhatWasReadBeforeAFault) {
  const std::vector<UpdateService::AppState> good = AppStates("G");
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[0].app_id, "app1");
  EXPECT_EQ(good[1].app_id, "app2");
  EXPECT_EQ(good[0].version, "1.2.3");
  EXPECT_EQ(good[0].ap, "beta");
  EXPECT_EQ(good[0].brand_code, "BRND");
  EXPECT_EQ(good[0].brand_path.value(), L"C:\\brand");
  EXPECT_EQ(good[0].ecp.value(), L"C:\\ecp");
  const struct {
    const char* mode;
    size_t apps;
  } cases[] = {
      {"N (null second)", 1}, {"E (empty)", 0}, {"T (not an array)", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(AppStates(c.mode).size(), c.apps);
  }
}

// Texts cross the process boundary whole: a long app id and a language
// outside ASCII, one character beyond the basic plane among them.
TEST_F(ComClientTest, LongAndNonAsciiTextsArriveWhole) {
  const std::string app_id = "echo-" + std::string(5000, 'x') +
                             "-\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";
  Observed observed = CheckForUpdate(app_id, "\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_EQ(observed.states.size(), 1u);
  EXPECT_EQ(observed.states[0].app_id, app_id);
  EXPECT_EQ(observed.states[0].next_version, "\xc3\xa9\xf0\x9f\x98\x80");
}

// A server without IUpdater2 is used through IUpdater: no language, no
// install id, whose invalid UTF-8 is refused all the same.
TEST_F(ComClientTest, ServerWithoutIUpdater2) {
  RegisterClasses(TestServer(L" --no-updater2"));
  Observed observed = CheckForUpdate("echo");
  ASSERT_EQ(observed.states.size(), 1u);
  EXPECT_EQ(observed.states[0].installer_text, "1");
  EXPECT_EQ(observed.states[0].next_version, "");
  RegistrationRequest request;
  request.app_id = "app";
  EXPECT_EQ(AwaitValue<int32_t>([&](auto done) {
              client_->RegisterApp(request, std::move(done));
            }),
            1);
  request.install_id = "\xff";
  EXPECT_EQ(AwaitValue<int32_t>([&](auto done) {
              client_->RegisterApp(request, std::move(done));
            }),
            static_cast<int32_t>(E_INVALIDARG));
  ServerState();
}

// Stands in for the server's class in this process where Wine's
// activation cannot give the failure: it refuses its first `failures`
// creations with `error`, then makes an object that answers IUnknown only.
// COM finds a class registered by this process before the registry's.
class InjectedClassFactory : public IClassFactory {
 public:
  InjectedClassFactory(int failures, HRESULT error)
      : failures_(failures), error_(error) {}

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override { return --refs_; }
  IFACEMETHODIMP CreateInstance(IUnknown*, REFIID iid, void** object) override {
    *object = nullptr;
    if (++creations_ <= failures_) return error_;
    ++made_;
    return (new Bare(&released_))->QueryInterface(iid, object);
  }
  IFACEMETHODIMP LockServer(BOOL) override { return S_OK; }

  int creations() const { return creations_; }
  int made() const { return made_; }
  int released() const { return released_; }

 private:
  class Bare final : public IUnknown {
   public:
    explicit Bare(std::atomic<int>* released) : released_(released) {}
    virtual ~Bare() = default;
    IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
      if (iid != IID_IUnknown) {
        *object = nullptr;
        return E_NOINTERFACE;
      }
      *object = this;
      AddRef();
      return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
      const ULONG refs = --refs_;
      if (refs == 0) {
        ++*released_;
        delete this;
      }
      return refs;
    }

   private:
    std::atomic<ULONG> refs_{0};
    std::atomic<int>* const released_;
  };

  const int failures_;
  const HRESULT error_;
  std::atomic<ULONG> refs_{0};
  std::atomic<int> creations_{0};
  std::atomic<int> made_{0};
  std::atomic<int> released_{0};
};

// Making the server's object fails: an unregistered class after one
// attempt and no sleep; any other failure after two attempts with a sleep
// after each, the second attempt's answer reported; an object without the
// scope's interface with QueryInterface's answer, the object released. The
// facade tries three times and gives its default; the next call of the
// same client tries afresh and connects once the class is right. The sleeps
// are counted, not told apart from slow calls by the clock: under load a
// call that never sleeps can take longer than one sleep.
TEST_F(ComClientTest, CreationFailuresAndRetries) {
  constexpr base::TimeDelta kSleep = kCreateServerRetryDelay;
  struct Case {
    const char* name;
    std::optional<std::wstring> command_line;
    // An injected class factory's failing creations and their error, or
    // no factory.
    std::optional<int> failures;
    HRESULT factory_error;
    HRESULT expected;
    // Creations of one call, counted only with an injected factory.
    int creations;
    // Sleeps of one call, and of the facade's three tries.
    int sleeps;
    int facade_sleeps;
  };
  const Case cases[] = {
      {"not registered", std::nullopt, std::nullopt, S_OK, REGDB_E_CLASSNOTREG,
       0, 0, 0},
      // Wine reports a missing program as an unregistered class.
      {"missing program", L"\"C:\\no\\such\\server.exe\"", std::nullopt, S_OK,
       REGDB_E_CLASSNOTREG, 0, 0, 0},
      {"server fails to start", TestServer(), 1000, CO_E_SERVER_EXEC_FAILURE,
       CO_E_SERVER_EXEC_FAILURE, 2, 2, 6},
      {"object without the interface", TestServer(), 0, S_OK, E_NOINTERFACE, 1,
       0, 0},
      // The first attempt fails, the second makes the object.
      {"second attempt refused by the object", TestServer(), 1,
       CO_E_SERVER_EXEC_FAILURE, E_NOINTERFACE, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterClasses(c.command_line);
    InjectedClassFactory factory(c.failures.value_or(0), c.factory_error);
    DWORD cookie = 0;
    if (c.failures) {
      ASSERT_EQ(::CoRegisterClassObject(__uuidof(UpdaterUserClass), &factory,
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie),
                S_OK);
    }
    int sleeps = CreateServerRetrySleepsForTesting();
    base::TimeTicks start = base::TimeTicksNow();
    RpcResult<base::Version> failed = Await<base::Version>(
        [&](auto done) { client_->GetVersion(std::move(done)); });
    const base::TimeDelta elapsed = base::TimeTicksNow() - start;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.expected) << std::hex << failed.error();
    EXPECT_EQ(CreateServerRetrySleepsForTesting() - sleeps, c.sleeps);
    // Each counted sleep was slept.
    EXPECT_GE(elapsed, kSleep * c.sleeps);
    if (c.failures) {
      EXPECT_EQ(factory.creations(), c.creations);
    }

    auto facade = base::MakeRefCounted<UpdateServiceProxy>(
        base::MakeRefCounted<UpdateServiceProxyWinImpl>(UpdaterScope::kUser));
    sleeps = CreateServerRetrySleepsForTesting();
    start = base::TimeTicksNow();
    std::optional<Result> result;
    base::RunLoop loop;
    facade->UpdateAll(
        base::BindRepeating([](const UpdateService::UpdateState&) {}),
        base::BindOnce(
            [](std::optional<Result>* out, base::OnceClosure quit,
               Result result) {
              *out = result;
              std::move(quit).Run();
            },
            &result, loop.MakeQuitClosure()));
    loop.Run();
    EXPECT_EQ(result, Result::kIPCConnectionFailed);
    EXPECT_EQ(CreateServerRetrySleepsForTesting() - sleeps, c.facade_sleeps);
    EXPECT_GE(base::TimeTicksNow() - start, kSleep * c.facade_sleeps);
    if (c.failures) {
      // The facade's tries each created afresh.
      EXPECT_GE(factory.creations(), c.creations + 3);
      ASSERT_EQ(::CoRevokeClassObject(cookie), S_OK);
      // Every object made was let go at once.
      EXPECT_EQ(factory.released(), factory.made());
    }
  }
  RegisterClasses(TestServer());
  EXPECT_NE(ServerState().first, 0u);
}

// The internal service: Run and Hello go through whatever the server
// passes to the callback's Run; an unregistered class fails all three
// attempts of the facade.
TEST_F(ComClientTest, InternalServiceRunAndHello) {
  auto internal = base::MakeRefCounted<UpdateServiceInternalProxy>(
      base::MakeRefCounted<UpdateServiceInternalProxyWinImpl>(
          UpdaterScope::kUser));
  auto call = [&](bool hello) {
    std::optional<std::optional<RpcError>> outcome;
    base::RunLoop loop;
    auto done = base::BindOnce(
        [](std::optional<std::optional<RpcError>>* out, base::OnceClosure quit,
           std::optional<RpcError> error) {
          *out = error;
          std::move(quit).Run();
        },
        &outcome, loop.MakeQuitClosure());
    if (hello) {
      internal->Hello(std::move(done));
    } else {
      internal->Run(std::move(done));
    }
    loop.Run();
    return *outcome;
  };
  EXPECT_EQ(call(false), std::nullopt);
  EXPECT_EQ(call(true), std::nullopt);
  internal = base::MakeRefCounted<UpdateServiceInternalProxy>(
      base::MakeRefCounted<UpdateServiceInternalProxyWinImpl>(
          UpdaterScope::kUser));
  RegisterClasses(std::nullopt);
  EXPECT_EQ(call(false), REGDB_E_CLASSNOTREG);
}

// A server killed after the client connected: the client keeps its
// pointer, and later calls fail with COM's error instead of starting a new
// server. Wine keeps the references the dead server held: the observer of
// the call it had taken is never released, so that call never completes.
TEST_F(ComClientTest, KilledServerFailsLaterCalls) {
  RegisterClasses(TestServer(L" --revoke-at-first"));
  const auto [pid, calls] = ServerState();
  std::optional<RpcResult<Result>> held;
  client_->CheckForUpdate(
      "hang", UpdateService::Priority::kForeground,
      UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
      base::BindRepeating([](const UpdateService::UpdateState&) {}),
      base::BindOnce(
          [](std::optional<RpcResult<Result>>* out, RpcResult<Result> result) {
            out->emplace(std::move(result));
          },
          &held));
  ASSERT_EQ(ServerState().second, calls + 1);
  servers_.clear();
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_TRUE(process);
  ASSERT_TRUE(::TerminateProcess(process, 1));
  const DWORD ended = ::WaitForSingleObject(process, 30000);
  ::CloseHandle(process);
  ASSERT_EQ(ended, WAIT_OBJECT_0)
      << "the server did not end within 30 s of its termination";
  for (int call = 0; call < 2; ++call) {
    RpcResult<base::Version> failed = Await<base::Version>(
        [&](auto done) { client_->GetVersion(std::move(done)); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  }
  base::RunLoop wait;
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, wait.MakeQuitClosure(), base::TimeDelta::FromSeconds(5));
  wait.Run();
  EXPECT_FALSE(held.has_value());
}

}  // namespace
}  // namespace updater
