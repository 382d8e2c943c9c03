/*
 * Carries the two test interfaces over the wire. Every message, in either direction, holds one
 * 16-byte Params payload. NewMessage reserves that payload and StartParams stamps its header, in
 * that order. The proxies then fill in the value and send through the endpoint client. The stubs
 * read the same struct back and call the implementation. Replies come back as Params built by
 * MakeTotalReply and go to a TotalReader. The validation tables have one row per method number,
 * and the traits wrap them in TableValidator for remotes and receivers.
 */
#include "conduit/public/cpp/bindings/test/calculator.h"

#include <cstring>
#include <utility>

#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit::test {
namespace {

// An 8-byte header followed by two u32 slots. `value` holds an i32 bit pattern, a u32 reason or a
// handle index. `extra` holds the pipe version for SetObserver and stays zero otherwise.
struct Params {
  internal::StructHeader header;
  uint32_t value;
  uint32_t extra;
};
// Pins the wire size: an 8-byte header plus two u32 fields is 16 bytes.
static_assert(sizeof(Params) == 16);

bool ValidateParams(const void* data, internal::ValidationContext* context) {
  return internal::ValidateStructHeader(data, sizeof(Params), context);
}

// Used only for SetObserver: besides the size check, `value` must name a real handle and must not
// be the invalid index.
bool ValidateObserverParams(const void* data,
                            internal::ValidationContext* context) {
  if (!ValidateParams(data, context)) return false;
  const auto* params = static_cast<const Params*>(data);
  return internal::ValidateHandleNotInvalid(&params->value, 1, context) &&
         internal::ValidateHandle(&params->value, context);
}

// The row index is the method number. The first column checks requests and the second checks
// responses. The null entries for SetObserver and Hangup mean that no response to them is
// accepted.
constexpr internal::DenseValidationRow kCalculatorTable[] = {
    {ValidateParams, ValidateParams},
    {ValidateParams, ValidateParams},
    {ValidateObserverParams, nullptr},
    {ValidateParams, nullptr},
};
constexpr internal::DenseValidationRow kObserverTable[] = {
    {ValidateParams, nullptr},
};
// Only AddSync is listed. The receiver gets this list through CalculatorTraits::SyncMethods.
constexpr uint32_t kCalculatorSyncMethods[] = {Calculator::kAddSync};

template <const char* kInterface, const internal::DenseValidationRow* kTable,
          size_t kCount, bool kRequests>
class TableValidator : public MessageReceiver {
 public:
  // `kRequests` picks which column of the table applies. A false result refuses the message.
  bool Accept(Message* message) override {
    const std::span<const internal::DenseValidationRow> table(kTable, kCount);
    return kRequests
               ? internal::ValidateRequestDense(message, kInterface, table)
               : internal::ValidateResponseDense(message, kInterface, table);
  }
};

// A message of method `name` with zeroed parameters.
Message NewMessage(uint32_t name, uint32_t flags) {
  Message message(name, flags, sizeof(Params), 0, nullptr, 0);
  // Without this allocation the payload would have no room for the Params that StartParams writes
  // over it.
  message.payload_buffer()->Allocate(sizeof(Params));
  return message;
}

// Writes the header {16, 0}, meaning size 16 and version 0. It leaves `value` and `extra` as zero
// for the caller to fill.
Params* StartParams(Message* message) {
  auto* params = reinterpret_cast<Params*>(message->GetMutablePayload());
  params->header = {sizeof(Params), 0};
  return params;
}

// Does no size check of its own. The tables check each header against sizeof(Params).
const Params* ParamsOf(Message* message) {
  return reinterpret_cast<const Params*>(message->GetPayload());
}

// Reads one i32 reply into a callback.
class TotalReader : public MessageReceiver {
 public:
  explicit TotalReader(base::OnceCallback<void(int32_t)> callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    // Reinterprets the u32 as signed, so 0xFFFFFFFF reaches the callback as -1. The callback is
    // moved out, so a second reply would find it empty.
    std::move(callback_).Run(static_cast<int32_t>(ParamsOf(message)->value));
    return true;
  }

 private:
  base::OnceCallback<void(int32_t)> callback_;
};

// The reply callback handed to the implementation; destroyed unrun, it
// takes the responder with it, which disconnects the interface.
base::OnceCallback<void(int32_t)> MakeTotalReply(uint32_t name,
                                                 ResponderState state) {
  return base::BindOnce(
      [](uint32_t name, ResponderState state, int32_t total) {
        // The reply reuses the request's method name, and `state` comes from the request, which is
        // what ties the reply to that request.
        Message reply = MakeReplyMessage(name, state, sizeof(Params));
        StartParams(&reply)->value = static_cast<uint32_t>(total);
        SendMessageTraced(state.responder.get(), &reply);
      },
      name, std::move(state));
}

}  // namespace

void CalculatorProxy::Add(int32_t value,
                          base::OnceCallback<void(int32_t)> reply) {
  // Sets the response flag, so the TotalReader below becomes the responder that receives the
  // reply.
  Message message = NewMessage(Calculator::kAdd, kMessageExpectsResponse);
  StartParams(&message)->value = static_cast<uint32_t>(value);
  SendMessageWithResponderTraced(
      client_, &message, std::make_unique<TotalReader>(std::move(reply)));
}

bool CalculatorProxy::AddSync(int32_t value, int32_t* total, bool exclusive) {
  // Sync adds kMessageIsSync, and `exclusive` adds kMessageNoInterrupt.
  Message message = NewMessage(Calculator::kAddSync,
                               kMessageExpectsResponse | kMessageIsSync |
                                   (exclusive ? kMessageNoInterrupt : 0));
  StartParams(&message)->value = static_cast<uint32_t>(value);
  // The lambda writes into these locals through raw pointers. `replied` stays false when the
  // responder is destroyed without a reply.
  bool replied = false;
  SendMessageWithResponderTraced(
      client_, &message,
      std::make_unique<TotalReader>(base::BindOnce(
          [](bool* replied, int32_t* total, int32_t value) {
            *replied = true;
            *total = value;
          },
          &replied, total)));
  return replied;
}

void CalculatorProxy::SetObserver(PendingInterfaceRemote observer) {
  Message message = NewMessage(Calculator::kSetObserver, 0);
  Params* params = StartParams(&message);
  // Zero-initialised, so `handle` and `version` start at zero before serialisation fills them.
  PendingRemoteData data{};
  // Moves the pipe into the message's handle list. `data.handle` becomes its index and
  // `data.version` its version, and the two travel in `value` and `extra`.
  SerializePendingRemote(std::move(observer), &message, &data);
  params->value = data.handle;
  params->extra = data.version;
  SendMessageTraced(client_, &message);
}

void CalculatorProxy::Hangup(uint32_t reason) {
  Message message = NewMessage(Calculator::kHangup, 0);
  StartParams(&message)->value = reason;
  SendMessageTraced(client_, &message);
}

void ObserverProxy::OnTotal(int32_t total) {
  Message message = NewMessage(Observer::kOnTotal, 0);
  StartParams(&message)->value = static_cast<uint32_t>(total);
  SendMessageTraced(client_, &message);
}

// Handles only the methods without a reply. Add and AddSync arriving without a responder fall
// through and return false.
bool CalculatorStub::Accept(Message* message) {
  const Params* params = ParamsOf(message);
  switch (message->name()) {
    case Calculator::kSetObserver: {
      // `value` is the handle index in the message. The handle is taken out and rewrapped as a
      // pipe with the version sent in `extra`.
      ScopedHandle handle = TakeHandleFromMessage(params->value, message);
      impl_->SetObserver(PendingInterfaceRemote(
          ScopedMessagePipeHandle(MessagePipeHandle(handle.release().value())),
          params->extra));
      return true;
    }
    case Calculator::kHangup:
      impl_->Hangup(params->value);
      return true;
  }
  return false;
}

bool CalculatorStub::AcceptWithResponder(
    Message* message, std::unique_ptr<MessageReceiver> responder) {
  // Both reply methods carry their argument in `value`, so it is read once, before the switch.
  const int32_t value = static_cast<int32_t>(ParamsOf(message)->value);
  const uint32_t name = message->name();
  // Takes ownership of the responder. For an unknown name, `state` is destroyed when the method
  // returns false.
  ResponderState state = MakeResponderState(*message, std::move(responder));
  switch (name) {
    case Calculator::kAdd:
      impl_->Add(value, MakeTotalReply(name, std::move(state)));
      return true;
    case Calculator::kAddSync:
      impl_->AddSync(value, MakeTotalReply(name, std::move(state)));
      return true;
  }
  return false;
}

bool ObserverStub::Accept(Message* message) {
  if (message->name() != Observer::kOnTotal) return false;
  impl_->OnTotal(static_cast<int32_t>(ParamsOf(message)->value));
  return true;
}

// Each call makes a fresh validator. Requests and responses share one table, and the template flag
// picks the column.
std::unique_ptr<MessageReceiver> CalculatorTraits::RequestValidator() {
  return std::make_unique<TableValidator<Calculator::kName, kCalculatorTable,
                                         std::size(kCalculatorTable), true>>();
}
std::unique_ptr<MessageReceiver> CalculatorTraits::ResponseValidator() {
  return std::make_unique<TableValidator<Calculator::kName, kCalculatorTable,
                                         std::size(kCalculatorTable), false>>();
}
std::span<const uint32_t> CalculatorTraits::SyncMethods() {
  return kCalculatorSyncMethods;
}
std::unique_ptr<MessageReceiver> ObserverTraits::RequestValidator() {
  return std::make_unique<TableValidator<Observer::kName, kObserverTable,
                                         std::size(kObserverTable), true>>();
}
std::unique_ptr<MessageReceiver> ObserverTraits::ResponseValidator() {
  return std::make_unique<TableValidator<Observer::kName, kObserverTable,
                                         std::size(kObserverTable), false>>();
}

PendingPair MakePendingPair(uint32_t version) {
  ScopedMessagePipeHandle a, b;
  // Aborts the process if the pipe cannot be made. End `a` becomes the remote with the given
  // version, and `b` becomes the receiver.
  CHECK(CreateMessagePipe(&a, &b) == kSystemResultOk);
  return {PendingInterfaceRemote(std::move(a), version),
          PendingInterfaceReceiver(std::move(b))};
}

}  // namespace conduit::test
