// A test-only enterprise companion: serves "EnterpriseCompanion" on a named
// message-pipe endpoint to one client, then ends when that client leaves
// (or after a minute). Never shipped.
//
// The test that makes the updater start it names a JSON file in
// "NORV_TEST_COMPANION_CONFIG":
//   {"server_name": "...",            the endpoint's name
//    "record": "path",                receives one line: the command line,
//                                     " reason=" and each FetchPolicies reason
//    "behaviour": "status" | "silent" | "drop" | "invalid",
//    "space": N, "code": N,           the status answered ("status")
//    "cache_folder": "path",          with "status" and space 0, written as
//                                     the policy cache first: a response
//    "proxy_mode": "...",             whose settings set the proxy mode,
//    "update_default": N,             the default update policy and
//    "app_updates": {"<id>": N, ...}, each app's (the proto's values),
//    "dm_token": "..."}               after storing this device token, as
//                                     an enrolment would
// Without the variable the companion reads test_companion.json beside
// itself, so that a companion the updater's service starts finds it too.
// "silent" never answers, "drop" closes the pipe, "invalid" answers with a
// reply whose status pointer is null.

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/message_loop/message_pump_type.h"
#include "base/path_service.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/thread.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "components/named_conduit_ipc_server/named_conduit_message_pipe_server.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "enterprise_companion/ipcdef/enterprise_companion_ipcdef.h"
#include "enterprise_companion/proto/device_management_backend.pb.h"
#include "enterprise_companion/proto/tavik_settings.pb.h"

namespace {

namespace ipcdef = enterprise_companion::ipcdef;

constexpr char kTavikPolicyType[] = "pendra/machine-level-tavik";

class Companion : public ipcdef::EnterpriseCompanion {
 public:
  Companion(base::ValueDict config, base::OnceClosure quit)
      : config_(std::move(config)), quit_(std::move(quit)) {}

  void Shutdown(ReplyCallback reply) override {
    std::move(reply).Run({0, 0, "shutting down"});
  }

  void FetchPolicies(int32_t reason, ReplyCallback reply) override {
    Record(" reason=" + std::to_string(reason));
    const std::string behaviour = Text("behaviour");
    if (behaviour == "silent") {
      held_ = std::move(reply);
      return;
    }
    if (behaviour == "drop") {
      base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                      std::move(quit_));
      return;
    }
    ipcdef::EnterpriseCompanionStatus status;
    status.space = config_.FindInt("space").value_or(0);
    status.code = config_.FindInt("code").value_or(0);
    status.description = "test status";
    if (status.space == 0 && !Text("cache_folder").empty()) WriteCache();
    std::move(reply).Run(std::move(status));
  }

  void Record(const std::string& text) {
    const std::string path = Text("record");
    if (path.empty()) return;
    // Appended in place: a rewrite would leave the file empty for a moment,
    // and the test may read it while a late companion is still starting.
    HANDLE file =
        ::CreateFileW(base::Utf8ToWide(path).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                nullptr);
    ::CloseHandle(file);
  }

  std::string Text(const char* key) const {
    const std::string* value = config_.FindString(key);
    return value ? *value : std::string();
  }

 private:
  void WriteCache() {
    tavik_settings::TavikSettingsClientProto settings;
    settings.set_proxy_mode(Text("proxy_mode"));
    if (std::optional<int> value = config_.FindInt("update_default")) {
      settings.set_update_default(
          static_cast<tavik_settings::UpdateValue>(*value));
    }
    if (const base::ValueDict* apps = config_.FindDict("app_updates")) {
      for (const auto [app_id, value] : *apps) {
        if (!value.is_int()) continue;
        tavik_settings::ApplicationSettings* app =
            settings.add_application_settings();
        app->set_app_id(app_id);
        app->set_update(
            static_cast<tavik_settings::UpdateValue>(value.GetInt()));
      }
    }
    enterprise_management::PolicyData data;
    data.set_timestamp(1);
    data.set_settings_payload(settings.SerializeAsString());
    enterprise_management::PolicyFetchResponse response;
    response.set_policy_data(data.SerializeAsString());
    // Tokens are not needed to write; the updater reads with its own.
    auto storage = base::MakeRefCounted<enterprise_companion::DMStorage>(
        base::FilePath(base::Utf8ToWide(Text("cache_folder"))),
        enterprise_companion::CreateRegistryDMStorageBackend());
    if (!Text("dm_token").empty()) storage->StoreDmToken(Text("dm_token"));
    storage->PersistPolicies(
        {{kTavikPolicyType, response.SerializeAsString()}});
  }

  base::ValueDict config_;
  base::OnceClosure quit_;
  ReplyCallback held_;
};

// Answers every request with a reply whose status pointer is null.
class InvalidReplier : public conduit::MessageReceiverWithResponder {
 public:
  bool Accept(conduit::Message*) override { return false; }
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override {
    conduit::ResponderState state =
        conduit::MakeResponderState(*message, std::move(responder));
    conduit::Message reply =
        conduit::MakeReplyMessage(message->name(), state, 16);
    const uint32_t header[2] = {16, 0};
    std::memcpy(reply.GetMutablePayload(), header, sizeof(header));
    conduit::SendMessageTraced(state.responder.get(), &reply);
    return true;
  }
};

int Run() {
  std::optional<std::string> config_path =
      base::Environment::Create()->GetVar("NORV_TEST_COMPANION_CONFIG");
  base::FilePath config_file;
  if (config_path) {
    config_file = base::FilePath(base::Utf8ToWide(*config_path));
  } else if (base::PathService::Get(base::PathKey::ExecutableDir,
                                    &config_file)) {
    config_file = config_file.AppendComponent(L"test_companion.json");
  } else {
    return 2;
  }
  std::string text;
  if (!base::ReadFileToString(config_file, &text)) return 2;
  std::optional<base::ValueDict> config = base::ReadJsonDict(text);
  if (!config) return 2;

  base::CreateGlobalThreadPool("TestCompanion");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
  base::SingleThreadExecutor executor;
  conduit::core::test::EnsureProcessNode();
  base::Thread io_thread("ipc!");
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  io_thread.StartWithOptions(std::move(options));
  std::optional<conduit::core::IpcSupportScope> ipc;
  ipc.emplace(io_thread.GetTaskRunner(), /*shutdown_policy=*/0);

  base::RunLoop run_loop;
  Companion companion(std::move(*config), run_loop.MakeQuitClosure());
  companion.Record(base::WideToUtf8(::GetCommandLineW()));
  const bool invalid = companion.Text("behaviour") == "invalid";
  ipcdef::EnterpriseCompanionReceiver receiver(&companion);
  InvalidReplier invalid_replier;
  conduit::InterfaceReceiver raw_receiver;

  named_conduit::ServerEndpointOptions endpoint;
  endpoint.server_name = base::Utf8ToWide(companion.Text("server_name"));
  named_conduit::NamedConduitMessagePipeServer server(
      endpoint, base::BindRepeating([](const named_conduit::ConnectionInfo&) {
        return named_conduit::NamedConduitMessagePipeServer::ValidationResult{
            true, nullptr};
      }),
      base::BindRepeating(
          [](ipcdef::EnterpriseCompanionReceiver* receiver,
             conduit::InterfaceReceiver* raw_receiver,
             InvalidReplier* invalid_replier, bool invalid,
             base::RepeatingClosure quit, conduit::ScopedMessagePipeHandle pipe,
             named_conduit::ConnectionInfo, void*,
             std::unique_ptr<conduit::IsolatedPipeConnection>) {
            conduit::PendingInterfaceReceiver pending(std::move(pipe));
            if (invalid) {
              raw_receiver->Bind(
                  std::move(pending), nullptr,
                  ipcdef::kEnterpriseCompanionInterfaceName,
                  std::make_unique<conduit::internal::PassThroughFilter>(),
                  false, {}, invalid_replier, 0);
              raw_receiver->endpoint_client()->set_disconnect_handler(quit);
              return;
            }
            receiver->Bind(std::move(pending));
            receiver->set_disconnect_handler(quit);
          },
          &receiver, &raw_receiver, &invalid_replier, invalid,
          run_loop.MakeQuitClosure()));
  server.StartServer();
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, run_loop.MakeQuitClosure(), base::TimeDelta::FromSeconds(60));
  run_loop.Run();

  server.StopServer();
  receiver.Reset();
  raw_receiver.Reset();
  ipc.reset();
  io_thread.Stop();
  return 0;
}

}  // namespace

int wmain() {
  base::CommandLine::InitForCurrentProcess();
  // Ends at once: thread-pool and message-pipe tear-down is not under test.
  ::ExitProcess(static_cast<UINT>(Run()));
}
