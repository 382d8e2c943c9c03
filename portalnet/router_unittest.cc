/*
 * Exercises Router through its portal-level calls: pairs from Router::CreatePortalPair, puts and
 * gets, portals carried as handles inside parcels, ordered closure and disconnection, traps,
 * two-phase puts and gets, joined routes, RouterSide's decay bookkeeping, and a two-thread stream.
 * Small helpers turn the buffer-and-count Get into a string, so each test reads as a run of
 * expected strings, with failures rendered as "#" plus the numeric code. Trap events arrive
 * through a plain function pointer, so the fixture points a global at its own vector for its
 * lifetime and RecordEvent appends there. Each test closes the portals it made before it ends.
 */
#include "portalnet/router.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "portalnet/local_router_link.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/portal_traps.h"

namespace portalnet {
namespace {

ApiHandle HandleOf(const base::RefPtr<Router>& router) {
  return ApiObject::ToHandle(router);
}

// Sends the string's bytes as one parcel along with the given handles, which default to none.
ResultCode Put(Router& router, const std::string& bytes,
               std::vector<ApiHandle> handles = {}) {
  return router.Put(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size()),
      handles);
}

// The next parcel's bytes, or the result code as "#<code>".
std::string Get(Router& router, std::vector<ApiHandle>* handles = nullptr) {
  // Fixed room for 64 bytes and 4 handles fits the short parcels these tests send; a longer parcel
  // comes back as a result code, not as bytes.
  char buffer[64];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handle_buffer[4] = {};
  size_t num_handles = 4;
  const ResultCode result =
      router.Get(0, buffer, &num_bytes, handle_buffer, &num_handles, nullptr);
  if (result != kResultOk) {
    char code[16];
    // Turns the failure into "#" followed by the decimal code, so tests compare it like any other
    // string.
    std::snprintf(code, sizeof(code), "#%u", result);
    return code;
  }
  // Handles are copied out only on success and only when the caller asks; Get has already set
  // num_handles to the count the parcel carried.
  if (handles) handles->assign(handle_buffer, handle_buffer + num_handles);
  return std::string(buffer, num_bytes);
}

PortalStatus Status(Router& router) {
  // The leading size field tells GetPortalStatus how large a record the caller holds; the other
  // fields start at zero.
  PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
  router.GetPortalStatus(status);
  return status;
}

// Builds a parcel with sequence number n directly rather than through Put, so tests can feed a
// router parcels out of order or with gaps via ReceiveInboundParcel.
std::unique_ptr<Parcel> MakeParcel(uint64_t n, const std::string& bytes) {
  auto parcel = std::make_unique<Parcel>(n);
  parcel->AllocateData(bytes.size(), false, nullptr);
  std::memcpy(parcel->data_view().data(), bytes.data(), bytes.size());
  return parcel;
}

// Trap events as the handler saw them.
struct Seen {
  uint32_t flags;
  PortalStatus status;
};
// Points at the running fixture's seen_ from its constructor to its destructor; RecordEvent is
// only usable in that window.
std::vector<Seen>* g_seen = nullptr;
void RecordEvent(const TrapEvent* event) {
  // Copies the status record by value, so later checks see it as it was when the trap fired.
  g_seen->push_back({event->condition_flags, *event->status});
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() { g_seen = &seen_; }
  ~RouterTest() override { g_seen = nullptr; }

  // Adds a trap with RecordEvent as its handler; when the add is refused, satisfied and status, if
  // given, receive the conditions that already held and the current status.
  ResultCode Trap(Router& router, uint32_t conditions, uint64_t min_parcels = 0,
                  uint32_t* satisfied = nullptr,
                  PortalStatus* status = nullptr) {
    TrapConditions trap = {sizeof(TrapConditions), conditions, 0, min_parcels,
                           0};
    return router.AddTrap(trap, &RecordEvent, 7, satisfied, status);
  }

  std::vector<Seen> seen_;
};

// Parcels from a reach b in the order they were put. b's status counts 2 parcels and 11 bytes (5
// for "hello" plus 6 for "world!"), and b's own put to a stays out of b's queue.
TEST_F(RouterTest, PipePutsAndGetsInOrder) {
  auto [a, b] = Router::CreatePortalPair();
  // Nothing is queued yet, so the helper returns a result code rather than bytes.
  EXPECT_EQ(Get(*b), "#14");
  ASSERT_EQ(Put(*a, "hello"), kResultOk);
  ASSERT_EQ(Put(*a, "world!"), kResultOk);
  ASSERT_EQ(Put(*b, "back"), kResultOk);
  const PortalStatus status = Status(*b);
  EXPECT_EQ(status.num_local_parcels, 2u);
  EXPECT_EQ(status.num_local_bytes, 11u);
  EXPECT_EQ(status.flags, 0u);
  EXPECT_EQ(Get(*b), "hello");
  EXPECT_EQ(Get(*b), "world!");
  EXPECT_EQ(Get(*b), "#14");
  EXPECT_EQ(Get(*a), "back");
  a->ClosePortal();
  b->ClosePortal();
}

// A 4-byte buffer for a 10-byte parcel carrying one handle fails and reports the sizes needed, 10
// and 1. kGetPartial then returns the first 4 bytes and no handles, while the whole parcel is
// handed out as a parcel object.
TEST_F(RouterTest, GetBufferSizes) {
  auto [a, b] = Router::CreatePortalPair();
  auto [c, d] = Router::CreatePortalPair();
  ASSERT_EQ(Put(*a, "0123456789", {HandleOf(c)}), kResultOk);
  char buffer[4];
  size_t num_bytes = sizeof(buffer);
  size_t num_handles = 0;
  // With no room for handles the call fails rather than dropping the handle, and it still writes
  // back both counts.
  EXPECT_EQ(b->Get(0, buffer, &num_bytes, nullptr, &num_handles, nullptr),
            kResultResourceExhausted);
  EXPECT_EQ(num_bytes, 10u);
  EXPECT_EQ(num_handles, 1u);
  num_bytes = 1;
  // A nonzero size paired with a null buffer is rejected.
  EXPECT_EQ(b->Get(0, nullptr, &num_bytes, nullptr, nullptr, nullptr),
            kResultInvalidArgument);
  num_bytes = sizeof(buffer);
  num_handles = 0;
  ApiHandle parcel = 0;
  ASSERT_EQ(
      b->Get(kGetPartial, buffer, &num_bytes, nullptr, &num_handles, &parcel),
      kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "0123");
  EXPECT_EQ(num_handles, 0u);
  // The parcel object still reads whole, and holds the portal.
  auto* wrapper = ApiObject::As<ParcelWrapper>(parcel);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->parcel()->data_size(), 10u);
  ApiObject::ReleaseHandle(parcel);  // closes the portal it carried
  // d has nothing queued, so losing its peer makes it dead at once.
  EXPECT_EQ(Status(*d).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  a->ClosePortal();
  b->ClosePortal();
  d->ClosePortal();
}

// A portal cannot carry itself, its own peer, or the same handle twice. A portal carried once
// comes out at the other end and still receives from its old peer d.
TEST_F(RouterTest, PortalsTravelAndStayUsable) {
  auto [a, b] = Router::CreatePortalPair();
  auto [c, d] = Router::CreatePortalPair();
  EXPECT_EQ(Put(*a, "x", {HandleOf(a)}), kResultInvalidArgument);
  EXPECT_EQ(Put(*a, "x", {HandleOf(b)}), kResultInvalidArgument);
  const ApiHandle handle_c = HandleOf(c);
  EXPECT_EQ(Put(*a, "x", {handle_c, handle_c}), kResultInvalidArgument);
  ASSERT_EQ(Put(*a, "carry", {handle_c}), kResultOk);
  // From here the portal can be reached only through the handle taken out of b.
  c.reset();
  std::vector<ApiHandle> handles;
  EXPECT_EQ(Get(*b, &handles), "carry");
  ASSERT_EQ(handles.size(), 1u);
  Router* received = ApiObject::As<Router>(handles[0]);
  ASSERT_NE(received, nullptr);
  ASSERT_EQ(Put(*d, "through"), kResultOk);
  EXPECT_EQ(Get(*received), "through");
  received->ClosePortal();
  ApiObject::ReleaseHandle(handles[0]);
  EXPECT_EQ(Status(*d).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  a->ClosePortal();
  b->ClosePortal();
  d->ClosePortal();
}

// Closing a shows peer-closed at b at once, but b turns dead only after its last queued parcel is
// read; from then on Get returns a result code.
TEST_F(RouterTest, ClosureReachesThePeerAfterItsParcels) {
  auto [a, b] = Router::CreatePortalPair();
  auto [c, d] = Router::CreatePortalPair();
  ASSERT_EQ(Put(*a, "one"), kResultOk);
  ASSERT_EQ(Put(*a, "two"), kResultOk);
  a->ClosePortal();
  EXPECT_EQ(Status(*b).flags, kPortalStatusPeerClosed);
  const ApiHandle handle_c = HandleOf(c);
  EXPECT_EQ(Put(*b, "late", {handle_c}), kResultNotFound);
  // The refused handle stays the caller's, and its portal open.
  EXPECT_EQ(Status(*d).flags, 0u);
  ApiObject::ReleaseHandle(handle_c);
  EXPECT_EQ(Get(*b), "one");
  EXPECT_EQ(Status(*b).flags, kPortalStatusPeerClosed);
  EXPECT_EQ(Get(*b), "two");
  EXPECT_EQ(Status(*b).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Get(*b), "#5");
  b->ClosePortal();
  c->ClosePortal();
  d->ClosePortal();
}

// A closure naming 3 parcels arrives while only parcel 0 is in. A later closure with a smaller
// count returns false, while an equal or larger one returns true. Peer-closed is withheld until
// parcels 1 and 2 close the gap, and the count of 3 still governs, since parcel 3 is never
// returned.
TEST_F(RouterTest, ClosureWaitsForMissingParcels) {
  base::RefPtr<Router> router(new Router());
  router->ReceiveInboundParcel(MakeParcel(0, "a"));
  ASSERT_TRUE(router->ReceiveRouteClosure(LinkType::kCentral, 3));
  EXPECT_FALSE(router->ReceiveRouteClosure(LinkType::kCentral, 2));
  EXPECT_TRUE(router->ReceiveRouteClosure(LinkType::kCentral, 3));
  EXPECT_TRUE(router->ReceiveRouteClosure(LinkType::kCentral, 4));
  EXPECT_EQ(Status(*router).flags, 0u);
  // Even with the peer gone, a portal handed in is not closed by a put
  // that the route refuses.
  auto [c, d] = Router::CreatePortalPair();
  const ApiHandle handle_c = HandleOf(c);
  EXPECT_EQ(Put(*router, "x", {handle_c}), kResultNotFound);
  EXPECT_EQ(Status(*d).flags, 0u);
  ApiObject::ReleaseHandle(handle_c);
  router->ReceiveInboundParcel(MakeParcel(2, "c"));
  EXPECT_EQ(Status(*router).flags, 0u);
  router->ReceiveInboundParcel(MakeParcel(1, "b"));
  EXPECT_EQ(Status(*router).flags, kPortalStatusPeerClosed);
  // Sequence number 3 lies past the three-parcel closure, so Get never yields it.
  router->ReceiveInboundParcel(MakeParcel(3, "past the end"));
  EXPECT_EQ(Get(*router), "a");
  EXPECT_EQ(Get(*router), "b");
  EXPECT_EQ(Get(*router), "c");
  EXPECT_EQ(Status(*router).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Get(*router), "#5");
  c->ClosePortal();
  d->ClosePortal();
}

// A router closed before it has any link keeps its parcels and its closure. The peer receives them
// only when the closed router's own outward link is attached, not when the peer's link is.
TEST_F(RouterTest, ClosedPortalSendsClosureOnceLinked) {
  base::RefPtr<Router> early(new Router());
  ASSERT_EQ(Put(*early, "first"), kResultOk);
  ASSERT_EQ(Put(*early, "second"), kResultOk);
  early->ClosePortal();
  base::RefPtr<Router> late(new Router());
  auto [link_early, link_late] = LocalRouterLink::CreatePair(
      LinkType::kCentral, early, late, LocalRouterLink::InitialState::kStable);
  late->AttachOutwardLink(std::move(link_late));
  // Attaching only late's side delivers nothing yet.
  EXPECT_EQ(Status(*late).num_local_parcels, 0u);
  early->AttachOutwardLink(std::move(link_early));
  EXPECT_EQ(Status(*late).flags, kPortalStatusPeerClosed);
  EXPECT_EQ(Get(*late), "first");
  EXPECT_EQ(Get(*late), "second");
  EXPECT_EQ(Get(*late), "#5");
  late->ClosePortal();
}

// A disconnect while parcels 0, 1 and 3 are queued keeps the unbroken run 0 and 1 and drops 3. The
// far end a also learns its peer is gone and becomes dead, and its trap fires.
TEST_F(RouterTest, DisconnectionKeepsTheAvailableRun) {
  auto [a, b] = Router::CreatePortalPair();
  b->ReceiveInboundParcel(MakeParcel(0, "zero"));
  b->ReceiveInboundParcel(MakeParcel(1, "one"));
  b->ReceiveInboundParcel(MakeParcel(3, "three"));
  ASSERT_EQ(Trap(*a, kTrapPeerClosed), kResultOk);
  b->ReceiveRouteDisconnect(LinkType::kCentral);
  EXPECT_EQ(Status(*b).flags, kPortalStatusPeerClosed);
  // Parcel 3 sits beyond the gap at 2, so only 0 and 1 remain.
  EXPECT_EQ(Status(*b).num_local_parcels, 2u);
  EXPECT_EQ(Get(*b), "zero");
  EXPECT_EQ(Get(*b), "one");
  EXPECT_EQ(Status(*b).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Get(*b), "#5");
  // The other end learnt it too.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].flags & kTrapPeerClosed, kTrapPeerClosed);
  EXPECT_EQ(Status(*a).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Put(*a, "x"), kResultNotFound);
  a->ClosePortal();
  b->ClosePortal();
}

// Each trap fires at most once and is then gone, so a second put raises no event. Adding a trap
// whose condition already holds fails and reports which conditions held. Traps still set on a
// portal being closed are reported as removed.
TEST_F(RouterTest, TrapsFireOnce) {
  auto [a, b] = Router::CreatePortalPair();
  // With a minimum of 0, any queued parcel is above it.
  EXPECT_EQ(Trap(*b, kTrapAboveMinLocalParcels, 0), kResultOk);
  EXPECT_EQ(Trap(*b, kTrapNewLocalParcel), kResultOk);
  ASSERT_EQ(Put(*a, "1"), kResultOk);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].flags, kTrapAboveMinLocalParcels);
  EXPECT_EQ(seen_[0].status.num_local_parcels, 1u);
  EXPECT_EQ(seen_[1].flags, kTrapNewLocalParcel);
  ASSERT_EQ(Put(*a, "2"), kResultOk);
  EXPECT_EQ(seen_.size(), 2u);

  // Already met: nothing added, the caller learns why.
  uint32_t satisfied = 0;
  // The caller offers a record larger than the router fills; the check below shows the size field
  // rewritten to 32 rather than echoed back.
  PortalStatus status = {64, 0, 0, 0, 0};
  EXPECT_EQ(Trap(*b, kTrapAboveMinLocalParcels | kTrapPeerClosed, 1, &satisfied,
                 &status),
            kResultFailedPrecondition);
  // Only the parcel condition held; a was still open, so kTrapPeerClosed is not reported.
  EXPECT_EQ(satisfied, kTrapAboveMinLocalParcels);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.num_local_parcels, 2u);

  // Inside an API call the event says so.
  ASSERT_EQ(Trap(*b, kTrapNewLocalParcel), kResultOk);
  {
    // While this object lives, events raised carry kTrapWithinApiCall.
    ScopedApiCall call;
    ASSERT_EQ(Put(*a, "3"), kResultOk);
  }
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].flags, kTrapNewLocalParcel | kTrapWithinApiCall);

  ASSERT_EQ(Trap(*b, kTrapDead), kResultOk);
  ASSERT_EQ(Trap(*b, kTrapPeerClosed), kResultOk);
  // Parcels "1", "2" and "3" are still unread at b, yet both removal events report 0 local
  // parcels.
  b->ClosePortal();
  ASSERT_EQ(seen_.size(), 5u);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(seen_[i].flags, kTrapRemoved);
    EXPECT_EQ(seen_[i].status.num_local_parcels, 0u);
    EXPECT_EQ(seen_[i].status.size, 32u);
  }
  // The peer closed before this trap came.
  satisfied = 0;
  EXPECT_EQ(Trap(*a, kTrapPeerClosed, 0, &satisfied),
            kResultFailedPrecondition);
  EXPECT_EQ(satisfied, kTrapPeerClosed);
  a->ClosePortal();
}

// BeginPut lends a buffer of the 5 bytes asked for. EndPut commits a prefix of at most that size
// under the matching transaction, and only once; committing 3 sends "abc". A nonzero last argument
// aborts, sending nothing.
TEST_F(RouterTest, TwoPhasePut) {
  auto [a, b] = Router::CreatePortalPair();
  void* data = nullptr;
  size_t num_bytes = 5;
  uintptr_t transaction = 0;
  // num_bytes goes in as the size wanted and comes back as the size lent.
  ASSERT_EQ(a->BeginPut(0, &data, &num_bytes, &transaction), kResultOk);
  ASSERT_EQ(num_bytes, 5u);
  std::memcpy(data, "abcde", 5);
  EXPECT_EQ(a->EndPut(transaction, 6, {}, 0), kResultInvalidArgument);
  EXPECT_EQ(a->EndPut(transaction + 1, 1, {}, 0), kResultInvalidArgument);
  ASSERT_EQ(a->EndPut(transaction, 3, {}, 0), kResultOk);
  // The transaction already ended above, so reusing it is rejected.
  EXPECT_EQ(a->EndPut(transaction, 3, {}, 0), kResultInvalidArgument);
  EXPECT_EQ(Get(*b), "abc");

  ASSERT_EQ(a->BeginPut(0, &data, &num_bytes, &transaction), kResultOk);
  ASSERT_EQ(a->EndPut(transaction, 0, {}, 1), kResultOk);
  EXPECT_EQ(Get(*b), "#14");
  // The aborted parcel took no sequence number.
  ASSERT_EQ(Put(*a, "next"), kResultOk);
  EXPECT_EQ(Get(*b), "next");
  a->ClosePortal();
  b->ClosePortal();
}

// BeginGet exposes the head parcel in place, and while it is open a plain Get or a second BeginGet
// fails. An abort leaves the parcel queued; a normal end removes it and can hand it out as a
// parcel object. In the overlapped form the parcel leaves the queue at BeginGet, so even an abort
// does not bring it back.
TEST_F(RouterTest, TwoPhaseGet) {
  auto [a, b] = Router::CreatePortalPair();
  ASSERT_EQ(Put(*a, "first"), kResultOk);
  ASSERT_EQ(Put(*a, "second"), kResultOk);
  const void* data = nullptr;
  size_t num_bytes = 0;
  uintptr_t transaction = 0;
  ASSERT_EQ(b->BeginGet(0, &data, &num_bytes, nullptr, nullptr, &transaction),
            kResultOk);
  EXPECT_EQ(std::string(static_cast<const char*>(data), num_bytes), "first");
  // A plain Get during an open two-phase get fails instead of taking the parcel.
  EXPECT_EQ(Get(*b), "#6");
  uintptr_t other = 0;
  EXPECT_EQ(b->BeginGet(0, &data, &num_bytes, nullptr, nullptr, &other),
            kResultAlreadyExists);
  EXPECT_EQ(b->EndGet(transaction + 1, 0, nullptr), kResultInvalidArgument);
  // Aborted: the parcel stays to be read again.
  ASSERT_EQ(b->EndGet(transaction, 1, nullptr), kResultOk);
  ASSERT_EQ(b->BeginGet(0, &data, &num_bytes, nullptr, nullptr, &transaction),
            kResultOk);
  ApiHandle parcel = 0;
  ASSERT_EQ(b->EndGet(transaction, 0, &parcel), kResultOk);
  auto* wrapper = ApiObject::As<ParcelWrapper>(parcel);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->parcel()->data_size(), 5u);
  ApiObject::ReleaseHandle(parcel);

  // Overlapped gets take the parcel at once.
  ASSERT_EQ(b->BeginGet(2, &data, &num_bytes, nullptr, nullptr, &transaction),
            kResultOk);
  EXPECT_EQ(std::string(static_cast<const char*>(data), num_bytes), "second");
  EXPECT_EQ(Get(*b), "#14");
  ASSERT_EQ(b->EndGet(transaction, 1, nullptr), kResultOk);
  EXPECT_EQ(Get(*b), "#14");
  a->ClosePortal();
  b->ClosePortal();
}

// Joining b with c splices the two routes, so a and d talk directly, and parcels already queued at
// b, such as "early", reach d first. A router cannot join itself, its own peer, or a second time,
// and no join is allowed once either route has carried a parcel.
TEST_F(RouterTest, JoinedRoutesActAsOne) {
  auto [a, b] = Router::CreatePortalPair();
  auto [c, d] = Router::CreatePortalPair();
  EXPECT_EQ(b->JoinRoutes(b.get()), kResultInvalidArgument);
  EXPECT_EQ(b->JoinRoutes(a.get()), kResultInvalidArgument);
  ASSERT_EQ(Put(*a, "early"), kResultOk);  // queued at b before the join
  ASSERT_EQ(b->JoinRoutes(c.get()), kResultOk);
  // A half cannot merge again, whether its bridge still stands or was
  // already bypassed.
  EXPECT_NE(b->JoinRoutes(c.get()), kResultOk);
  ASSERT_EQ(Put(*a, "to d"), kResultOk);
  ASSERT_EQ(Put(*d, "to a"), kResultOk);
  EXPECT_EQ(Get(*d), "early");
  EXPECT_EQ(Get(*d), "to d");
  EXPECT_EQ(Get(*a), "to a");
  a->ClosePortal();
  // a's closure crosses the join, and d, having read everything, is dead.
  EXPECT_EQ(Status(*d).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  d->ClosePortal();

  auto [e, f] = Router::CreatePortalPair();
  auto [g, h] = Router::CreatePortalPair();
  ASSERT_EQ(Put(*e, "used"), kResultOk);
  EXPECT_EQ(Get(*f), "used");
  EXPECT_EQ(f->JoinRoutes(g.get()), kResultFailedPrecondition);
  EXPECT_EQ(g->JoinRoutes(e.get()), kResultFailedPrecondition);
  for (auto* router : {e.get(), f.get(), g.get(), h.get()}) {
    router->ClosePortal();
  }
}

// BeginDecay moves the attached link into decay, and only once. While the limits are unset, every
// sequence number uses the decaying link and the decay never ends. With send_limit 4 and
// receive_limit 2, sequence 3 still goes the old way while 4 does not, and the decay ends only
// once sends reach 4 and receives reach 2.
TEST(RouterSideTest, DecayEndsOnlyWhenBothLimitsAreReached) {
  base::RefPtr<Router> a(new Router());
  base::RefPtr<Router> b(new Router());
  auto [old_link, unused] = LocalRouterLink::CreatePair(
      LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  RouterSide side;
  side.AttachLink(old_link);
  ASSERT_TRUE(side.BeginDecay());
  EXPECT_FALSE(side.BeginDecay());
  // Until another link is attached, there is no main link.
  EXPECT_EQ(side.main_link(), nullptr);
  EXPECT_EQ(side.decaying_link(), old_link.get());
  // Limits unknown: everything still goes the old way, and it never ends.
  EXPECT_TRUE(side.ShouldUseDecayingLink(1000));
  EXPECT_FALSE(side.EndDecayIfDone(~uint64_t{0}, ~uint64_t{0}));
  side.decay()->send_limit = 4;
  side.decay()->receive_limit = 2;
  EXPECT_TRUE(side.ShouldUseDecayingLink(3));
  EXPECT_FALSE(side.ShouldUseDecayingLink(4));
  // (3, 2) misses the send limit and (4, 1) misses the receive limit.
  EXPECT_FALSE(side.EndDecayIfDone(3, 2));
  EXPECT_FALSE(side.EndDecayIfDone(4, 1));
  EXPECT_TRUE(side.EndDecayIfDone(4, 2));
  EXPECT_FALSE(side.has_unfinished_decay());

  // A decay begun before any link waits for the next one attached.
  RouterSide deferred;
  ASSERT_TRUE(deferred.BeginDecay());
  deferred.AttachLink(old_link);
  EXPECT_EQ(deferred.decaying_link(), old_link.get());
  EXPECT_EQ(deferred.main_link(), nullptr);
  deferred.AttachLink(unused);
  // The next link attached becomes the main one.
  EXPECT_EQ(deferred.main_link(), unused);
  old_link->Deactivate();
  unused->Deactivate();
}

// A writer and a reader on two threads: every parcel arrives once, in
// order, and the closure after the last one ends the reader.
TEST_F(RouterTest, ConcurrentWriterAndReader) {
  // Each parcel carries its own 4-byte index, so the reader can check order and count.
  constexpr uint32_t kCount = 20000;
  auto [a, b] = Router::CreatePortalPair();
  std::thread writer([&a = a] {
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(a->Put(std::span<const uint8_t>(
                           reinterpret_cast<const uint8_t*>(&i), sizeof(i)),
                       {}),
                kResultOk);
    }
    // Closing after the last put gives the reader's loop its end.
    a->ClosePortal();
  });
  uint32_t expected = 0;
  for (;;) {
    uint32_t value = 0;
    size_t num_bytes = sizeof(value);
    const ResultCode result =
        b->Get(0, &value, &num_bytes, nullptr, nullptr, nullptr);
    // The queue is empty but the writer has not closed yet, so the reader yields and retries.
    if (result == kResultUnavailable) {
      std::this_thread::yield();
      continue;
    }
    // The loop treats this code as the end of the stream that follows the writer's closure.
    if (result == kResultNotFound) break;
    ASSERT_EQ(result, kResultOk);
    ASSERT_EQ(value, expected++);
  }
  writer.join();
  EXPECT_EQ(expected, kCount);
  b->ClosePortal();
}

}  // namespace
}  // namespace portalnet
