// Feeds mutated storage directory messages, requests and replies, through
// what a receiver runs: the header check, the interface's validation and
// the reading of what passed. A request that is read must carry relative
// paths that do not climb out; a reply that passed validation must read
// without tripping a check.

#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "components/services/storage/directory_messages.h"
#include "conduit/public/cpp/bindings/test/message_mutation.h"

namespace {

using storage::ipcdef::DirectoryReply;
using storage::ipcdef::DirectoryRequest;

using conduit::test::MessageBytes;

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
    corpus.push_back(MessageBytes(
        storage::ipcdef::MakeDirectoryRequestMessage(request, true)));
  }
  DirectoryReply reply;
  reply.name = storage::ipcdef::kGetEntries;
  reply.entries = {base::FilePath(L"a"), base::FilePath(L"b\\c")};
  corpus.push_back(MessageBytes(
      storage::ipcdef::MakeDirectoryReplyMessage(reply, 1, false)));
  reply.name = storage::ipcdef::kGetFileInfo;
  reply.info = base::FileInfo();
  corpus.push_back(MessageBytes(
      storage::ipcdef::MakeDirectoryReplyMessage(reply, 1, false)));
  reply.name = storage::ipcdef::kOpenFile;
  reply.handle_index = 0;
  corpus.push_back(MessageBytes(
      storage::ipcdef::MakeDirectoryReplyMessage(reply, 1, false)));
  return corpus;
}

void Target(conduit::Message* message) {
  if (message->has_flag(conduit::kMessageIsResponse)) {
    if (storage::ipcdef::ValidateDirectoryReply(message)) {
      storage::ipcdef::ReadDirectoryReply(*message);
    }
  } else if (storage::ipcdef::ValidateDirectoryRequest(message)) {
    const std::optional<DirectoryRequest> request =
        storage::ipcdef::ReadDirectoryRequest(message);
    if (request) {
      CHECK(!request->path.IsAbsolute() && !request->path.ReferencesParent());
      CHECK(!request->new_path.IsAbsolute() &&
            !request->new_path.ReferencesParent());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One stand-in handle, never used.
  return conduit::test::MessageMutationDriverMain(
      argc, argv, "directory_messages", &Corpus, 1, &Target,
      {std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
       std::string(".\0.\0", 4), std::string("\\\0\\\0", 4),
       std::string("C\0:\0\\\0", 6)});
}
