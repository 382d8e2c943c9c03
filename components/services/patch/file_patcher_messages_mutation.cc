// Feeds mutated file patcher messages (the two requests a worker takes and
// the replies its client takes) through what a receiver runs: the header
// check and the interface's validation, which must never trip a check or
// read outside the message.

#include <cstdint>
#include <string>
#include <vector>

#include "components/services/patch/file_patcher_ipcdef.h"
#include "components/services/storage/ipcdef_wire.h"
#include "conduit/public/cpp/bindings/test/message_mutation.h"

namespace {

namespace wire = storage::ipcdef::wire;

using conduit::test::MessageBytes;

std::string Request(uint32_t name) {
  wire::Writer writer;
  const size_t params = writer.Struct(32);
  for (uint32_t i = 0; i < 3; ++i) writer.File(params + 8 + 8 * i, i, false);
  return MessageBytes(
      wire::MessageWith(name, conduit::kMessageExpectsResponse, writer.Take()));
}

std::string Reply(uint32_t name, int32_t status) {
  wire::Writer writer;
  const size_t record = writer.Struct(16);
  writer.Put32(record + 8, static_cast<uint32_t>(status));
  return MessageBytes(wire::ReplyWith(name, 1, false, writer.Take()));
}

void Target(conduit::Message* message) {
  if (message->has_flag(conduit::kMessageIsResponse)) {
    patch::ipcdef::ValidateFilePatcherReply(message);
  } else {
    patch::ipcdef::ValidateFilePatcherRequest(message);
  }
}

std::vector<std::string> Corpus() {
  return {
      Request(patch::ipcdef::kPuffPatch), Request(patch::ipcdef::kZuccApply),
      Reply(patch::ipcdef::kPuffPatch, 0), Reply(patch::ipcdef::kZuccApply, 7)};
}

}  // namespace

int main(int argc, char** argv) {
  // Three stand-in handles, never used.
  return conduit::test::MessageMutationDriverMain(
      argc, argv, "file_patcher_messages", &Corpus, 3, &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string("\x0A\x00\x00\x00", 4)});
}
