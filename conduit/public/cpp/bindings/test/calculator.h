#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_CALCULATOR_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_CALCULATOR_H_

// Two small interfaces written the way generated bindings are: validation
// tables, a proxy over the endpoint client, a stub that dispatches into an
// implementation and replies through responders, and typed remotes and
// receivers over the generic ones.
//
// "conduit.test.Calculator" (version 1):
//   0 Add(i32 value) => (i32 total)
//   1 AddSync(i32 value) => (i32 total), synchronous
//   2 SetObserver(pending_remote<Observer> observer)
//   3 Hangup(u32 reason): the server resets its receiver with `reason`
// "conduit.test.Observer" (version 0):
//   0 OnTotal(i32 total)
// Every parameter struct is 16 bytes: {header {16, 0}, i32 or u32 value,
// 4 bytes padding}; SetObserver carries {u32 handle index, u32 version}.

#include <cstdint>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

namespace conduit::test {

class Calculator {
 public:
  static constexpr char kName[] = "conduit.test.Calculator";
  static constexpr uint32_t kVersion = 1;
  enum Method : uint32_t {
    kAdd = 0,
    kAddSync = 1,
    kSetObserver = 2,
    kHangup = 3
  };

  virtual ~Calculator() = default;
  virtual void Add(int32_t value, base::OnceCallback<void(int32_t)> reply) = 0;
  virtual void AddSync(int32_t value,
                       base::OnceCallback<void(int32_t)> reply) = 0;
  virtual void SetObserver(PendingInterfaceRemote observer) = 0;
  virtual void Hangup(uint32_t reason) = 0;
};

class Observer {
 public:
  static constexpr char kName[] = "conduit.test.Observer";
  static constexpr uint32_t kVersion = 0;
  enum Method : uint32_t { kOnTotal = 0 };

  virtual ~Observer() = default;
  virtual void OnTotal(int32_t total) = 0;
};

class CalculatorProxy {
 public:
  explicit CalculatorProxy(InterfaceEndpointClient* client) : client_(client) {}
  void Add(int32_t value, base::OnceCallback<void(int32_t)> reply);
  // False when the interface disconnected before the reply. `exclusive`
  // waits for the reply alone (no other message of the pipe meanwhile).
  bool AddSync(int32_t value, int32_t* total, bool exclusive = false);
  void SetObserver(PendingInterfaceRemote observer);
  void Hangup(uint32_t reason);

 private:
  InterfaceEndpointClient* const client_;
};

class ObserverProxy {
 public:
  explicit ObserverProxy(InterfaceEndpointClient* client) : client_(client) {}
  void OnTotal(int32_t total);

 private:
  InterfaceEndpointClient* const client_;
};

class CalculatorStub : public MessageReceiverWithResponder {
 public:
  explicit CalculatorStub(Calculator* impl) : impl_(impl) {}
  bool Accept(Message* message) override;
  bool AcceptWithResponder(Message* message,
                           std::unique_ptr<MessageReceiver> responder) override;

 private:
  Calculator* const impl_;
};

class ObserverStub : public MessageReceiverWithResponder {
 public:
  explicit ObserverStub(Observer* impl) : impl_(impl) {}
  bool Accept(Message* message) override;
  bool AcceptWithResponder(Message*,
                           std::unique_ptr<MessageReceiver>) override {
    return false;
  }

 private:
  Observer* const impl_;
};

// The per-interface pieces the typed classes need.
struct CalculatorTraits {
  using Interface = Calculator;
  using Proxy = CalculatorProxy;
  using Stub = CalculatorStub;
  static constexpr bool kHasSyncMethods = true;
  static std::unique_ptr<MessageReceiver> RequestValidator();
  static std::unique_ptr<MessageReceiver> ResponseValidator();
  static std::span<const uint32_t> SyncMethods();
};
struct ObserverTraits {
  using Interface = Observer;
  using Proxy = ObserverProxy;
  using Stub = ObserverStub;
  static constexpr bool kHasSyncMethods = false;
  static std::unique_ptr<MessageReceiver> RequestValidator();
  static std::unique_ptr<MessageReceiver> ResponseValidator();
  static std::span<const uint32_t> SyncMethods() { return {}; }
};

template <typename Traits>
class Remote {
 public:
  Remote() = default;
  explicit Remote(PendingInterfaceRemote pending) { Bind(std::move(pending)); }

  void Bind(PendingInterfaceRemote pending) {
    Reset();
    state_.Bind(std::move(pending), nullptr);
  }
  void Reset() {
    proxy_.reset();
    state_.Reset();
  }
  bool is_bound() const { return state_.is_bound(); }
  typename Traits::Proxy* operator->() { return get(); }
  typename Traits::Proxy* get() {
    if (state_.ConfigureEndpointClient(false, false, Traits::kHasSyncMethods,
                                       Traits::ResponseValidator(),
                                       Traits::Interface::kName)) {
      proxy_ =
          std::make_unique<typename Traits::Proxy>(state_.endpoint_client());
    }
    return proxy_.get();
  }
  void set_disconnect_with_reason_handler(
      base::OnceCallback<void(uint32_t, const std::string&)> handler) {
    get();
    state_.endpoint_client()->set_disconnect_with_reason_handler(
        std::move(handler));
  }
  void FlushForTesting() {
    get();
    state_.endpoint_client()->control_message_proxy()->FlushForTesting();
  }
  InterfaceEndpointClient* endpoint_client() {
    get();
    return state_.endpoint_client();
  }

 private:
  InterfaceRemote state_;
  std::unique_ptr<typename Traits::Proxy> proxy_;
};

template <typename Traits>
class Receiver {
 public:
  explicit Receiver(typename Traits::Interface* impl) : stub_(impl) {}

  void Bind(PendingInterfaceReceiver pending) {
    state_.Bind(std::move(pending), nullptr, Traits::Interface::kName,
                Traits::RequestValidator(), false, Traits::SyncMethods(),
                &stub_, Traits::Interface::kVersion);
  }
  void Reset() { state_.Reset(); }
  void ResetWithReason(uint32_t reason, const std::string& text) {
    state_.ResetWithReason(reason, text);
  }
  bool is_bound() const { return state_.is_bound(); }
  void set_disconnect_handler(base::OnceClosure handler) {
    state_.endpoint_client()->set_disconnect_handler(std::move(handler));
  }
  InterfaceReceiver& state() { return state_; }

 private:
  typename Traits::Stub stub_;
  InterfaceReceiver state_;
};

// A new pipe as a pending remote and its receiver.
struct PendingPair {
  PendingInterfaceRemote remote;
  PendingInterfaceReceiver receiver;
};
PendingPair MakePendingPair(uint32_t version);

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_CALCULATOR_H_
