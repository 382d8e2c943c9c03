// Feeds mutated file patcher messages (the two requests a worker takes and
// the replies its client takes) through what a receiver runs: the header
// check and the interface's validation, which must never trip a check or
// read outside the message.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/services/patch/file_patcher_ipcdef.h"
#include "components/services/storage/ipcdef_wire.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"

namespace {

namespace wire = storage::ipcdef::wire;

std::string Bytes(const conduit::Message& message) {
  return std::string(reinterpret_cast<const char*>(message.data()),
                     message.data_num_bytes());
}

std::string Request(uint32_t name) {
  wire::Writer writer;
  const size_t params = writer.Struct(32);
  for (uint32_t i = 0; i < 3; ++i) writer.File(params + 8 + 8 * i, i, false);
  return Bytes(
      wire::MessageWith(name, conduit::kMessageExpectsResponse, writer.Take()));
}

std::string Reply(uint32_t name, int32_t status) {
  wire::Writer writer;
  const size_t record = writer.Struct(16);
  writer.Put32(record + 8, static_cast<uint32_t>(status));
  return Bytes(wire::ReplyWith(name, 1, false, writer.Take()));
}

void Target(std::string_view input) {
  std::vector<uint64_t> storage(input.size() / 8 + 1);
  std::memcpy(storage.data(), input.data(), input.size());
  // Three stand-in handles, never used.
  conduit::Message message = conduit::Message::CreateFromDataForTesting(
      storage.data(), input.size(), std::vector<conduit::SystemHandle>(3, 0));
  conduit::MessageHeaderValidator header("patch.ipcdef mutation");
  if (header.Accept(&message)) {
    if (message.has_flag(conduit::kMessageIsResponse)) {
      patch::ipcdef::ValidateFilePatcherReply(&message);
    } else {
      patch::ipcdef::ValidateFilePatcherRequest(&message);
    }
  }
  message.mutable_handles()->clear();
}

// Every refused input reports an error line; only the runner's own lines
// are of interest here.
bool DropLogLine(logging::LogSeverity severity, const char*, int, size_t,
                 const std::string&) {
  return severity < logging::LOGGING_FATAL;
}

}  // namespace

int main(int argc, char** argv) {
  logging::InstallLogMessageHandler(&DropLogLine);
  conduit::core::TransportConfiguration configuration;
  configuration.acts_as_broker = true;
  conduit::core::InitMessageTransport(configuration);
  const std::vector<std::string> corpus = {
      Request(patch::ipcdef::kPuffPatch), Request(patch::ipcdef::kZuccApply),
      Reply(patch::ipcdef::kPuffPatch, 0), Reply(patch::ipcdef::kZuccApply, 7)};
  return base::test::MutationDriverMain(
      argc, argv, "file_patcher_messages", corpus, &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string("\x0A\x00\x00\x00", 4)});
}
