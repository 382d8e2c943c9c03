// The message-pipe clients and their dialer against named servers of the
// updater's interfaces on the user scope's endpoints, with fake services
// whose answers each test controls. The servers live in the test process;
// the clients run in a child process (a node cannot invite itself), as
// the ConduitClientChild tests, which only run there. The dialer creates
// the user-scope class first, which the test COM server
// (test/com_test_server.cc) serves, as COM starts it from the
// registrations written here.

#include "updater/ipc/update_service_proxy_conduit.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/scoped_com_initializer.h"
#include "components/named_conduit_ipc_server/named_conduit_ipc_server.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/connector.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "gtest/gtest.h"
#include "updater/ipc/server_dialer.h"
#include "updater/ipc/server_names.h"
#include "updater/ipc/test/com_test_registration.h"
#include "updater/ipc/update_service_internal_proxy_conduit.h"

namespace updater {
namespace {

using Result = UpdateService::Result;
using ipcdef::ObserverCallback;

// What the fake's observer pipes carry after the reply.
enum class Reports {
  kStateThenComplete,
  // One state, then the pipe closes.
  kCloseBeforeComplete,
  // State, completion, then a state and a second completion.
  kCompleteTwice,
  // One raw message instead (see `raw_observer_message`).
  kRaw,
};

class FakeService : public ipcdef::UpdateServiceInterface {
 public:
  void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) override {
    calls.push_back("GetVersion");
    if (hold_first && held_versions.empty()) {
      held_versions.push_back(std::move(callback));
      return;
    }
    std::move(callback).Run("9.8.7");
  }
  void FetchPolicies(ipcdef::PolicyFetchReason reason,
                     base::OnceCallback<void(int32_t)> callback) override {
    calls.push_back("FetchPolicies " +
                    std::to_string(static_cast<int>(reason)));
    std::move(callback).Run(-7);
  }
  void RegisterApp(std::unique_ptr<RegistrationRequest> request,
                   base::OnceCallback<void(int32_t)> callback) override {
    calls.push_back("RegisterApp " + request->app_id);
    std::move(callback).Run(0);
  }
  void GetAppStates(
      base::OnceCallback<void(ipcdef::AppStates)> callback) override {
    calls.push_back("GetAppStates");
    ipcdef::AppStates states(1);
    states[0].app_id = "app";
    states[0].version = "1.2";
    std::move(callback).Run(std::move(states));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    calls.push_back("RunPeriodicTasks");
    std::move(callback).Run();
  }
  void UpdateAll(ObserverCallback callback) override {
    calls.push_back("UpdateAll");
    Observe(std::move(callback));
  }
  void Update(const std::string& app_id, const std::string& index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy, bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override {
    calls.push_back("Update " + app_id + " " + index + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " " +
                    (check_only ? "check" : "apply") + " " +
                    language.value_or("(none)"));
    Observe(std::move(callback));
  }
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data, const std::string& index,
               UpdateService::Priority,
               const std::optional<std::string>& language,
               ObserverCallback callback) override {
    calls.push_back("Install " + registration->app_id + " " +
                    client_install_data + " " + index + " " +
                    language.value_or("(none)"));
    Observe(std::move(callback));
  }
  void CancelInstalls(const std::string& app_id) override {
    calls.push_back("CancelInstalls " + app_id);
  }
  void RunInstaller(const std::string& app_id, const base::FilePath& path,
                    const std::string& args, const std::string& data,
                    const std::string& settings,
                    const std::optional<std::string>& language,
                    ObserverCallback callback) override {
    calls.push_back("RunInstaller " + app_id + " " + path.AsUtf8() + " " +
                    args + " " + data + " " + settings + " " +
                    language.value_or("(none)"));
    Observe(std::move(callback));
  }
  void CheckForUpdate(const std::string& app_id, UpdateService::Priority,
                      UpdateService::PolicySameVersionUpdate,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override {
    calls.push_back("CheckForUpdate " + app_id + " " +
                    language.value_or("(none)"));
    Observe(std::move(callback));
  }
  void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback)
      override {
    calls.push_back("GetUpdaterState");
    std::move(callback).Run(std::make_unique<UpdaterStateSummary>(
        "9.8.7", std::vector<std::string>{"9.8.7"}, base::Time(),
        base::Time()));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    calls.push_back("GetPoliciesJson");
    if (hold_first && held_texts.empty()) {
      held_texts.push_back(std::move(callback));
      return;
    }
    if (restart_server && held_texts.empty()) {
      // The call is pending when its pipe goes.
      held_texts.push_back(std::move(callback));
      restart_server.Run();
      return;
    }
    std::move(callback).Run("{}");
  }

  std::vector<std::string> calls;
  // The first GetVersion and GetPoliciesJson stay unanswered.
  bool hold_first = false;
  // Run at the first GetPoliciesJson, which stays unanswered.
  base::RepeatingClosure restart_server;
  std::vector<base::OnceCallback<void(const std::string&)>> held_versions;
  std::vector<base::OnceCallback<void(const std::string&)>> held_texts;
  Reports reports = Reports::kStateThenComplete;
  // One for each observer pipe, in order.
  std::vector<conduit::Message> raw_observer_messages;

 private:
  using ObserverRemote = ipcdef::IpcRemote<ipcdef::StateChangeObserverTraits>;

  void Observe(ObserverCallback callback) {
    conduit::MessagePipe pipe;
    std::move(callback).Run(
        conduit::PendingInterfaceReceiver(std::move(pipe.handle1)));
    if (reports == Reports::kRaw) {
      conduit::Connector connector(
          std::move(pipe.handle0),
          conduit::Connector::SendMode::kSingleThreaded, nullptr);
      conduit::Message message = std::move(raw_observer_messages.front());
      raw_observer_messages.erase(raw_observer_messages.begin());
      connector.Accept(&message);
      // Kept open: the client is the one to close it.
      kept_pipes_.push_back(connector.TakePipe());
      return;
    }
    auto remote = std::make_unique<ObserverRemote>();
    remote->Bind(conduit::PendingInterfaceRemote(std::move(pipe.handle0), 0));
    auto state = std::make_unique<UpdateService::UpdateState>();
    state->app_id = "app";
    state->state = UpdateService::UpdateState::State::kDownloading;
    (*remote)->OnStateChange(std::move(state));
    if (reports == Reports::kCloseBeforeComplete) return;  // closes
    (*remote)->OnComplete(Result::kSuccess);
    if (reports == Reports::kCompleteTwice) {
      (*remote)->OnStateChange(std::make_unique<UpdateService::UpdateState>());
      (*remote)->OnComplete(Result::kUpdateCheckFailed);
    }
    kept_remotes_.push_back(std::move(remote));
  }

  std::vector<std::unique_ptr<ObserverRemote>> kept_remotes_;
  std::vector<conduit::ScopedMessagePipeHandle> kept_pipes_;
};

class FakeInternalService : public ipcdef::UpdateServiceInternalInterface {
 public:
  void Run(base::OnceClosure callback) override {
    calls.push_back("Run");
    if (restart_server && calls.size() == 3) {
      held.push_back(std::move(callback));
      restart_server.Run();
      return;
    }
    std::move(callback).Run();
  }
  void Hello(base::OnceClosure callback) override {
    calls.push_back("Hello");
    std::move(callback).Run();
  }
  std::vector<std::string> calls;
  // Run at the second Run, which stays unanswered.
  base::RepeatingClosure restart_server;
  std::vector<base::OnceClosure> held;
};

template <typename Traits>
class TestServer {
  using Server = named_conduit::NamedConduitIpcServer<Traits>;

 public:
  TestServer(std::wstring name, typename Traits::Interface* service) {
    named_conduit::ServerEndpointOptions options;
    options.server_name = std::move(name);
    server_ = std::make_unique<Server>(
        options, base::BindRepeating(
                     [](int* connections, typename Traits::Interface* service,
                        const named_conduit::ConnectionInfo&) {
                       ++*connections;
                       return service;
                     },
                     &connections_, service));
  }
  Server* operator->() { return server_.get(); }
  // Closes every client's pipe now and listens again a little later.
  base::RepeatingClosure Restarter() {
    return base::BindRepeating(
        [](Server* server) {
          server->StopServer();
          base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
              FROM_HERE,
              base::BindOnce([](Server* server) { server->StartServer(); },
                             server),
              base::TimeDelta::FromMilliseconds(300));
        },
        server_.get());
  }
  int connections() const { return connections_; }

 private:
  int connections_ = 0;
  std::unique_ptr<Server> server_;
};

// Waits on the main sequence for one result.
template <typename T>
T Await(base::OnceCallback<void(base::OnceCallback<void(T)>)> start) {
  std::optional<T> out;
  base::RunLoop loop;
  std::move(start).Run(base::BindOnce(
      [](std::optional<T>* out, base::OnceClosure quit, T value) {
        out->emplace(std::move(value));
        std::move(quit).Run();
      },
      &out, loop.MakeQuitClosure()));
  loop.Run();
  return std::move(*out);
}

void RunFor(base::TimeDelta delay) {
  base::RunLoop loop;
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, loop.MakeQuitClosure(), delay);
  loop.Run();
}

// The message transport with its I/O thread, a pool whose threads are in
// COM's multi-threaded apartment, and a main sequence.
class ConduitTestBase : public testing::Test {
 protected:
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    ASSERT_TRUE(conduit::core::test::StartIoThread(io_thread_));
    ipc_support_.emplace(io_thread_.GetTaskRunner(), 0);
    base::CreateGlobalThreadPool("ConduitClientTest");
    base::ThreadPoolInitParams params(3);
    params.common_environment =
        base::ThreadPoolInitParams::CommonEnvironment::kComMta;
    base::GetGlobalThreadPool()->Start(params, nullptr);
  }

  void TearDown() override {
    base::GetGlobalThreadPool()->FlushForTesting();
    RunFor(base::TimeDelta::FromMilliseconds(100));
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
    ipc_support_.reset();
    io_thread_.Stop();
  }

  base::SingleThreadExecutor executor_;
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> ipc_support_;
};

// The serving side: the fake services on their endpoints.
class ConduitClientTest : public ConduitTestBase {
 protected:
  void SetUp() override {
    ConduitTestBase::SetUp();
    // Each activation starts a test COM server of its own, which ends when
    // the client releases its object.
    ASSERT_TRUE(
        test::RegisterUserClasses(test::ComTestServer(L" --revoke-at-first")));
    server_.emplace(GetUpdateServiceServerName(UpdaterScope::kUser), &service_);
    (*server_)->StartServer();
  }

  void TearDown() override {
    server_.reset();
    ConduitTestBase::TearDown();
    test::RegisterUserClasses(std::nullopt);
  }

  // Runs the client test ConduitClientChild.`name` in a child process
  // while this side serves; its exit code.
  DWORD RunClient(const std::string& name) {
    DWORD code = 0xFFFFFFFF;
    base::RunLoop loop;
    base::PostPoolTaskAndReply(FROM_HERE, base::TaskTraits().WithMayBlock(),
                               base::BindOnce(
                                   [](std::string test, DWORD* code) {
                                     *code = base::test::RunChildTest(
                                         test.c_str(), L"");
                                   },
                                   "ConduitClientChild." + name, &code),
                               loop.MakeQuitClosure());
    loop.Run();
    return code;
  }

  FakeService service_;
  std::optional<TestServer<ipcdef::UpdateServiceTraits>> server_;
};

// The calling side, in the child process.
class ConduitClientChild : public ConduitTestBase {
 protected:
  void SetUp() override {
    if (!base::test::IsChildRun()) GTEST_SKIP();
    ConduitTestBase::SetUp();
    client_ = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
        UpdaterScope::kUser, base::TimeDelta::FromSeconds(30));
  }
  void TearDown() override {
    if (!base::test::IsChildRun()) return;
    client_ = nullptr;
    ConduitTestBase::TearDown();
  }

  template <typename T>
  RpcResult<T> Call(void (UpdateServiceProxyImpl::*method)(
      UpdateServiceProxyImpl::ResultCallback<T>)) {
    return Await<RpcResult<T>>(base::BindOnce(method, client_));
  }

  struct Observed {
    std::vector<std::string> states;
    mutable std::optional<RpcResult<Result>> result;
  };
  Observed UpdateAll() {
    Observed observed;
    base::RunLoop loop;
    client_->UpdateAll(
        base::BindRepeating(
            [](Observed* observed, const UpdateService::UpdateState& state) {
              observed->states.push_back(state.app_id);
            },
            &observed),
        base::BindOnce(
            [](Observed* observed, base::OnceClosure quit,
               RpcResult<Result> result) {
              observed->result.emplace(std::move(result));
              std::move(quit).Run();
            },
            &observed, loop.MakeQuitClosure()));
    loop.Run();
    return observed;
  }

  base::RefPtr<UpdateServiceProxyConduitImpl> client_;
};

// The facade over the client: all thirteen operations reach the service
// through one dial, with their arguments, and answer as values; the long
// ones report their state and completion through the observer pipe.
TEST_F(ConduitClientTest, TheFacadeMakesEveryCallThroughOneConnection) {
  EXPECT_EQ(RunClient("EveryCall"), 0u);
  EXPECT_EQ(server_->connections(), 1);
  // The reason 21 travels as the client's request; Update never asks for a
  // check only, and its language is always present.
  EXPECT_EQ(
      service_.calls,
      (std::vector<std::string>{
          "GetVersion", "FetchPolicies 21", "RegisterApp reg", "GetAppStates",
          "RunPeriodicTasks", "CheckForUpdate c de", "Update u idx 2 1 apply ",
          "UpdateAll", "Install reg cid idx fr",
          "RunInstaller r C:\\setup.exe args data set ", "CancelInstalls x",
          "GetUpdaterState", "GetPoliciesJson"}));
}

TEST_F(ConduitClientChild, EveryCall) {
  auto facade = base::MakeRefCounted<UpdateServiceProxy>(client_);
  EXPECT_EQ(Await<base::Version>(
                base::BindOnce(
                    [](base::RefPtr<UpdateServiceProxy> facade,
                       base::OnceCallback<void(base::Version)> done) {
                      facade->GetVersion(base::BindOnce(
                          [](base::OnceCallback<void(base::Version)> done,
                             const base::Version& version) {
                            std::move(done).Run(version);
                          },
                          std::move(done)));
                    },
                    facade))
                .GetString(),
            "9.8.7");
  EXPECT_EQ(
      Await<int32_t>(base::BindOnce(&UpdateService::FetchPolicies, facade, 21)),
      -7);
  RegistrationRequest request;
  request.app_id = "reg";
  EXPECT_EQ(Await<int32_t>(
                base::BindOnce(&UpdateService::RegisterApp, facade, request)),
            0);
  EXPECT_EQ(
      Await<std::vector<UpdateService::AppState>>(base::BindOnce(
          [](base::RefPtr<UpdateServiceProxy> facade,
             base::OnceCallback<void(std::vector<UpdateService::AppState>)>
                 done) {
            facade->GetAppStates(base::BindOnce(
                [](base::OnceCallback<void(
                       std::vector<UpdateService::AppState>)>
                       done,
                   const std::vector<UpdateService::AppState>& states) {
                  std::move(done).Run(states);
                },
                std::move(done)));
          },
          facade))[0]
          .version,
      "1.2");
  {
    base::RunLoop loop;
    facade->RunPeriodicTasks(loop.MakeQuitClosure());
    loop.Run();
  }
  using Start = base::OnceCallback<void(UpdateService::StateChangeCallback,
                                        UpdateService::Callback)>;
  const UpdateService::Priority fg = UpdateService::Priority::kForeground;
  const UpdateService::PolicySameVersionUpdate allowed =
      UpdateService::PolicySameVersionUpdate::kAllowed;
  Start long_calls[] = {
      base::BindOnce(&UpdateService::CheckForUpdate, facade, "c", fg, allowed,
                     "de"),
      base::BindOnce(&UpdateService::Update, facade, "u", "idx", fg, allowed,
                     ""),
      base::BindOnce(&UpdateService::UpdateAll, facade),
      base::BindOnce(&UpdateService::Install, facade, request, "cid", "idx", fg,
                     "fr"),
      base::BindOnce(&UpdateService::RunInstaller, facade, "r",
                     base::FilePath(L"C:\\setup.exe"), "args", "data", "set",
                     ""),
  };
  for (Start& start : long_calls) {
    std::vector<std::string> states;
    base::RunLoop loop;
    std::optional<Result> result;
    std::move(start).Run(base::BindRepeating(
                             [](std::vector<std::string>* states,
                                const UpdateService::UpdateState& state) {
                               states->push_back(state.app_id);
                             },
                             &states),
                         base::BindOnce(
                             [](std::optional<Result>* out,
                                base::OnceClosure quit, Result result) {
                               *out = result;
                               std::move(quit).Run();
                             },
                             &result, loop.MakeQuitClosure()));
    loop.Run();
    EXPECT_EQ(result, Result::kSuccess);
    EXPECT_EQ(states, std::vector<std::string>{"app"});
  }
  facade->CancelInstalls("x");
  const UpdaterStateSummary summary = Await<UpdaterStateSummary>(base::BindOnce(
      [](base::RefPtr<UpdateServiceProxy> facade,
         base::OnceCallback<void(UpdaterStateSummary)> done) {
        facade->GetUpdaterState(base::BindOnce(
            [](base::OnceCallback<void(UpdaterStateSummary)> done,
               const UpdaterStateSummary& summary) {
              std::move(done).Run(summary);
            },
            std::move(done)));
      },
      facade));
  EXPECT_EQ(summary.active_version, "9.8.7");
  EXPECT_EQ(
      Await<std::string>(base::BindOnce(
          [](base::RefPtr<UpdateServiceProxy> facade,
             base::OnceCallback<void(std::string)> done) {
            facade->GetPoliciesJson(base::BindOnce(
                [](base::OnceCallback<void(std::string)> done,
                   const std::string& text) { std::move(done).Run(text); },
                std::move(done)));
          },
          facade)),
      "{}");
}

// Calls made while the dial is under way wait in the local pipe and reach
// the server in call order, through one dial.
TEST_F(ConduitClientTest, CallsMadeBeforeTheDialAnswersQueueInOrder) {
  EXPECT_EQ(RunClient("QueuedCalls"), 0u);
  EXPECT_EQ(service_.calls,
            (std::vector<std::string>{"CancelInstalls first",
                                      "FetchPolicies 18", "GetVersion"}));
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(ConduitClientChild, QueuedCalls) {
  client_->CancelInstalls("first");
  client_->FetchPolicies(18, base::BindOnce([](RpcResult<int32_t>) {}));
  EXPECT_TRUE(
      Call<base::Version>(&UpdateServiceProxyImpl::GetVersion).has_value());
}

// A GetVersion answered later than the client's time-out drops the
// connection: it and every other pending call report 75035, and the next
// call dials again. Both held calls reached the server, so the loss came
// from the late answer and not from a slow dial.
TEST_F(ConduitClientTest, ALateGetVersionLosesEveryPendingCall) {
  service_.hold_first = true;
  EXPECT_EQ(RunClient("LateGetVersion"), 0u);
  EXPECT_EQ(service_.calls,
            (std::vector<std::string>{"FetchPolicies 18", "GetPoliciesJson",
                                      "GetVersion", "GetPoliciesJson"}));
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(ConduitClientChild, LateGetVersion) {
  client_ = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kUser, base::TimeDelta::FromSeconds(3));
  // The time-out runs from the call, dial included, and a dial (a COM
  // activation) can outlast it on a loaded machine: connect first.
  EXPECT_EQ(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::FetchPolicies, client_, 18))
          .value(),
      -7);
  std::optional<RpcResult<std::string>> policies;
  client_->GetPoliciesJson(base::BindOnce(
      [](std::optional<RpcResult<std::string>>* out,
         RpcResult<std::string> result) { out->emplace(std::move(result)); },
      &policies));
  RpcResult<base::Version> version =
      Call<base::Version>(&UpdateServiceProxyImpl::GetVersion);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(), kErrorIpcFailed);
  ASSERT_TRUE(policies);
  ASSERT_FALSE(policies->has_value());
  EXPECT_EQ(policies->error(), kErrorIpcFailed);
  // Without a time-out of its own: the dial may take longer than the
  // GetVersion time-out on a loaded machine.
  EXPECT_EQ(Call<std::string>(&UpdateServiceProxyImpl::GetPoliciesJson).value(),
            "{}");
}

// A server that closes its pipes loses the pending call, and the next call
// reaches the server again.
TEST_F(ConduitClientTest, AClosedPipeLosesThePendingCallAndIsDialedAgain) {
  service_.restart_server = (*server_).Restarter();
  EXPECT_EQ(RunClient("ClosedPipe"), 0u);
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(ConduitClientChild, ClosedPipe) {
  RpcResult<std::string> lost =
      Call<std::string>(&UpdateServiceProxyImpl::GetPoliciesJson);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), kErrorIpcFailed);
  EXPECT_EQ(Call<std::string>(&UpdateServiceProxyImpl::GetPoliciesJson).value(),
            "{}");
}

// An observer pipe that closes before the completion completes the call
// with 75035, which the facade repeats, three calls in all, before it
// gives its default.
TEST_F(ConduitClientTest, AnObserverClosedBeforeItsCompletionIsALostCall) {
  service_.reports = Reports::kCloseBeforeComplete;
  EXPECT_EQ(RunClient("ObserverClosedEarly"), 0u);
  EXPECT_EQ(service_.calls, std::vector<std::string>(4, "UpdateAll"));
}

TEST_F(ConduitClientChild, ObserverClosedEarly) {
  const Observed observed = UpdateAll();
  EXPECT_EQ(observed.states, std::vector<std::string>{"app"});
  ASSERT_FALSE(observed.result->has_value());
  EXPECT_EQ(observed.result->error(), kErrorIpcFailed);

  auto facade = base::MakeRefCounted<UpdateServiceProxy>(client_);
  EXPECT_EQ(Await<Result>(base::BindOnce(
                &UpdateService::UpdateAll, facade,
                base::BindRepeating([](const UpdateService::UpdateState&) {}))),
            Result::kIPCConnectionFailed);
}

// A state or a completion after the completion is dropped.
TEST_F(ConduitClientTest, WhatFollowsTheCompletionIsDropped) {
  service_.reports = Reports::kCompleteTwice;
  EXPECT_EQ(RunClient("CompleteTwice"), 0u);
}

TEST_F(ConduitClientChild, CompleteTwice) {
  const Observed observed = UpdateAll();
  RunFor(base::TimeDelta::FromMilliseconds(300));
  EXPECT_EQ(observed.states, std::vector<std::string>{"app"});
  EXPECT_EQ(observed.result->value(), Result::kSuccess);
}

// A malformed message on an observer pipe is refused before the observer
// reads it: the pipe closes, the call is lost, the connection serves on.
TEST_F(ConduitClientTest, AMalformedObserverMessageClosesOnlyItsPipe) {
  namespace wire = conduit::internal::wire;
  std::vector<uint8_t> no_state = ipcdef::gen::EncodeOnStateChangeParams({});
  std::memset(no_state.data() + 8, 0, 8);
  const std::vector<uint8_t> complete =
      ipcdef::gen::EncodeOnCompleteParams({0});
  service_.reports = Reports::kRaw;
  // Each case is one UpdateAll of the client.
  service_.raw_observer_messages.push_back(
      wire::MessageWith(0, 0, no_state));  // a state change without its state
  service_.raw_observer_messages.push_back(
      wire::MessageWith(1, 1, complete));  // a completion expecting a reply
  service_.raw_observer_messages.push_back(
      wire::MessageWith(2, 0, complete));  // an unknown message
  service_.raw_observer_messages.push_back(wire::MessageWith(
      1, 0, std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));  // too short
  EXPECT_EQ(RunClient("MalformedObserverMessages"), 0u);
  EXPECT_TRUE(service_.raw_observer_messages.empty());
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(ConduitClientChild, MalformedObserverMessages) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Observed observed = UpdateAll();
    EXPECT_TRUE(observed.states.empty());
    ASSERT_FALSE(observed.result->has_value());
    EXPECT_EQ(observed.result->error(), kErrorIpcFailed);
    EXPECT_TRUE(
        Call<base::Version>(&UpdateServiceProxyImpl::GetVersion).has_value());
  }
}

// Without a class to create, the dial gives up after its second attempt
// and the queued calls are lost.
TEST_F(ConduitClientTest, ADialThatGivesUpLosesTheQueuedCalls) {
  ASSERT_TRUE(test::RegisterUserClasses(std::nullopt));
  auto client = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kUser, base::TimeDelta::FromSeconds(30));
  const base::TimeTicks start = base::TimeTicksNow();
  RpcResult<base::Version> version = Await<RpcResult<base::Version>>(
      base::BindOnce(&UpdateServiceProxyImpl::GetVersion, client));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(), kErrorIpcFailed);
  EXPECT_LT(base::TimeTicksNow() - start, base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(server_->connections(), 0);
}

struct Dialed {
  bool endpoint = false;
  bool server_object = false;
  base::TimeDelta took;
};

Dialed Dial(base::Time deadline) {
  const base::TimeTicks start = base::TimeTicksNow();
  Dialed dialed;
  base::RunLoop loop;
  ConnectConduitReply reply = base::BindPostTaskResultCallback(
      base::GetCurrentSequencedTaskRunner(),
      base::BindOnce(
          [](Dialed* dialed, base::OnceClosure quit,
             std::optional<conduit::PlatformChannelEndpoint> endpoint,
             ServerObjectReference server) {
            dialed->endpoint = endpoint && endpoint->is_valid();
            dialed->server_object = server != nullptr;
            std::move(quit).Run();
          },
          &dialed, loop.MakeQuitClosure()));
  base::PostPoolTask(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&ConnectConduit, UpdaterScope::kUser,
                     /*is_internal=*/false, deadline, std::move(reply)));
  loop.Run();
  dialed.took = base::TimeTicksNow() - start;
  return dialed;
}

// A deadline already past gives up before anything is created; a server
// that opens its pipe a second late is reached by a later attempt.
TEST_F(ConduitClientTest, TheDialerReachesAServerThatListensLate) {
  const Dialed past = Dial(base::TimeNow() - base::TimeDelta::FromSeconds(1));
  EXPECT_FALSE(past.endpoint);
  EXPECT_FALSE(past.server_object);
  EXPECT_LT(past.took, base::TimeDelta::FromMilliseconds(500));

  // Attempts at about 0, 0, 200, 600 and 1200 ms: the last one finds it.
  (*server_)->StopServer();
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](TestServer<ipcdef::UpdateServiceTraits>* server) {
            (*server)->StartServer();
          },
          &*server_),
      base::TimeDelta::FromSeconds(1));
  const Dialed late = Dial(base::TimeNow() + base::TimeDelta::FromMinutes(1));
  EXPECT_TRUE(late.endpoint);
  EXPECT_TRUE(late.server_object);
  EXPECT_GE(late.took, base::TimeDelta::FromSeconds(1));
  EXPECT_LT(late.took, base::TimeDelta::FromSeconds(10));
}

// The internal client calls Run and Hello; a pending Run is lost with the
// server's pipe, and the next call dials again.
TEST_F(ConduitClientTest, TheInternalClientCallsRunAndHello) {
  FakeInternalService internal;
  TestServer<ipcdef::UpdateServiceInternalTraits> server(
      GetUpdateServiceInternalServerName(UpdaterScope::kUser), &internal);
  internal.restart_server = server.Restarter();
  server->StartServer();
  EXPECT_EQ(RunClient("InternalRunAndHello"), 0u);
  EXPECT_EQ(internal.calls,
            (std::vector<std::string>{"Run", "Hello", "Run", "Hello"}));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ConduitClientChild, InternalRunAndHello) {
  auto client = base::MakeRefCounted<UpdateServiceInternalProxyConduitImpl>(
      UpdaterScope::kUser);
  using Outcome = std::optional<RpcError>;
  EXPECT_EQ(Await<Outcome>(
                base::BindOnce(&UpdateServiceInternalProxyImpl::Run, client)),
            std::nullopt);
  EXPECT_EQ(Await<Outcome>(
                base::BindOnce(&UpdateServiceInternalProxyImpl::Hello, client)),
            std::nullopt);
  EXPECT_EQ(Await<Outcome>(
                base::BindOnce(&UpdateServiceInternalProxyImpl::Run, client)),
            kErrorIpcFailed);
  EXPECT_EQ(Await<Outcome>(
                base::BindOnce(&UpdateServiceInternalProxyImpl::Hello, client)),
            std::nullopt);
}

}  // namespace
}  // namespace updater
