/*
 * Exercises the resource owners and `LinkTransport` lifetimes against `TestDriver`, checking
 * through `TestDriver::IsOpen` which handles got closed. The transport tests drive `OnActivity`
 * both through the driver and by direct calls, with the same value that `Activate` registers.
 */
#include "portalnet/driver_handles.h"

#include <cstring>

#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

// Move-assignment closes `a`, moving leaves the source empty, and `Release` hands `b` out so the
// owners close nothing at scope end.
TEST(OwnedDriverHandleTest, ClosesWhatItHoldsUnlessReleased) {
  const TransportDriver* driver = &TestDriver::Table();
  const DriverHandle a = TestDriver::CreateToken();
  const DriverHandle b = TestDriver::CreateToken();
  {
    OwnedDriverHandle owner(driver, a);
    owner = OwnedDriverHandle(driver, b);  // closes a
    EXPECT_FALSE(TestDriver::IsOpen(a));
    OwnedDriverHandle moved(std::move(owner));
    EXPECT_FALSE(owner.is_valid());
    EXPECT_EQ(moved.Release(), b);
  }
  EXPECT_TRUE(TestDriver::IsOpen(b));
  // No owner holds `b` after `Release`, so the test closes it itself.
  driver->Close(b, 0, nullptr);
}

// `Create` records the requested size and `Clone` queries it from the driver; both must give 4096.
// Bytes written through one mapping must be read back through the other.
TEST(SharedMemoryObjectTest, ClonesMapTheSameBytes) {
  SharedMemoryObject memory =
      SharedMemoryObject::Create(TestDriver::Table(), 4096);
  ASSERT_TRUE(memory.is_valid());
  EXPECT_EQ(memory.size(), 4096u);
  SharedMemoryObject clone = memory.Clone();
  ASSERT_TRUE(clone.is_valid());
  EXPECT_EQ(clone.size(), 4096u);
  SharedMemoryMapping first = memory.Map();
  SharedMemoryMapping second = clone.Map();
  ASSERT_TRUE(first.is_valid() && second.is_valid());
  std::memcpy(first.bytes() + 100, "shared", 6);
  EXPECT_EQ(std::memcmp(second.bytes() + 100, "shared", 6), 0);

  // A handle that is not a region gives an empty object and is closed.
  const DriverHandle token = TestDriver::CreateToken();
  // The token is no region, so the size lookup fails and the moved-in owner closes it on
  // destruction.
  SharedMemoryObject bogus(OwnedDriverHandle(&TestDriver::Table(), token));
  EXPECT_FALSE(bogus.is_valid());
  EXPECT_FALSE(TestDriver::IsOpen(token));
  EXPECT_FALSE(bogus.Map().is_valid());

  // With allocations failing, `Create` returns an empty object rather than a half-built one.
  TestDriver::SetFailAllocations(true);
  EXPECT_FALSE(
      SharedMemoryObject::Create(TestDriver::Table(), 4096).is_valid());
  TestDriver::SetFailAllocations(false);
}

// Counts delivered errors and `DisconnectRoute` messages. Its destructor sets a flag, so the test
// can see when the transport let go of it.
class Listener : public NodeMessageHandler {
 public:
  explicit Listener(bool* destroyed) : destroyed_(destroyed) {}
  ~Listener() override { *destroyed_ = true; }
  void HandleTransportError() override { ++errors; }
  bool OnDisconnectRoute(msg::DisconnectRoute&) override {
    ++messages;
    return true;
  }
  int errors = 0;
  int messages = 0;

 private:
  bool* destroyed_;
};

// Rebuilds the value that `Activate` hands to the driver, so the test can call `OnActivity` as the
// driver would.
ApiHandle ListenerValue(LinkTransport* transport) {
  return reinterpret_cast<ApiHandle>(static_cast<ApiObject*>(transport));
}

TEST(LinkTransportTest, ActivationHoldsTheTransportUntilDeactivated) {
  auto [sender, receiver] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  bool listener_gone = false;
  Listener* listener = new Listener(&listener_gone);
  receiver->set_listener(base::RefPtr<NodeMessageHandler>(listener));
  ASSERT_EQ(receiver->Activate(), kResultOk);
  const DriverHandle handle = receiver->driver_handle();
  const ApiHandle value = ListenerValue(receiver.get());
  // Only the reference taken by `Activate` keeps the receiver alive from here on.
  receiver.reset();  // the activation still holds it

  msg::DisconnectRoute route;
  ASSERT_EQ(sender->Transmit(route), kResultOk);
  // Delivery is expected to have happened by the time `Transmit` returns.
  EXPECT_EQ(listener->messages, 1);
  // The error flag goes to `HandleTransportError`, not to a message handler.
  EXPECT_EQ(LinkTransport::OnActivity(value, nullptr, 0, nullptr, 0,
                                      kTransportActivityError, nullptr),
            kResultOk);
  EXPECT_EQ(listener->errors, 1);
  EXPECT_TRUE(TestDriver::IsOpen(handle));

  // The deactivated notice lets go of the listener and then of the
  // transport, which closes its driver handle.
  ASSERT_EQ(TestDriver::Table().DeactivateTransport(handle, 0, nullptr),
            kResultOk);
  EXPECT_TRUE(listener_gone);
  EXPECT_FALSE(TestDriver::IsOpen(handle));
}

TEST(LinkTransportTest, FailedActivationHoldsNothing) {
  auto [sender, receiver] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  const DriverHandle handle = receiver->driver_handle();
  // Closes the sender's handle so the pair's other side is not left in use. The orphan is built on
  // a token, not on a transport.
  TestDriver::Table().Close(sender->driver_handle(), 0, nullptr);
  base::RefPtr<LinkTransport> orphan = base::MakeRefCounted<LinkTransport>(
      OwnedDriverHandle(&TestDriver::Table(), TestDriver::CreateToken()));
  // The failed `Activate` must drop its extra reference; otherwise the reset below would not
  // destroy the orphan and the token would stay open.
  EXPECT_NE(orphan->Activate(), kResultOk);  // not a transport
  const DriverHandle token = orphan->driver_handle();
  orphan.reset();
  EXPECT_FALSE(TestDriver::IsOpen(token));
  receiver.reset();
  EXPECT_FALSE(TestDriver::IsOpen(handle));
  // A transport with an empty handle refuses `Deactivate` without calling the driver.
  EXPECT_EQ(
      base::MakeRefCounted<LinkTransport>(OwnedDriverHandle())->Deactivate(),
      kResultFailedPrecondition);
}

TEST(LinkTransportTest, ActivityForSomethingElseIsRefused) {
  base::RefPtr<Box> box =
      base::MakeRefCounted<Box>(ApplicationObject{1, nullptr, nullptr});
  // A handle to a `Box` is not a `LinkTransport`, so `As` finds nothing and the call is refused.
  EXPECT_EQ(LinkTransport::OnActivity(
                reinterpret_cast<ApiHandle>(static_cast<ApiObject*>(box.get())),
                nullptr, 0, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
}

}  // namespace
}  // namespace portalnet
