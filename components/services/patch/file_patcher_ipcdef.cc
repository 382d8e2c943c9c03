/*
 * Carries `FilePatcherImpl`'s two calls over a conduit pipe. On the client side,
 * `FilePatcherProxy` packs three files into a request that expects a response and hands a
 * `StatusReader` the caller's callback. `FilePatcherRemote` builds that proxy lazily, once its
 * endpoint client is configured. On the service side, `FilePatcherStub` takes the files back out
 * of a request, binds a reply callback to the responder and calls the implementation. When that
 * callback runs, it sends the status back.
 */
#include "components/services/patch/file_patcher_ipcdef.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/lib/common_types.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/bindings/message.h"

namespace patch::ipcdef {
namespace {

namespace ci = conduit::internal;
namespace wire = conduit::internal::wire;

// Reads the status of a validated reply into the caller's callback.
class StatusReader : public conduit::MessageReceiver {
 public:
  explicit StatusReader(FilePatcherImpl::PatchCallback callback)
      : callback_(std::move(callback)) {}
  // The callback is moved out and run, so it answers one reply only.
  bool Accept(conduit::Message* message) override {
    // Both replies keep the status in the same place.
    std::move(callback_).Run(
        gen::ReadPuffPatchReply(message->GetPayload()).status);
    return true;
  }

 private:
  FilePatcherImpl::PatchCallback callback_;
};

// `name` selects the method. The same message layout and response handling serve both methods.
void Send(conduit::InterfaceEndpointClient* client, uint32_t name,
          base::File input_file, base::File patch_file, base::File output_file,
          FilePatcherImpl::PatchCallback reply) {
  conduit::Message message(name, conduit::kMessageExpectsResponse, 80);
  // An invalid file leaves its field null.
  auto attach = [&message](base::File file, bool read_only) {
    const bool async = file.async();
    return wire::FileRef{ci::AttachFile(std::move(file), read_only, &message),
                         async};
  };
  gen::PatchParams params;
  params.input_file = attach(std::move(input_file), /*read_only=*/true);
  params.patch_file = attach(std::move(patch_file), /*read_only=*/true);
  params.output_file = attach(std::move(output_file), /*read_only=*/false);
  wire::AppendPayload(gen::EncodePatchParams(params), &message);
  // The `StatusReader` is owned by the send and gets the reply once it arrives.
  conduit::SendMessageWithResponderTraced(
      client, &message, std::make_unique<StatusReader>(std::move(reply)));
}

// The returned callback owns the responder state, so a status can be sent only once, by whichever
// code runs it.
FilePatcherImpl::PatchCallback MakeReply(uint32_t name,
                                         conduit::ResponderState state) {
  return base::BindOnce(
      [](uint32_t name, conduit::ResponderState state, int32_t status) {
        // A zucc status above `kMaxZuccStatus` stops the service process instead of being sent.
        // Puffdiff statuses are not checked.
        CHECK(name != kZuccApply ||
              static_cast<uint32_t>(status) <= kMaxZuccStatus);
        conduit::Message reply = conduit::MakeReplyMessage(name, state, 16);
        // The 16 encoded bytes must match the 16-byte payload requested for the reply message
        // above.
        std::memcpy(reply.GetMutablePayload(),
                    gen::EncodePuffPatchReply({status}).data(), 16);
        conduit::SendMessageTraced(state.responder.get(), &reply);
      },
      name, std::move(state));
}

}  // namespace

void FilePatcherProxy::PuffPatch(base::File input_file, base::File patch_file,
                                 base::File output_file,
                                 FilePatcherImpl::PatchCallback reply) {
  Send(client_, kPuffPatch, std::move(input_file), std::move(patch_file),
       std::move(output_file), std::move(reply));
}

void FilePatcherProxy::ZuccApply(base::File input_file, base::File patch_file,
                                 base::File output_file,
                                 FilePatcherImpl::PatchCallback reply) {
  Send(client_, kZuccApply, std::move(input_file), std::move(patch_file),
       std::move(output_file), std::move(reply));
}

// Both methods expect a response, so a message without a responder is refused.
bool FilePatcherStub::Accept(conduit::Message*) { return false; }

bool FilePatcherStub::AcceptWithResponder(
    conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t name = message->name();
  // Other method names are refused here, and the stub reads no further.
  if (name != kPuffPatch && name != kZuccApply) return false;
  // No checks happen here. The request validator is the one passed in `FilePatcherReceiver::Bind`.
  const gen::PatchParams params = gen::ReadPatchParams(message->GetPayload());
  base::File files[3];
  const wire::FileRef* refs[] = {&params.input_file, &params.patch_file,
                                 &params.output_file};
  for (int i = 0; i < 3; ++i) {
    // A field left null by an invalid file comes back as an invalid `File`, which is passed to the
    // implementation as it is.
    files[i] = ci::TakeFile(refs[i]->index, refs[i]->async, message);
  }
  conduit::ResponderState state =
      conduit::MakeResponderState(*message, std::move(responder));
  FilePatcherImpl::PatchCallback reply = MakeReply(name, std::move(state));
  // Each method's reply runs on its own when the implementation finishes.
  if (name == kPuffPatch) {
    impl_->PuffPatch(std::move(files[0]), std::move(files[1]),
                     std::move(files[2]), std::move(reply));
  } else {
    impl_->ZuccApply(std::move(files[0]), std::move(files[1]),
                     std::move(files[2]), std::move(reply));
  }
  // True even for a failed apply, since the failure travels in the status.
  return true;
}

FilePatcherRemote::FilePatcherRemote(conduit::PendingInterfaceRemote pending) {
  Bind(std::move(pending));
}

void FilePatcherRemote::Bind(conduit::PendingInterfaceRemote pending) {
  // Dropping the old proxy first keeps it from pointing at the previous pipe's endpoint client.
  Reset();
  state_.Bind(std::move(pending), nullptr);
}

void FilePatcherRemote::Reset() {
  proxy_.reset();
  state_.Reset();
}

FilePatcherProxy* FilePatcherRemote::get() {
  // When configuring reports true, a new proxy is made over the fresh endpoint client. Otherwise
  // the existing proxy is returned, which may be null.
  if (state_.ConfigureEndpointClient(
          /*multiple_interfaces=*/false, /*associated_interfaces=*/false,
          /*has_sync_methods=*/false, MakeReplyValidator(),
          kFilePatcherInterfaceName, FilePatcherMethodInfo)) {
    proxy_ = std::make_unique<FilePatcherProxy>(state_.endpoint_client());
  }
  return proxy_.get();
}

void FilePatcherRemote::set_disconnect_handler(base::OnceClosure handler) {
  get();
  // `get()` above ensures the endpoint client is configured before the handler is set on it.
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

void FilePatcherReceiver::Bind(conduit::PendingInterfaceReceiver pending) {
  // Requests reach `stub_` only after `MakeRequestValidator` has checked them. No methods are
  // synchronous, and the interface is at version 0.
  state_.Bind(std::move(pending), nullptr, kFilePatcherInterfaceName,
              MakeRequestValidator(), /*multiple_interfaces=*/false,
              /*sync_method_ordinals=*/{}, &stub_, /*interface_version=*/0,
              FilePatcherMethodInfo);
}

void FilePatcherReceiver::set_disconnect_handler(base::OnceClosure handler) {
  // `Bind` must come first, or no endpoint client exists yet.
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

}  // namespace patch::ipcdef
