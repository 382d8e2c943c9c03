// Feeds mutated unzip worker messages (requests of the unzipper, replies
// to its clients, the filter's request and reply) through what a receiver
// runs: the header check, the interface's validation and the reading of
// what passed, which must never trip a check.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/services/unzip/unzipper_messages.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"

namespace {

using unzip::ipcdef::UnzipperReply;
using unzip::ipcdef::UnzipperRequest;

std::string Bytes(const conduit::Message& message) {
  return std::string(reinterpret_cast<const char*>(message.data()),
                     message.data_num_bytes());
}

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  UnzipperRequest request;
  request.name = unzip::ipcdef::kUnzip;
  request.file_index = 0;
  request.output_dir = {1, 0};
  request.options = {"auto", "pw"};
  request.filter = {2, 0};
  request.listener = {3, 0};
  corpus.push_back(Bytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  request.name = unzip::ipcdef::kDecodeXz;
  request.out_file_index = 1;
  corpus.push_back(Bytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  request.name = unzip::ipcdef::kGetExtractedInfo;
  corpus.push_back(Bytes(unzip::ipcdef::MakeUnzipperRequestMessage(request)));
  UnzipperReply reply;
  reply.name = unzip::ipcdef::kGetExtractedInfo;
  reply.info = {true, 30, true, false};
  corpus.push_back(
      Bytes(unzip::ipcdef::MakeUnzipperReplyMessage(reply, 1, false)));
  corpus.push_back(Bytes(unzip::ipcdef::MakeShouldUnzipFileRequest(
      base::FilePath(L"dir\\entry.txt"), true)));
  return corpus;
}

void Target(std::string_view input) {
  std::vector<uint64_t> storage(input.size() / 8 + 1);
  std::memcpy(storage.data(), input.data(), input.size());
  // Four stand-in handles, never used.
  conduit::Message message = conduit::Message::CreateFromDataForTesting(
      storage.data(), input.size(), std::vector<conduit::SystemHandle>(4, 0));
  conduit::MessageHeaderValidator header("unzip.ipcdef mutation");
  if (header.Accept(&message)) {
    const bool reply = message.has_flag(conduit::kMessageIsResponse);
    if (message.name() == unzip::ipcdef::kShouldUnzipFile) {
      if (reply ? unzip::ipcdef::ValidateUnzipFilterReply(&message)
                : unzip::ipcdef::ValidateUnzipFilterRequest(&message)) {
        if (reply) unzip::ipcdef::ReadShouldUnzipFileReply(message);
      }
    } else if (reply) {
      if (unzip::ipcdef::ValidateUnzipperReply(&message)) {
        unzip::ipcdef::ReadUnzipperReply(message);
      }
    } else if (unzip::ipcdef::ValidateUnzipperRequest(&message)) {
      unzip::ipcdef::ReadUnzipperRequest(message);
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
  return base::test::MutationDriverMain(
      argc, argv, "unzipper_messages", Corpus(), &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string("\x18\x00\x00\x00", 4), std::string("auto")});
}
