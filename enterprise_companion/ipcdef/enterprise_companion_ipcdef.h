#ifndef ENTERPRISE_COMPANION_IPCDEF_ENTERPRISE_COMPANION_IPCDEF_H_
#define ENTERPRISE_COMPANION_IPCDEF_ENTERPRISE_COMPANION_IPCDEF_H_

// "enterprise_companion.ipcdef.EnterpriseCompanion" over a message pipe:
// the client proxy, the server stub, the validators each side installs,
// and a remote and a receiver that set the interface up on a pipe.
//
// Messages are named by ordinal. Requests: 0 (no parameters, an 8-byte
// struct of version 0) and 1, FetchPolicies (an int32 reason at offset 8
// of a 16-byte struct of version 1; version 0 with 8 bytes is accepted).
// Both answer a 16-byte struct whose non-null pointer at offset 8 leads to
// the status: a 24-byte struct with the int32 space at 8, the int32 code
// at 12 and a non-null pointer at 16 to the description, an array of bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

namespace enterprise_companion::ipcdef {

inline constexpr char kEnterpriseCompanionInterfaceName[] =
    "enterprise_companion.ipcdef.EnterpriseCompanion";
inline constexpr uint32_t kShutdownOrdinal = 0;
inline constexpr uint32_t kFetchPoliciesOrdinal = 1;

struct EnterpriseCompanionStatus {
  int32_t space = 0;
  int32_t code = 0;
  std::string description;
};

// A reply that fails validation never reaches the callback; a pipe that
// closes first drops it unrun.
using StatusCallback =
    base::OnceCallback<void(std::optional<EnterpriseCompanionStatus>)>;

// What the companion serves.
class EnterpriseCompanion {
 public:
  using ReplyCallback = base::OnceCallback<void(EnterpriseCompanionStatus)>;
  virtual ~EnterpriseCompanion() = default;
  virtual void Shutdown(ReplyCallback reply) = 0;
  // `reason` is the wire value: 0, 1 or 2.
  virtual void FetchPolicies(int32_t reason, ReplyCallback reply) = 0;
};

class EnterpriseCompanionProxy {
 public:
  explicit EnterpriseCompanionProxy(conduit::InterfaceEndpointClient* client)
      : client_(client) {}
  void FetchPolicies(int32_t reason, StatusCallback reply);

 private:
  conduit::InterfaceEndpointClient* const client_;
};

// Dispatches validated requests into `impl`; both methods answer, so a
// request without a responder is refused.
class EnterpriseCompanionStub : public conduit::MessageReceiverWithResponder {
 public:
  explicit EnterpriseCompanionStub(EnterpriseCompanion* impl) : impl_(impl) {}
  bool Accept(conduit::Message* message) override;
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override;

 private:
  EnterpriseCompanion* const impl_;
};

bool ValidateEnterpriseCompanionRequest(conduit::Message* message);
bool ValidateEnterpriseCompanionReply(conduit::Message* message);

// The reply message of `ordinal` for `request_id` carrying `status`, as a
// stub sends it (tests build replies of their own with it).
conduit::Message MakeStatusReply(uint32_t ordinal, uint64_t request_id,
                                 const EnterpriseCompanionStatus& status);

// The calling end, set up on first use.
class EnterpriseCompanionRemote {
 public:
  EnterpriseCompanionRemote() = default;
  void Bind(conduit::PendingInterfaceRemote pending);
  void Reset();
  bool is_bound() const { return state_.is_bound(); }
  EnterpriseCompanionProxy* get();
  EnterpriseCompanionProxy* operator->() { return get(); }

 private:
  conduit::InterfaceRemote state_;
  std::unique_ptr<EnterpriseCompanionProxy> proxy_;
};

// The serving end over `impl`, which must outlive the binding.
class EnterpriseCompanionReceiver {
 public:
  explicit EnterpriseCompanionReceiver(EnterpriseCompanion* impl)
      : stub_(impl) {}
  void Bind(conduit::PendingInterfaceReceiver pending);
  void Reset() { state_.Reset(); }
  bool is_bound() const { return state_.is_bound(); }
  // Runs when the client closes the pipe or sends a malformed request.
  void set_disconnect_handler(base::OnceClosure handler);

 private:
  EnterpriseCompanionStub stub_;
  conduit::InterfaceReceiver state_;
};

}  // namespace enterprise_companion::ipcdef

#endif  // ENTERPRISE_COMPANION_IPCDEF_ENTERPRISE_COMPANION_IPCDEF_H_
