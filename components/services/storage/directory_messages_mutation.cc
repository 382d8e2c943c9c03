// Feeds mutated storage directory messages, requests and replies, through
// what a receiver runs: the header check, the interface's validation and
// the reading of what passed. A request that is read must carry relative
// paths that do not climb out; a reply that passed validation must read
// without tripping a check.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/services/storage/directory_messages.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"

namespace {

using storage::ipcdef::DirectoryReply;
using storage::ipcdef::DirectoryRequest;

std::string Bytes(const conduit::Message& message) {
  return std::string(reinterpret_cast<const char*>(message.data()),
                     message.data_num_bytes());
}

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  DirectoryRequest request;
  request.path = base::FilePath(L"dir\\file.txt");
  request.new_path = base::FilePath(L"dir/other.txt");
  for (uint32_t name :
       {storage::ipcdef::kPathExists, storage::ipcdef::kGetEntries,
        storage::ipcdef::kOpenFile, storage::ipcdef::kRenameFile,
        storage::ipcdef::kLockFile, storage::ipcdef::kClone}) {
    request.name = name;
    request.receiver_handle_index = 0;
    corpus.push_back(
        Bytes(storage::ipcdef::MakeDirectoryRequestMessage(request, true)));
  }
  DirectoryReply reply;
  reply.name = storage::ipcdef::kGetEntries;
  reply.entries = {base::FilePath(L"a"), base::FilePath(L"b\\c")};
  corpus.push_back(Bytes(storage::ipcdef::MakeDirectoryReplyMessage(reply, 1,
                                                                    false)));
  reply.name = storage::ipcdef::kGetFileInfo;
  reply.info = base::FileInfo();
  corpus.push_back(Bytes(storage::ipcdef::MakeDirectoryReplyMessage(reply, 1,
                                                                    false)));
  reply.name = storage::ipcdef::kOpenFile;
  reply.handle_index = 0;
  corpus.push_back(Bytes(storage::ipcdef::MakeDirectoryReplyMessage(reply, 1,
                                                                    false)));
  return corpus;
}

void Target(std::string_view input) {
  // An aligned copy, with one stand-in handle that is never used.
  std::vector<uint64_t> storage(input.size() / 8 + 1);
  std::memcpy(storage.data(), input.data(), input.size());
  conduit::Message message = conduit::Message::CreateFromDataForTesting(
      storage.data(), input.size(), std::vector<conduit::SystemHandle>(1, 0));
  conduit::MessageHeaderValidator header("storage.ipcdef.Directory mutation");
  if (header.Accept(&message)) {
    if (message.has_flag(conduit::kMessageIsResponse)) {
      if (storage::ipcdef::ValidateDirectoryReply(&message)) {
        storage::ipcdef::ReadDirectoryReply(message);
      }
    } else if (storage::ipcdef::ValidateDirectoryRequest(&message)) {
      const std::optional<DirectoryRequest> request =
          storage::ipcdef::ReadDirectoryRequest(&message);
      if (request) {
        CHECK(!request->path.IsAbsolute() && !request->path.ReferencesParent());
        CHECK(!request->new_path.IsAbsolute() &&
              !request->new_path.ReferencesParent());
      }
    }
  }
  message.mutable_handles()->clear();
}

}  // namespace

// Every refused input reports an error line; only the runner's own lines
// are of interest here.
bool DropLogLine(logging::LogSeverity severity, const char*, int, size_t,
                 const std::string&) {
  return severity < logging::LOGGING_FATAL;
}

int main(int argc, char** argv) {
  logging::InstallLogMessageHandler(&DropLogLine);
  conduit::core::TransportConfiguration configuration;
  configuration.acts_as_broker = true;
  conduit::core::InitMessageTransport(configuration);
  return base::test::MutationDriverMain(
      argc, argv, "directory_messages", Corpus(), &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string(".\0.\0", 4), std::string("\\\0\\\0", 4),
       std::string("C\0:\0\\\0", 6)});
}
