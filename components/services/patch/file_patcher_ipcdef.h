#ifndef COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IPCDEF_H_
#define COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IPCDEF_H_

// "patch.ipcdef.FilePatcher" as it travels between the updater and its
// patch worker: the client proxy, the server stub, the validation each
// side runs before it reads a message, and a remote and a receiver that
// set the interface up on a pipe.
//
// Both operations take {input_file, patch_file, output_file} in a 32-byte
// record of three pointers to open-file records (handles 0, 1, 2) and
// answer a 16-byte record whose i32 at offset 8 is the applier's status.
// The two inputs travel read-only: a handle that grants any write right
// stops the sender before anything is sent.

#include <cstdint>
#include <memory>
#include <span>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "components/services/patch/file_patcher.ipcdef.h"
#include "components/services/patch/file_patcher_impl.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

namespace patch::ipcdef {

// The interface's names, validators and method information are made from
// file_patcher.ipcdef.

// The highest zucc status; a reply above it is refused.
inline constexpr uint32_t kMaxZuccStatus = 10;

// Sends requests through `client` (owned by the remote). Replies run
// their callback on the client's sequence; a pipe that closes first
// drops the callback unrun.
class FilePatcherProxy {
 public:
  explicit FilePatcherProxy(conduit::InterfaceEndpointClient* client)
      : client_(client) {}
  void PuffPatch(base::File input_file, base::File patch_file,
                 base::File output_file, FilePatcherImpl::PatchCallback reply);
  void ZuccApply(base::File input_file, base::File patch_file,
                 base::File output_file, FilePatcherImpl::PatchCallback reply);

 private:
  conduit::InterfaceEndpointClient* const client_;
};

// Dispatches validated requests into `impl`. Neither operation is
// one-way, so a request without a responder is refused.
class FilePatcherStub : public conduit::MessageReceiverWithResponder {
 public:
  explicit FilePatcherStub(FilePatcherImpl* impl) : impl_(impl) {}
  bool Accept(conduit::Message* message) override;
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override;

 private:
  FilePatcherImpl* const impl_;
};

inline std::unique_ptr<conduit::MessageReceiver> MakeRequestValidator() {
  return MakeFilePatcherRequestValidator();
}
inline std::unique_ptr<conduit::MessageReceiver> MakeReplyValidator() {
  return MakeFilePatcherReplyValidator();
}

// The calling end. Set up on first use; Reset closes the pipe, which ends
// the worker.
class FilePatcherRemote {
 public:
  FilePatcherRemote() = default;
  explicit FilePatcherRemote(conduit::PendingInterfaceRemote pending);
  void Bind(conduit::PendingInterfaceRemote pending);
  void Reset();
  bool is_bound() const { return state_.is_bound(); }
  FilePatcherProxy* get();
  FilePatcherProxy* operator->() { return get(); }
  // Runs when the pipe closes, including before a reply came.
  void set_disconnect_handler(base::OnceClosure handler);

 private:
  conduit::InterfaceRemote state_;
  std::unique_ptr<FilePatcherProxy> proxy_;
};

// The serving end over `impl`, which must outlive the binding.
class FilePatcherReceiver {
 public:
  explicit FilePatcherReceiver(FilePatcherImpl* impl) : stub_(impl) {}
  void Bind(conduit::PendingInterfaceReceiver pending);
  void Reset() { state_.Reset(); }
  bool is_bound() const { return state_.is_bound(); }
  // Runs when the client closes the pipe or sends a malformed request.
  void set_disconnect_handler(base::OnceClosure handler);

 private:
  FilePatcherStub stub_;
  conduit::InterfaceReceiver state_;
};

}  // namespace patch::ipcdef

#endif  // COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IPCDEF_H_
