/*
 * Tests ScopedInterfaceEndpointHandle against a fake controller that records nothing but the
 * CloseEndpoint calls it receives. Each test binds handles to the fixture's shared ClosingRouter.
 * After scopes end, resets and moves, it compares the router's closed list with the closes it
 * expects. Association-event handlers are bound to the fixture's events_. They are checked only
 * after RunUntilIdle has drained the single-thread executor, so handlers that were posted rather
 * than called have had their chance to run.
 */
#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// Records the endpoints it is told were closed, with their reasons.
class ClosingRouter : public EndpointGroupController {
 public:
  // One CloseEndpoint call; the defaulted equality lets a test compare the whole closed list,
  // reasons included, in a single EXPECT_EQ.
  struct Closed {
    InterfaceId id;
    std::optional<DisconnectReason> reason;
    bool operator==(const Closed&) const = default;
  };

  // These overrides do nothing: they return an invalid id, empty handles or null, so closing is
  // the only thing that leaves a trace.
  InterfaceId AssociateOutgoingHandle(ScopedInterfaceEndpointHandle) override {
    return kInvalidInterfaceId;
  }
  ScopedInterfaceEndpointHandle MakeLocalEndpointHandle(InterfaceId) override {
    return {};
  }
  void CloseEndpoint(InterfaceId id,
                     const std::optional<DisconnectReason>& reason) override {
    // Appends in call order without merging, so closing the same id twice would show up as two
    // entries.
    closed.push_back({id, reason});
  }
  void NotifyLocalEndpointOfPeerClosure(InterfaceId) override {}
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle&, RouterClient*,
      base::RefPtr<base::SequencedTaskRunner>) override {
    return nullptr;
  }
  void DetachClient(const ScopedInterfaceEndpointHandle&) override {}
  void RaiseError() override {}
  bool WantsSerializedMessages() override { return false; }

  std::vector<Closed> closed;
};

class ScopedInterfaceEndpointHandleTest : public testing::Test {
 protected:
  ScopedInterfaceEndpointHandle Handle(InterfaceId id) {
    // Every handle made here shares router_, so its closed list gathers the closes of all of them.
    return ScopedInterfaceEndpointHandle(id, router_);
  }
  void RunUntilIdle() {
    // Calling QuitWhenIdle before Run makes the loop return once no task is ready, so every
    // handler posted so far has run by then.
    base::RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run();
  }
  // A handler that appends its event and `tag` to `events_`.
  AssociationEventCallback Recorder(int tag) {
    // The handler writes through a pointer to the fixture's events_, so a run posted after
    // Recorder returns still lands in the fixture.
    return base::BindOnce(
        [](std::vector<std::pair<int, AssociationEvent>>* events, int tag,
           AssociationEvent event) {
          events->push_back({tag, event});
        },
        &events_, tag);
  }

  // Declared first, so it is built before router_ and destroyed after everything else the fixture
  // holds.
  base::SingleThreadExecutor executor_;
  // The fixture's own reference keeps the recorder alive after every handle has dropped its
  // reference.
  base::RefPtr<ClosingRouter> router_{new ClosingRouter()};
  std::vector<std::pair<int, AssociationEvent>> events_;
};

// A default handle closes nothing. A bound handle closes its id once: with no reason on plain
// destruction, and with the given reason after ResetWithReason.
TEST_F(ScopedInterfaceEndpointHandleTest, TheRouterHearsOfEachEndpointOnce) {
  using Closed = ClosingRouter::Closed;
  { ScopedInterfaceEndpointHandle empty; }
  EXPECT_TRUE(router_->closed.empty());

  {
    ScopedInterfaceEndpointHandle handle = Handle(3);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_FALSE(handle.IsPendingAssociation());
    EXPECT_EQ(handle.GetRouter().get(), router_.get());
  }
  EXPECT_EQ(router_->closed, (std::vector<Closed>{{3, std::nullopt}}));

  router_->closed.clear();
  {
    ScopedInterfaceEndpointHandle handle = Handle(3);
    // ResetWithReason closes at once and empties the handle, so leaving the scope adds no second
    // entry.
    handle.ResetWithReason(7, "gone away");
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(handle.GetId(), kInvalidInterfaceId);
    EXPECT_FALSE(handle.GetRouter());
  }
  EXPECT_EQ(router_->closed,
            (std::vector<Closed>{{3, DisconnectReason{7, "gone away"}}}));

  // A move carries the endpoint; the moved-from handle closes nothing, and
  // assigning over a valid handle closes the one it held.
  router_->closed.clear();
  {
    ScopedInterfaceEndpointHandle first = Handle(4);
    ScopedInterfaceEndpointHandle second = std::move(first);
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(second.GetId(), 4u);
    // Assigning over second closes id 4 right here, before the scope ends.
    second = Handle(5);
    EXPECT_EQ(router_->closed, (std::vector<Closed>{{4, std::nullopt}}));
    // first is already empty, and the second reset of second finds nothing to close, so the final
    // list holds 4 and 5 once each.
    first.reset();
    second.reset();
    second.reset();
  }
  EXPECT_EQ(router_->closed,
            (std::vector<Closed>{{4, std::nullopt}, {5, std::nullopt}}));
}

// A handler set on an already-associated handle is posted rather than called. Replacing it before
// the loop runs leaves only the last handler to fire, and it fires once.
TEST_F(ScopedInterfaceEndpointHandleTest,
       AnAssociatedHandleRunsOnlyItsLastHandlerOnce) {
  ScopedInterfaceEndpointHandle handle = Handle(3);
  handle.SetAssociationEventHandler(Recorder(1));
  // Later, not inside the call.
  EXPECT_TRUE(events_.empty());
  handle.SetAssociationEventHandler(Recorder(2));
  RunUntilIdle();
  EXPECT_EQ(events_, (std::vector<std::pair<int, AssociationEvent>>{
                         {2, AssociationEvent::kAssociated}}));

  // A null handler clears the one set before it.
  events_.clear();
  handle.SetAssociationEventHandler(Recorder(3));
  // The empty callback replaces Recorder(3), so draining the loop finds nothing to run.
  handle.SetAssociationEventHandler({});
  RunUntilIdle();
  EXPECT_TRUE(events_.empty());

  // Closing drops a handler that has not run.
  handle.SetAssociationEventHandler(Recorder(4));
  // Resetting before the loop drains drops the pending handler together with the endpoint.
  handle.reset();
  RunUntilIdle();
  EXPECT_TRUE(events_.empty());
}

// Neither an empty handle nor a closed one keeps a handler, so draining records nothing for tags 1
// and 2.
TEST_F(ScopedInterfaceEndpointHandleTest, EmptyAndClosedHandlesTakeNoHandler) {
  ScopedInterfaceEndpointHandle empty;
  empty.SetAssociationEventHandler(Recorder(1));
  ScopedInterfaceEndpointHandle closed = Handle(3);
  closed.ResetWithReason(1, "");
  closed.SetAssociationEventHandler(Recorder(2));
  RunUntilIdle();
  EXPECT_TRUE(events_.empty());
  // Without a pending peer there is nothing to associate.
  EXPECT_FALSE(empty.NotifyAssociation(9, router_));
}

}  // namespace
}  // namespace conduit
