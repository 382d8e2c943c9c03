// Feeds mutated messages of the updater's three interfaces through what a
// receiver runs: the header check, each interface's validation and, for a
// message that passes, the reader of its parameters. None of it may trip a
// check or read outside the message.

#include <cstdint>
#include <string>
#include <vector>

#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/bindings/test/message_mutation.h"
#include "updater/ipc/update_service_ipcdef.h"

namespace {

namespace wire = conduit::internal::wire;
namespace ipc = updater::ipcdef;
namespace gen = updater::ipcdef::gen;

using conduit::test::MessageBytes;

// Serializes a request seed: `name` picks the message, `payload` holds its already encoded
// parameters, and `flags` goes into the header as given; Corpus passes 0 only for CancelInstalls
// and the two observer messages.
std::string Request(uint32_t name, uint32_t flags,
                    const std::vector<uint8_t>& payload) {
  return MessageBytes(wire::MessageWith(name, flags, payload));
}

// Serializes a reply seed; every reply shares the same fixed extra arguments to ReplyWith, so only
// the name and payload vary.
std::string Reply(uint32_t name, const std::vector<uint8_t>& payload) {
  return MessageBytes(wire::ReplyWith(name, 1, false, payload));
}

// Reads what a dispatch or a reply reader would read.
void ReadRequest(uint32_t name, const uint8_t* params) {
  // Names with no case, such as GetVersion or the internal messages, are only validated; their
  // seeds carry empty parameters, so there is nothing further to read.
  switch (name) {
    case ipc::kUpdateServiceFetchPolicies:
      gen::ReadFetchPoliciesParams(params);
      break;
    case ipc::kUpdateServiceRegisterApp:
      // The wire registration is also converted back to the native type, so the conversion runs on
      // whatever the mutated bytes decoded to.
      ipc::FromWire(gen::ReadRegisterAppParams(params).registration);
      break;
    case ipc::kUpdateServiceUpdate:
      gen::ReadUpdateParams(params);
      break;
    case ipc::kUpdateServiceInstall:
      gen::ReadInstallParams(params);
      break;
    case ipc::kUpdateServiceCancelInstalls:
      gen::ReadStringParams(params);
      break;
    case ipc::kUpdateServiceRunInstaller:
      gen::ReadRunInstallerParams(params);
      break;
    case ipc::kUpdateServiceCheckForUpdate:
      gen::ReadCheckForUpdateParams(params);
      break;
  }
}

void ReadReply(uint32_t name, const uint8_t* params) {
  // GetVersion and GetPoliciesJson replies both carry one string, so they share a reader; replies
  // not named here are only validated.
  switch (name) {
    case ipc::kUpdateServiceGetVersion:
    case ipc::kUpdateServiceGetPoliciesJson:
      gen::ReadStringParams(params);
      break;
    case ipc::kUpdateServiceGetAppStates:
      // Each entry is converted on its own, so a mutated list reaches FromWire once for every
      // entry it decodes to.
      for (const gen::AppState& app :
           gen::ReadGetAppStatesReplyParams(params).apps) {
        ipc::FromWire(app);
      }
      break;
    case ipc::kUpdateServiceGetUpdaterState:
      ipc::FromWire(gen::ReadGetUpdaterStateReplyParams(params).summary);
      break;
  }
}

// A message with the response flag is checked only against the reply validators. Any other message
// is checked against each request validator in turn, whatever the earlier ones decided, so a
// mutated name that lands in another interface still reaches that interface's reader.
void Target(conduit::Message* message) {
  // The payload pointer is taken before validation, but it is read only after a validator accepts
  // the message.
  const uint8_t* params = message->GetPayload();
  if (message->has_flag(conduit::kMessageIsResponse)) {
    if (ipc::ValidateUpdateServiceReply(message)) {
      ReadReply(message->name(), params);
    }
    // The internal validator's verdict is ignored; it runs so that its checks see every reply.
    ipc::ValidateUpdateServiceInternalReply(message);
    return;
  }
  if (ipc::ValidateUpdateServiceRequest(message)) {
    ReadRequest(message->name(), params);
  }
  if (ipc::ValidateStateChangeObserverRequest(message)) {
    // Any name other than OnStateChange that the observer validation accepts is read as OnComplete
    // parameters.
    if (message->name() == ipc::kObserverOnStateChange) {
      ipc::FromWire(gen::ReadOnStateChangeParams(params).state);
    } else {
      gen::ReadOnCompleteParams(params);
    }
  }
  ipc::ValidateUpdateServiceInternalRequest(message);
}

std::vector<std::string> Corpus() {
  // Every optional part is set, then the registration is converted once and shared by the
  // RegisterApp and Install seeds.
  updater::RegistrationRequest registration;
  registration.app_id = "{app}";
  registration.brand_path = base::FilePath(L"C:\\b");
  registration.ap_path = base::FilePath(L"C:\\ap");
  registration.dlrc = 3;
  registration.cohort.emplace("cohort-1");
  const gen::RegistrationRequest wire_registration = ipc::ToWire(registration);
  gen::GetAppStatesReplyParams apps;
  // The first app keeps default fields and the second sets a path and a cohort, so one seed holds
  // both empty and filled entries.
  apps.apps.resize(2);
  apps.apps[1].ap_path = base::FilePath(L"x");
  apps.apps[1].cohort.emplace("cohort-2");
  gen::UpdaterStateSummary summary = {"1.2", {"1.1", "1.2"}, {}, {}};
  // One encoding of empty parameters serves the GetVersion request and both internal messages.
  const std::vector<uint8_t> empty = gen::EncodeEmptyParams({});
  return {
      Request(ipc::kUpdateServiceGetVersion, 1, empty),
      Request(ipc::kUpdateServiceFetchPolicies, 1,
              gen::EncodeFetchPoliciesParams({1})),
      Request(ipc::kUpdateServiceRegisterApp, 1,
              gen::EncodeRegisterAppParams({wire_registration})),
      Request(ipc::kUpdateServiceUpdate, 1,
              gen::EncodeUpdateParams({"a", "i", 2, 1, true, "en"})),
      Request(ipc::kUpdateServiceInstall, 1,
              gen::EncodeInstallParams({wire_registration, "c", "i", 1, ""})),
      Request(ipc::kUpdateServiceCancelInstalls, 0,
              gen::EncodeStringParams({"abc"})),
      Request(ipc::kUpdateServiceRunInstaller, 1,
              gen::EncodeRunInstallerParams(
                  {"a", base::FilePath(L"C:\\i.exe"), "x", "d", "s", "fr"})),
      Request(ipc::kUpdateServiceCheckForUpdate, 1,
              gen::EncodeCheckForUpdateParams({"a", 1, 0, std::nullopt})),
      Reply(ipc::kUpdateServiceGetVersion, gen::EncodeStringParams({"1.2"})),
      Reply(ipc::kUpdateServiceRegisterApp, gen::EncodeInt32Params({0})),
      Reply(ipc::kUpdateServiceGetAppStates,
            gen::EncodeGetAppStatesReplyParams(apps)),
      Reply(ipc::kUpdateServiceUpdate, gen::EncodeObserverReply({0})),
      Reply(ipc::kUpdateServiceGetUpdaterState,
            gen::EncodeGetUpdaterStateReplyParams({summary})),
      Request(ipc::kObserverOnStateChange, 0,
              gen::EncodeOnStateChangeParams({gen::UpdateState{
                  "a", 4, "2.0", 10, 20, 50, 0, 0, 0, "t", "c"}})),
      Request(ipc::kObserverOnComplete, 0, gen::EncodeOnCompleteParams({0})),
      Request(ipc::kInternalRun, 1, empty),
      Reply(ipc::kInternalHello, empty),
  };
}

}  // namespace

// The driver gets a label, the seed builder, a handle count, the target and four fixed four-byte
// strings.
int main(int argc, char** argv) {
  // One stand-in handle, never used: the observer replies carry one.
  return conduit::test::MessageMutationDriverMain(
      argc, argv, "update_service_messages", &Corpus, 1, &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string("\x04\x00\x00\x00", 4), std::string("\x90\x00\x00\x00", 4)});
}
