// Feeds mutated unzip worker messages (requests of the unzipper, replies
// to its clients, the filter's request and reply) through what a receiver
// runs: the header check, the interface's validation and the reading of
// what passed, which must never trip a check.

#include <string>
#include <vector>

#include "components/services/unzip/unzipper_messages.h"
#include "conduit/public/cpp/bindings/test/message_mutation.h"

namespace {

using unzip::ipcdef::UnzipperReply;
using unzip::ipcdef::UnzipperRequest;

using conduit::test::MessageBytes;

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  UnzipperRequest request;
  request.name = unzip::ipcdef::kUnzip;
  request.file_index = 0;
  request.output_dir = {1, 0};
  request.options = {"auto", "pw"};
  request.filter = {2, 0};
  request.listener = {3, 0};
  corpus.push_back(
      MessageBytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  request.name = unzip::ipcdef::kDecodeXz;
  request.out_file_index = 1;
  corpus.push_back(
      MessageBytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  request.name = unzip::ipcdef::kGetExtractedInfo;
  corpus.push_back(
      MessageBytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  UnzipperReply reply;
  reply.name = unzip::ipcdef::kGetExtractedInfo;
  reply.info = {true, 30, true, false};
  corpus.push_back(
      MessageBytes(unzip::ipcdef::MakeUnzipperReplyMessage(reply, 1, false)));
  corpus.push_back(MessageBytes(unzip::ipcdef::MakeShouldUnzipFileRequest(
      base::FilePath(L"dir\\entry.txt"), true)));
  return corpus;
}

void Target(conduit::Message* message) {
  const bool reply = message->has_flag(conduit::kMessageIsResponse);
  if (message->name() == unzip::ipcdef::kShouldUnzipFile) {
    if (reply ? unzip::ipcdef::ValidateUnzipFilterReply(message)
              : unzip::ipcdef::ValidateUnzipFilterRequest(message)) {
      if (reply) unzip::ipcdef::ReadShouldUnzipFileReply(*message);
    }
  } else if (reply) {
    if (unzip::ipcdef::ValidateUnzipperReply(message)) {
      unzip::ipcdef::ReadUnzipperReply(*message);
    }
  } else if (unzip::ipcdef::ValidateUnzipperRequest(message)) {
    unzip::ipcdef::ReadUnzipperRequest(*message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Four stand-in handles, never used.
  return conduit::test::MessageMutationDriverMain(
      argc, argv, "unzipper_messages", &Corpus, 4, &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string("\x18\x00\x00\x00", 4), std::string("auto")});
}
