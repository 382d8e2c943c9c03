#ifndef COMPONENTS_SERVICES_UNZIP_UNZIPPER_IPCDEF_H_
#define COMPONENTS_SERVICES_UNZIP_UNZIPPER_IPCDEF_H_

// "unzip.ipcdef.Unzipper" over a message pipe: the client proxy, the
// worker's server stub, the validators each side installs, and a remote
// and a receiver that set the interface up on a pipe. The payload layouts
// and the validation tables are those of unzipper_messages.h.
//
// Files travel as handles: the archive and the xz input read-only (a
// handle that grants any write right stops the sender before anything is
// sent), the xz output writable.

#include <cstdint>
#include <memory>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "components/services/unzip/unzipper.ipcdef.h"
#include "components/services/unzip/unzipper_impl.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

namespace unzip::ipcdef {

// Sends requests through `client` (owned by the remote). Replies run
// their callback on the client's sequence; a pipe that closes first drops
// the callback unrun. Files and pending remotes passed in are consumed.
class UnzipperProxy {
 public:
  explicit UnzipperProxy(conduit::InterfaceEndpointClient* client)
      : client_(client) {}

  // `filter` and `listener` may be empty.
  void Unzip(base::File zip_file, conduit::PendingInterfaceRemote output_dir,
             const UnzipOptions& options,
             conduit::PendingInterfaceRemote filter,
             conduit::PendingInterfaceRemote listener,
             base::OnceCallback<void(bool)> reply);
  void DetectEncoding(base::File zip_file,
                      base::OnceCallback<void(int32_t)> reply);
  void GetExtractedInfo(base::File zip_file,
                        base::OnceCallback<void(const ExtractedInfo&)> reply);
  void DecodeXz(base::File in_file, base::File out_file,
                base::OnceCallback<void(bool)> reply);

 private:
  conduit::InterfaceEndpointClient* const client_;
};

// Dispatches validated requests into `impl`. Every operation answers, so
// a request without a responder is refused. For `Unzip` it hands the
// service the client's storage directory, entry filter and progress
// listener as reached over their pipes, each bound on first use on the
// sequence that extracts; their calls wait for the client's answers (the
// listener's are one-way), and an answer that never comes counts as an
// error, a refused entry or nothing.
class UnzipperStub : public conduit::MessageReceiverWithResponder {
 public:
  explicit UnzipperStub(UnzipperImpl* impl) : impl_(impl) {}
  bool Accept(conduit::Message* message) override;
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override;

 private:
  UnzipperImpl* const impl_;
};

// The calling end. Set up on first use; Reset closes the pipe, which ends
// the worker.
class UnzipperRemote {
 public:
  UnzipperRemote() = default;
  explicit UnzipperRemote(conduit::PendingInterfaceRemote pending);
  void Bind(conduit::PendingInterfaceRemote pending);
  void Reset();
  bool is_bound() const { return state_.is_bound(); }
  UnzipperProxy* get();
  UnzipperProxy* operator->() { return get(); }
  // Runs when the pipe closes, including before a reply came.
  void set_disconnect_handler(base::OnceClosure handler);

 private:
  conduit::InterfaceRemote state_;
  std::unique_ptr<UnzipperProxy> proxy_;
};

// The serving end over `impl`, which must outlive the binding.
class UnzipperReceiver {
 public:
  explicit UnzipperReceiver(UnzipperImpl* impl) : stub_(impl) {}
  void Bind(conduit::PendingInterfaceReceiver pending);
  void Reset() { state_.Reset(); }
  bool is_bound() const { return state_.is_bound(); }
  // Runs when the client closes the pipe or sends a malformed request.
  void set_disconnect_handler(base::OnceClosure handler);

 private:
  UnzipperStub stub_;
  conduit::InterfaceReceiver state_;
};

}  // namespace unzip::ipcdef

#endif  // COMPONENTS_SERVICES_UNZIP_UNZIPPER_IPCDEF_H_
