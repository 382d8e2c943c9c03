/*
 * Tests the update service's IPC definitions in two ways: by real calls over a test message pipe,
 * and by checking hand-built messages directly. In the pipe tests, an IpcRemote sends calls
 * through UpdateServiceMessageProxy to an IpcReceiver that dispatches to a fake service. Await
 * runs a RunLoop until the reply callback fires. Operations that reply with an observer pipe are
 * followed with Follow, which binds that pipe and waits for OnComplete. The message tests encode
 * parameter structs with the gen encoders and patch bytes with With32, With64 and WithHeader. They
 * then run the result through the header validator and an interface validator, and check the
 * readers, exact byte layouts and enumeration texts.
 */
#include "updater/ipc/update_service_ipcdef.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/bindings/test/hex.h"
#include "conduit/public/cpp/bindings/test/received_message.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace updater::ipcdef {
namespace {

namespace wire = conduit::internal::wire;
using Received = conduit::test::ReceivedMessage;
using Result = UpdateService::Result;
using State = UpdateService::UpdateState::State;

// Sets most fields but leaves ap_key, dla, install_date and cohort at their defaults, so a round
// trip covers unset fields as well as filled ones. lang is an empty string and dlrc is 37;
// ReadersMapWhatTheyDoNotKnow relies on that 37 sitting in its slot.
RegistrationRequest FullRegistration() {
  RegistrationRequest request;
  request.app_id = "{app}";
  request.brand_code = "BRND";
  request.brand_path = base::FilePath(L"HKLM\\brand");
  request.ap = "ap-1";
  request.version = "1.2.3.4";
  request.existence_checker_path = base::FilePath(L"C:\\app\\app.exe");
  request.ap_path = base::FilePath(L"C:\\ap");
  request.version_key = "pv";
  request.lang = "";
  request.dlrc = 37;
  request.cohort_hint = "hint";
  return request;
}

// Compares every field, including those FullRegistration leaves unset, so a reader that invents a
// value for an absent field fails here.
void ExpectSameRegistration(const RegistrationRequest& a,
                            const RegistrationRequest& b) {
  EXPECT_EQ(a.app_id, b.app_id);
  EXPECT_EQ(a.brand_code, b.brand_code);
  EXPECT_EQ(a.brand_path, b.brand_path);
  EXPECT_EQ(a.ap, b.ap);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.existence_checker_path, b.existence_checker_path);
  EXPECT_EQ(a.ap_path, b.ap_path);
  EXPECT_EQ(a.ap_key, b.ap_key);
  EXPECT_EQ(a.version_key, b.version_key);
  EXPECT_EQ(a.lang, b.lang);
  EXPECT_EQ(a.dla, b.dla);
  EXPECT_EQ(a.dlrc, b.dlrc);
  EXPECT_EQ(a.install_date, b.install_date);
  EXPECT_EQ(a.cohort, b.cohort);
  EXPECT_EQ(a.cohort_hint, b.cohort_hint);
}

// An update service that records what it was asked and answers at once;
// the observer operations report one state and complete with kSuccess.
class FakeService : public UpdateServiceInterface {
 public:
  // The fixed "9.8.7" is the value ValueCallsRoundTrip expects back through the pipe.
  void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) override {
    std::move(callback).Run("9.8.7");
  }
  void FetchPolicies(PolicyFetchReason reason,
                     base::OnceCallback<void(int32_t)> callback) override {
    // Records the reason so the test can check that the enumeration survived the wire; the
    // negative reply checks that a signed int32 is carried intact.
    reasons.push_back(reason);
    std::move(callback).Run(-7);
  }
  void RegisterApp(std::unique_ptr<RegistrationRequest> request,
                   base::OnceCallback<void(int32_t)> callback) override {
    // Each RegisterApp or Install overwrites `registered`, so after several calls it holds only
    // the last request.
    registered = std::move(*request);
    std::move(callback).Run(75004);
  }
  void GetAppStates(base::OnceCallback<void(AppStates)> callback) override {
    // The first entry has an ecp and no cohort, the second a cohort and no ecp, so the reply shows
    // per element that present and absent optionals are both kept.
    AppStates states(2);
    states[0].app_id = "first";
    states[0].ecp = base::FilePath(L"C:\\1");
    states[1].app_id = "second";
    states[1].cohort.emplace("cohort-1");
    std::move(callback).Run(std::move(states));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    std::move(callback).Run();
  }
  void UpdateAll(ObserverCallback callback) override {
    // Each operation appends its name and arguments joined by single spaces, and the tests compare
    // these strings exactly.
    calls.push_back("UpdateAll");
    Observe(std::move(callback));
  }
  void Update(const std::string& app_id, const std::string& index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy, bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override {
    // Priority and policy are written as their integer values and an absent language as "-". A
    // present empty language therefore leaves a trailing space, as the RunInstaller case expects.
    calls.push_back("Update " + app_id + " " + index + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " " +
                    (check_only ? "check" : "apply") + " " +
                    language.value_or("-"));
    Observe(std::move(callback));
  }
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data, const std::string& index,
               UpdateService::Priority priority,
               const std::optional<std::string>& language,
               ObserverCallback callback) override {
    registered = std::move(*registration);
    calls.push_back("Install " + client_install_data + " " + index + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    language.value_or("-"));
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
    // The wide path is copied character by character into a std::string; the test paths are plain
    // ASCII, so the text matches the expected record.
    calls.push_back("RunInstaller " + app_id + " " +
                    std::string(path.value().begin(), path.value().end()) +
                    " " + args + " " + data + " " + settings + " " +
                    language.value_or("-"));
    Observe(std::move(callback));
  }
  void CheckForUpdate(const std::string& app_id,
                      UpdateService::Priority priority,
                      UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override {
    calls.push_back("CheckForUpdate " + app_id + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " " +
                    language.value_or("-"));
    Observe(std::move(callback));
  }
  void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback)
      override {
    // The two time stamps use internal values 11 and 22, so the test can compare them as plain
    // integers after the trip.
    std::move(callback).Run(std::make_unique<UpdaterStateSummary>(
        "9.8.7", std::vector<std::string>{"9.8.6", "9.8.7"},
        base::Time::FromInternalValue(11), base::Time::FromInternalValue(22)));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    // With drop_policies_reply set, no reply message is sent; the pipe test expects the caller to
    // see a disconnect instead.
    if (drop_policies_reply) return;  // the callback dies unrun
    std::move(callback).Run("{}");
  }

  // Records of observer operations and CancelInstalls, in arrival order.
  std::vector<std::string> calls;
  // Each FetchPolicies reason, in arrival order.
  std::vector<PolicyFetchReason> reasons;
  // The last registration passed to RegisterApp or Install.
  RegistrationRequest registered;
  // Set by a test to make GetPoliciesJson drop its callback.
  bool drop_policies_reply = false;

 private:
  // Answers with a new observer pipe, then reports through it.
  void Observe(ObserverCallback callback) {
    // The pair's remote end stays here and the receiver end goes back to the caller as the reply.
    // The state and completion are then sent before the caller has bound its end, and the test
    // relies on the pipe holding them until Follow binds it.
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    auto observer = std::make_unique<IpcRemote<StateChangeObserverTraits>>();
    observer->Bind(std::move(pair.remote));
    std::move(callback).Run(std::move(pair.receiver));
    auto state = std::make_unique<UpdateService::UpdateState>();
    state->app_id = "app";
    state->state = State::kDownloading;
    state->downloaded_bytes = 5;
    (*observer)->OnStateChange(std::move(state));
    (*observer)->OnComplete(Result::kSuccess);
    // Kept in observers_ instead of being destroyed at the end of this method, so the sending end
    // lives as long as the fake.
    observers_.push_back(std::move(observer));
  }

  std::vector<std::unique_ptr<IpcRemote<StateChangeObserverTraits>>> observers_;
};

// Collects one operation's reports; quits when it completes.
class Observer : public StateChangeObserverInterface {
 public:
  void OnStateChange(
      std::unique_ptr<UpdateService::UpdateState> state) override {
    // Copies each report, so the observer keeps every state in arrival order.
    states.push_back(*state);
  }
  void OnComplete(Result value) override {
    result = value;
    // Only Follow sets quit; the result is recorded either way, and the closure can run at most
    // once.
    if (quit) std::move(quit).Run();
  }
  std::vector<UpdateService::UpdateState> states;
  std::optional<Result> result;
  base::OnceClosure quit;
};

class UpdateServicePipeTest : public testing::Test {
 protected:
  // The process node must exist before MakePendingPair; receiver_ already points at service_
  // through its member initializer, so both ends only need binding.
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    receiver_.Bind(std::move(pair.receiver));
    remote_.Bind(std::move(pair.remote));
  }

  // Runs `call` with a callback that quits, and waits.
  template <typename Value>
  Value Await(base::OnceCallback<void(base::OnceCallback<void(Value)>)> call) {
    // The callback stores the reply in this local optional and quits the loop. decay_t lets Value
    // be const std::string& while a std::string is stored, so the value outlives the callback's
    // argument. The call must reply for the loop to end.
    base::RunLoop loop;
    std::optional<std::decay_t<Value>> value;
    std::move(call).Run(base::BindOnce(
        [](std::optional<std::decay_t<Value>>* value, base::OnceClosure quit,
           Value got) {
          value->emplace(std::move(got));
          std::move(quit).Run();
        },
        &value, loop.MakeQuitClosure()));
    loop.Run();
    return std::move(*value);
  }

  // Binds the observer pipe of a reply and waits for its completion.
  Observer Follow(conduit::PendingInterfaceReceiver pending) {
    // The receiver lives only for this method; Observer is returned by value after OnComplete quit
    // the loop, so the caller gets the states and result while the pipe end is dropped.
    Observer observer;
    IpcReceiver<StateChangeObserverTraits> receiver(&observer);
    receiver.Bind(std::move(pending));
    base::RunLoop loop;
    observer.quit = loop.MakeQuitClosure();
    loop.Run();
    return observer;
  }

  // Members are built in declaration order and destroyed in reverse: the executor outlives both
  // bindings, and service_ exists before receiver_ takes its address.
  base::SingleThreadExecutor executor_;
  FakeService service_;
  IpcReceiver<UpdateServiceTraits> receiver_{&service_};
  IpcRemote<UpdateServiceTraits> remote_;
};

// Covers each call with a plain reply value, in turn, over the one pipe bound in SetUp.
TEST_F(UpdateServicePipeTest, ValueCallsRoundTrip) {
  EXPECT_EQ(Await<const std::string&>(base::BindOnce(
                [](UpdateServiceMessageProxy* proxy,
                   base::OnceCallback<void(const std::string&)> done) {
                  proxy->GetVersion(std::move(done));
                },
                remote_.get())),
            "9.8.7");
  EXPECT_EQ(Await<int32_t>(base::BindOnce(
                [](UpdateServiceMessageProxy* proxy,
                   base::OnceCallback<void(int32_t)> done) {
                  proxy->FetchPolicies(PolicyFetchReason::kScheduled,
                                       std::move(done));
                },
                remote_.get())),
            -7);
  // The reason reached the service as the same enumerator the client sent.
  EXPECT_EQ(service_.reasons,
            std::vector<PolicyFetchReason>{PolicyFetchReason::kScheduled});
  EXPECT_EQ(Await<int32_t>(base::BindOnce(
                [](UpdateServiceMessageProxy* proxy,
                   base::OnceCallback<void(int32_t)> done) {
                  proxy->RegisterApp(
                      std::make_unique<RegistrationRequest>(FullRegistration()),
                      std::move(done));
                },
                remote_.get())),
            75004);
  // The service's copy must match a fresh FullRegistration field for field, including the unset
  // ones.
  ExpectSameRegistration(service_.registered, FullRegistration());
  const AppStates states = Await<AppStates>(base::BindOnce(
      [](UpdateServiceMessageProxy* proxy,
         base::OnceCallback<void(AppStates)> done) {
        proxy->GetAppStates(std::move(done));
      },
      remote_.get()));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].app_id, "first");
  EXPECT_EQ(states[0].ecp, base::FilePath(L"C:\\1"));
  EXPECT_EQ(states[1].app_id, "second");
  EXPECT_EQ(states[1].cohort, "cohort-1");
  // The first element's cohort was never set, so it must arrive absent rather than empty.
  EXPECT_FALSE(states[0].cohort);
  const std::unique_ptr<UpdaterStateSummary> summary =
      Await<std::unique_ptr<UpdaterStateSummary>>(base::BindOnce(
          [](UpdateServiceMessageProxy* proxy,
             base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)>
                 done) { proxy->GetUpdaterState(std::move(done)); },
          remote_.get()));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->active_version, "9.8.7");
  EXPECT_EQ(summary->installed_versions,
            (std::vector<std::string>{"9.8.6", "9.8.7"}));
  EXPECT_EQ(summary->last_checked.ToInternalValue(), 11);
  EXPECT_EQ(summary->last_started.ToInternalValue(), 22);
  EXPECT_EQ(Await<const std::string&>(base::BindOnce(
                [](UpdateServiceMessageProxy* proxy,
                   base::OnceCallback<void(const std::string&)> done) {
                  proxy->GetPoliciesJson(std::move(done));
                },
                remote_.get())),
            "{}");
  // RunPeriodicTasks replies with no value, which Await cannot take, so a plain RunLoop waits for
  // the reply closure instead.
  base::RunLoop loop;
  remote_->RunPeriodicTasks(loop.MakeQuitClosure());
  loop.Run();
}

TEST_F(UpdateServicePipeTest, OperationsAnswerAnObserverThatReportsAndEnds) {
  using Call = base::OnceCallback<void(ObserverCallback)>;
  UpdateServiceMessageProxy* proxy = remote_.get();
  // Each case binds every argument except the observer callback, plus the record the fake should
  // write. For example, the Update case expects "Update a idx 2 1 check fr": the fake prints
  // kForeground and kAllowed as 2 and 1, check_only true as "check", and the language as given.
  struct {
    Call call;
    const char* recorded;
  } cases[] = {
      {base::BindOnce(&UpdateServiceMessageProxy::UpdateAll, proxy),
       "UpdateAll"},
      {base::BindOnce(&UpdateServiceMessageProxy::Update, proxy, "a", "idx",
                      UpdateService::Priority::kForeground,
                      UpdateService::PolicySameVersionUpdate::kAllowed, true,
                      std::optional<std::string>("fr")),
       "Update a idx 2 1 check fr"},
      {base::BindOnce(
           [](UpdateServiceMessageProxy* proxy, ObserverCallback done) {
             // A lambda builds the registration when the case runs and hands ownership to Install.
             proxy->Install(
                 std::make_unique<RegistrationRequest>(FullRegistration()),
                 "cid", "idx", UpdateService::Priority::kBackground,
                 std::nullopt, std::move(done));
           },
           proxy),
       "Install cid idx 1 -"},
      {base::BindOnce(&UpdateServiceMessageProxy::RunInstaller, proxy, "a",
                      base::FilePath(L"C:\\s.exe"), "/x", "d", "s",
                      std::optional<std::string>("")),
       "RunInstaller a C:\\s.exe /x d s "},
      {base::BindOnce(&UpdateServiceMessageProxy::CheckForUpdate, proxy, "a",
                      UpdateService::Priority::kBackground,
                      UpdateService::PolicySameVersionUpdate::kNotAllowed,
                      std::nullopt),
       "CheckForUpdate a 1 0 -"},
  };
  // Clearing calls first means each case must produce exactly one record. Await yields the
  // observer's receiver end from the reply, and Follow then waits for the fake's single state and
  // kSuccess.
  for (auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    service_.calls.clear();
    conduit::PendingInterfaceReceiver pending =
        Await<conduit::PendingInterfaceReceiver>(std::move(c.call));
    ASSERT_TRUE(pending.is_valid());
    const Observer observer = Follow(std::move(pending));
    EXPECT_EQ(service_.calls, std::vector<std::string>{c.recorded});
    ASSERT_EQ(observer.states.size(), 1u);
    EXPECT_EQ(observer.states[0].app_id, "app");
    EXPECT_EQ(observer.states[0].state, State::kDownloading);
    EXPECT_EQ(observer.states[0].downloaded_bytes, 5);
    EXPECT_EQ(observer.result, Result::kSuccess);
  }
  // Install is the only case that stores a registration, so `registered` must hold its copy.
  ExpectSameRegistration(service_.registered, FullRegistration());
}

TEST_F(UpdateServicePipeTest, CancelInstallsIsOneWay) {
  remote_->CancelInstalls("abc");
  // A call with a reply after it: the one-way one arrived first.
  Await<const std::string&>(base::BindOnce(
      [](UpdateServiceMessageProxy* proxy,
         base::OnceCallback<void(const std::string&)> done) {
        proxy->GetVersion(std::move(done));
      },
      remote_.get()));
  // GetVersion writes no record, so only the one-way call shows up.
  EXPECT_EQ(service_.calls, std::vector<std::string>{"CancelInstalls abc"});
}

// The disconnect handler, not the reply, ends the loop; answered staying false shows that no reply
// was delivered before the pipe closed.
TEST_F(UpdateServicePipeTest, AReplyCallbackDroppedUnrunClosesThePipe) {
  service_.drop_policies_reply = true;
  base::RunLoop loop;
  bool answered = false;
  remote_.set_disconnect_handler(loop.MakeQuitClosure());
  remote_->GetPoliciesJson(base::BindOnce(
      [](bool* answered, const std::string&) { *answered = true; }, &answered));
  loop.Run();
  EXPECT_FALSE(answered);
}

// Records each internal call by name and replies at once.
class InternalFake : public UpdateServiceInternalInterface {
 public:
  void Run(base::OnceClosure callback) override {
    calls.push_back("Run");
    std::move(callback).Run();
  }
  void Hello(base::OnceClosure callback) override {
    calls.push_back("Hello");
    std::move(callback).Run();
  }
  std::vector<std::string> calls;
};

TEST(UpdateServiceInternalPipeTest, RunAndHelloRoundTrip) {
  base::SingleThreadExecutor executor;
  conduit::core::test::EnsureProcessNode();
  InternalFake fake;
  IpcReceiver<UpdateServiceInternalTraits> receiver(&fake);
  IpcRemote<UpdateServiceInternalTraits> remote;
  conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
  receiver.Bind(std::move(pair.receiver));
  remote.Bind(std::move(pair.remote));
  base::RunLoop loop;
  // Run's reply is ignored and only Hello's quits. The recorded order shows both arrived, and in
  // the order they were sent.
  remote->Run(base::DoNothing());
  remote->Hello(loop.MakeQuitClosure());
  loop.Run();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"Run", "Hello"}));
}

// Validation of received messages, table by table.
class UpdateServiceMessagesTest : public testing::Test {
 protected:
  // Runs once for the whole suite, before any message is built.
  static void SetUpTestSuite() { conduit::core::test::EnsureProcessNode(); }

  // Runs the header validator and `validate`; the recorded report or "".
  std::string Check(conduit::Message* message,
                    bool (*validate)(conduit::Message*)) {
    // The header check runs first, and `validate` runs only if it passes. A valid message gives
    // "". Otherwise the result is the last report recorded, or "refused unreported" when
    // validation failed without recording one.
    recorder_.clear();
    conduit::MessageHeaderValidator header("updater header");
    const bool valid = header.Accept(message) && validate(message);
    if (valid) return "";
    return recorder_.reports().empty() ? "refused unreported"
                                       : recorder_.reports().back();
  }

  conduit::test::ValidationErrorRecorder recorder_;
};

// Wraps the wire helper so the cases can name a method, flags and payload in one call.
conduit::Message Request(uint32_t name, uint32_t flags,
                         const std::vector<uint8_t>& payload) {
  return wire::MessageWith(name, flags, payload);
}

// Builds a reply to method `name` with fixed header values; only the name and payload vary between
// cases.
conduit::Message ReplyTo(uint32_t name, const std::vector<uint8_t>& payload) {
  return wire::ReplyWith(name, 1, false, payload);
}

// Rewrites the header of the struct that the pointer at `field` points to.
std::vector<uint8_t> WithHeader(std::vector<uint8_t> payload, size_t field,
                                uint32_t size, uint32_t version) {
  // The pointer at `field` is stored as an 8-byte offset from its own position. The target struct
  // therefore starts at field + offset; its first four bytes take `size` and the next four take
  // `version`. WithHeader(registration, 8, 104, 2) follows the pointer stored at byte 8 and writes
  // 104 and 2 there.
  uint64_t offset;
  std::memcpy(&offset, payload.data() + field, 8);
  std::memcpy(payload.data() + field + offset, &size, 4);
  std::memcpy(payload.data() + field + offset + 4, &version, 4);
  return payload;
}

std::vector<uint8_t> With32(std::vector<uint8_t> payload, size_t at,
                            uint32_t value) {
  // Writes in host byte order at byte `at`; the caller must keep at + 4 within the payload.
  std::memcpy(payload.data() + at, &value, 4);
  return payload;
}

std::vector<uint8_t> With64(std::vector<uint8_t> payload, size_t at,
                            uint64_t value) {
  // Same as With32 for eight bytes; used to zero a stored pointer, which makes it null.
  std::memcpy(payload.data() + at, &value, 8);
  return payload;
}

gen::UpdateParams UpdateRequest() {
  // Positional fields in the encoder's order, with a present language so the encoded struct has
  // its full version.
  return {"app", "idx", 1, 0, true, std::string("en")};
}

TEST_F(UpdateServiceMessagesTest, MalformedMessagesAreRefusedBeforeReading) {
  const std::vector<uint8_t> registration =
      gen::EncodeRegisterAppParams({ToWire(FullRegistration())});
  gen::GetAppStatesReplyParams two_apps;
  two_apps.apps.resize(2);
  std::vector<uint8_t> apps = gen::EncodeGetAppStatesReplyParams(two_apps);
  // The array pointer sits at byte 8. The array's 8-byte header, seen in LayoutsAreFixed, is
  // followed by 8-byte element pointers, so the second slot is at array + 16.
  uint64_t array;
  std::memcpy(&array, apps.data() + 8, 8);
  apps = With64(apps, 8 + array + 16, 0);  // the second slot
  gen::OnStateChangeParams state_change;
  std::vector<uint8_t> no_next_version =
      gen::EncodeOnStateChangeParams(state_change);
  uint64_t state;
  std::memcpy(&state, no_next_version.data() + 8, 8);
  // Zeroes the pointer 24 bytes into the state struct, which the validator reports as null field
  // 3.
  no_next_version = With64(no_next_version, 8 + state + 24, 0);
  // The struct claims 40 bytes; what lies after it is not its own.
  const std::vector<uint8_t> update_v3_size40 =
      With32(gen::EncodeUpdateParams(UpdateRequest()), 0, 40);
  // Only the version changes to 1, so the same 40-byte struct becomes a valid v1 that carries no
  // language.
  std::vector<uint8_t> update_v1 = With32(update_v3_size40, 4, 1);
  std::vector<uint8_t> no_app_id = gen::EncodeUpdateParams(UpdateRequest());
  // The first field pointer, the app id, is set to null.
  no_app_id = With64(no_app_id, 8, 0);
  const std::vector<uint8_t> empty = gen::EncodeEmptyParams({});

  // Each case names the message, the number of handles carried with it, the validator and the
  // expected report substring. Some cases alter only the header: the registration declaring
  // version 2 at size 104 is refused, while version 5 at size 144 is accepted as coming from a
  // newer writer. Handle cases check an index with no handle carried, and an explicit no-handle
  // value where one is required.
  const struct {
    const char* what;
    conduit::Message message;
    size_t handles;
    bool (*validate)(conduit::Message*);
    const char* error;  // "" accepted
  } cases[] = {
      {"register app", Request(2, 1, registration), 0,
       ValidateUpdateServiceRequest, ""},
      {"registration v2 of v3's size",
       Request(2, 1, WithHeader(registration, 8, 104, 2)), 0,
       ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {"registration from a newer writer",
       Request(2, 1, WithHeader(registration, 8, 144, 5)), 0,
       ValidateUpdateServiceRequest, ""},
      {"update v1 without language", Request(6, 1, update_v1), 0,
       ValidateUpdateServiceRequest, ""},
      {"update v3 of v1's size", Request(6, 1, update_v3_size40), 0,
       ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {"update without app id", Request(6, 1, no_app_id), 0,
       ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 1)"},
      {"cancel installs expecting a reply",
       Request(8, 1, gen::EncodeStringParams({"a"})), 0,
       ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"get version without expecting a reply", Request(0, 0, empty), 0,
       ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"unknown method", Request(13, 1, empty), 0, ValidateUpdateServiceRequest,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {"a reply to cancel installs", ReplyTo(8, gen::EncodeStringParams({"a"})),
       0, ValidateUpdateServiceReply,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {"observer reply", ReplyTo(5, gen::EncodeObserverReply({0})), 1,
       ValidateUpdateServiceReply, ""},
      {"observer reply without a handle",
       ReplyTo(5, gen::EncodeObserverReply({0xFFFFFFFF})), 0,
       ValidateUpdateServiceReply,
       "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE (invalid field 1)"},
      {"observer reply naming a handle not carried",
       ReplyTo(7, gen::EncodeObserverReply({0})), 0, ValidateUpdateServiceReply,
       "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {"app states with a null element", ReplyTo(3, apps), 0,
       ValidateUpdateServiceReply, "null in array expecting valid pointers"},
      {"state without next version", Request(0, 0, no_next_version), 0,
       ValidateStateChangeObserverRequest,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 3)"},
      {"completion expecting a reply",
       Request(1, 1, gen::EncodeOnCompleteParams({0})), 0,
       ValidateStateChangeObserverRequest,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"internal run", Request(kInternalRun, 1, empty), 0,
       ValidateUpdateServiceInternalRequest, ""},
      {"internal name 0", Request(0, 1, empty), 0,
       ValidateUpdateServiceInternalRequest,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {"internal hello reply", ReplyTo(kInternalHello, empty), 0,
       ValidateUpdateServiceInternalReply, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Attaches c.handles handles to the message, so handle indexes in the payload can be checked
    // against what was actually carried.
    Received message(c.message, c.handles);
    const std::string report = Check(message.get(), c.validate);
    // Matching a substring lets a report carry detail, such as the field number, beyond the
    // expected error name.
    if (*c.error) {
      EXPECT_NE(report.find(c.error), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "");
    }
  }
}

TEST_F(UpdateServiceMessagesTest, ReadersMapWhatTheyDoNotKnow) {
  // FetchPolicies: version 0 has no reason; wire 1, 2 and 7.
  EXPECT_EQ(PolicyFetchReasonFromWire(
                gen::ReadFetchPoliciesParams(
                    With32(gen::EncodeEmptyParams({}), 4, 0).data())
                    .reason),
            PolicyFetchReason::kUnspecified);
  // Known wire numbers map to their reasons; any other number, such as 7, maps to kUnspecified
  // rather than being refused.
  EXPECT_EQ(PolicyFetchReasonFromWire(1), PolicyFetchReason::kOnDemand);
  EXPECT_EQ(PolicyFetchReasonFromWire(2), PolicyFetchReason::kScheduled);
  EXPECT_EQ(PolicyFetchReasonFromWire(7), PolicyFetchReason::kUnspecified);
  EXPECT_EQ(PolicyFetchReasonToWire(PolicyFetchReason::kOnDemand), 1);

  // An UpdateState of numbers outside the enumerations.
  std::vector<uint8_t> state_change =
      gen::EncodeOnStateChangeParams(gen::OnStateChangeParams{});
  uint64_t state;
  std::memcpy(&state, state_change.data() + 8, 8);
  // Three slots of the state struct get values outside their enumerations or range; the reader
  // must give kUnknown, kUnknown and -1 instead of passing them through.
  state_change = With32(state_change, 8 + state + 16, 11);
  state_change = With32(state_change, 8 + state + 48, 8);
  state_change[8 + state + 20] = 0xFF;
  const UpdateService::UpdateState read =
      FromWire(gen::ReadOnStateChangeParams(state_change.data()).state);
  EXPECT_EQ(read.state, State::kUnknown);
  EXPECT_EQ(read.error_category, UpdateService::ErrorCategory::kUnknown);
  EXPECT_EQ(read.install_progress, -1);
  // An out-of-range result and one that is negative as int32 must both read back as the same
  // value, 12.
  for (const uint32_t wire_result : {16u, 0xFFFFFFFFu}) {
    EXPECT_EQ(gen::ReadOnCompleteParams(gen::EncodeOnCompleteParams(
                                            {static_cast<int32_t>(wire_result)})
                                            .data())
                  .result,
              12);
  }

  // Version 3 of a registration: no day numbers, no cohort.
  RegistrationRequest full = FullRegistration();
  full.dla = 5;
  full.cohort.emplace("cohort-1");
  // The version word is 4 bytes into the registration struct. Setting it to 3 makes the reader
  // ignore the later fields, so dla, dlrc and cohort come back absent even though their bytes are
  // still there.
  std::vector<uint8_t> v3 = gen::EncodeRegisterAppParams({ToWire(full)});
  uint64_t record;
  std::memcpy(&record, v3.data() + 8, 8);
  v3 = With32(v3, 8 + record + 4, 3);
  const RegistrationRequest old =
      FromWire(gen::ReadRegisterAppParams(v3.data()).registration);
  EXPECT_EQ(old.lang, full.lang);
  EXPECT_FALSE(old.dla);
  EXPECT_FALSE(old.dlrc);
  EXPECT_FALSE(old.cohort);
  // Version 4 with bit 1 clear: 37 in the slot is not a value.
  std::vector<uint8_t> v4 = gen::EncodeRegisterAppParams({ToWire(full)});
  // Clearing this bit makes the reader treat dlrc as absent, even though its stored value is
  // unchanged.
  v4[8 + record + 104] &= ~2;
  EXPECT_FALSE(
      FromWire(gen::ReadRegisterAppParams(v4.data()).registration).dlrc);
}

TEST(UpdateServiceWireTest, LayoutsAreFixed) {
  using conduit::test::Hex;
  // A string parameter is a 16-byte struct of version 0 holding a pointer, which is the offset 8
  // to the next byte. That leads to an array header of 11 bytes in total with 3 elements, followed
  // by "abc" padded to 8 bytes.
  EXPECT_EQ(Hex(gen::EncodeStringParams({"abc"})),
            "10000000 00000000 08000000 00000000 0b000000 03000000 "
            "61626300 00000000");
  // An absent language is a null pointer; an empty one an empty array.
  gen::CheckForUpdateParams check = {"", 2, 1, std::nullopt};
  // The struct declares 32 bytes and version 3. The last pointer, the language, is all zero
  // because the language is absent.
  EXPECT_EQ(Hex(gen::EncodeCheckForUpdateParams(check)),
            "20000000 03000000 18000000 00000000 02000000 01000000 "
            "00000000 00000000 08000000 00000000");
  check.language = "";
  // Each 4-byte group takes nine characters in the hex text, so skipping 54 skips six groups, or
  // 24 bytes. The comparison starts at the language pointer, which now points to an empty 8-byte
  // array.
  EXPECT_EQ(Hex(gen::EncodeCheckForUpdateParams(check)).substr(54),
            "10000000 00000000 08000000 00000000 08000000 00000000");
  gen::GetAppStatesReplyParams none;
  // An empty list is still encoded as a pointer to an 8-byte array header with a count of zero,
  // not as a null pointer.
  EXPECT_EQ(Hex(gen::EncodeGetAppStatesReplyParams(none)),
            "10000000 00000000 08000000 00000000 08000000 00000000");
}

TEST(UpdateServiceTextTest, EnumerationTexts) {
  // Numbers with no enumerator, negative ones included, produce the type name followed by the
  // number instead of failing.
  EXPECT_EQ(UpdateServiceResultText(99),
            "Unknown UpdateService_Result value: 99");
  EXPECT_EQ(UpdateServiceResultText(-1),
            "Unknown UpdateService_Result value: -1");
  EXPECT_EQ(UpdateServiceResultText(15), "kFetchPoliciesFailed");
  EXPECT_EQ(UpdateStateText(10), "kPatching");
  EXPECT_EQ(ErrorCategoryText(8),
            "Unknown UpdateService_ErrorCategory value: 8");
  EXPECT_EQ(PolicySameVersionUpdateText(1), "kAllowed");
}

}  // namespace
}  // namespace updater::ipcdef
