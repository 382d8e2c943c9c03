/*
 * Exercises the node transport table end to end through a fixture that builds a broker node, a
 * portal pair, a parcel read from the second portal, a box holding a test blob and a link
 * transport. TearDown closes whatever handles are still non-zero, so tests that consume a handle
 * zero it with std::exchange. The argument test runs a table of refused calls and checks that none
 * of them wrote an output or disturbed the fixture. The remaining tests cover table sizing, handle
 * release on failed closes, the initial-portal limit, rejection, box peeking and taking, and the
 * in-call flag seen by traps.
 */
#include "portalnet/node_transport_api.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "portalnet/api_object.h"
#include "portalnet/link_transport.h"
#include "portalnet/node.h"
#include "portalnet/portal_traps.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::TestDriver;

// Zeroes the table first, so any entry the fill did not write stays null.
NodeTransportApi Api() {
  NodeTransportApi api = {};
  api.size = sizeof(api);
  EXPECT_EQ(FillNodeTransportApi(&api), kResultOk);
  return api;
}

void IgnoreEvent(const TrapEvent*) {}

// A node, two joined portals, a parcel read from one of them, a box and a
// transport, all made through the table.
class NodeTransportApiTest : public ::testing::Test {
 protected:
  // A broker node is created, so the ConnectNode test can attach a non-broker node to it.
  void SetUp() override {
    ASSERT_EQ(
        api_.CreateNode(&TestDriver::Table(), kCreateAsBroker, nullptr, &node_),
        kResultOk);
    ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &a_, &b_), kResultOk);
    // Puts one byte so that the Get below has a parcel to return.
    ASSERT_EQ(api_.Put(a_, "x", 1, nullptr, 0, 0, nullptr), kResultOk);
    char byte;
    size_t num_bytes = 1;
    // Passing a parcel out-pointer leaves `parcel_` holding the read parcel as a handle of its
    // own, used later as the parcel to reject.
    ASSERT_EQ(
        api_.Get(b_, 0, nullptr, &byte, &num_bytes, nullptr, nullptr, &parcel_),
        kResultOk);
    box_ = BlobBox("boxed");
    // Built directly rather than through the table, since no table entry makes a transport; it is
    // the only handle here whose Close fails.
    transport_ = ApiObject::ToHandle(
        base::MakeRefCounted<LinkTransport>(OwnedDriverHandle(
            &TestDriver::Table(), TestDriver::CreateBlob("t", 0))));
  }
  void TearDown() override {
    // Zero handles are skipped, so handles consumed and zeroed by a test are not closed twice.
    for (ApiHandle h : {a_, b_, parcel_, box_, node_}) {
      if (h) api_.Close(h, 0, nullptr);
    }
    if (transport_) api_.Close(transport_, 0, nullptr);
  }

  // Each call makes a fresh blob, and the box owns it until the box is taken or closed.
  ApiHandle BlobBox(const std::string& text) {
    BoxContents contents = {sizeof(contents),
                            kBoxContentsDriverObject,
                            0,
                            TestDriver::CreateBlob(text, 0),
                            0,
                            0};
    ApiHandle box = 0;
    EXPECT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), kResultOk);
    return box;
  }

  const NodeTransportApi api_ = Api();
  ApiHandle node_ = 0, a_ = 0, b_ = 0, parcel_ = 0, box_ = 0, transport_ = 0;
};

// Each record below is sized under what its entry accepts, and `portals` has room for the
// 13-portal case.
TEST_F(NodeTransportApiTest, ArgumentChecks) {
  TransportDriver short_driver = TestDriver::Table();
  short_driver.size = 104;
  TransportDriver missing_op = TestDriver::Table();
  missing_op.Transmit = nullptr;
  NodeOptions short_options = {40, 0, 0, nullptr, 0, nullptr, 0};
  PortalStatus status = {sizeof(status), 0, 0, 0, 0};
  PortalStatus short_status = {31, 0, 0, 0, 0};
  TrapConditions conditions = {sizeof(conditions), kTrapNewLocalParcel, 0, 0,
                               0};
  TrapConditions short_conditions = {31, kTrapNewLocalParcel, 0, 0, 0};
  BoxContents contents = {sizeof(contents), 0, 0, 0, 0, 0};
  BoxContents short_contents = {39, 0, 0, 0, 0, 0};
  // A single `portals[0]` is never reset between cases, so any write to it by any case stays
  // visible to every later check.
  ApiHandle out = 0, out2 = 0, portals[13] = {};
  uintptr_t transaction = 0;
  const ApiHandle handle = a_;
  char data[4];
  size_t num_bytes = sizeof(data);

  const struct {
    const char* name;
    std::function<ResultCode()> call;
    ResultCode expected;
  } cases[] = {
      {"Close null", [&] { return api_.Close(0, 0, nullptr); }, 3},
      {"CreateNode no out",
       [&] {
         return api_.CreateNode(&TestDriver::Table(), 0, nullptr, nullptr);
       },
       3},
      {"CreateNode no driver",
       [&] { return api_.CreateNode(nullptr, 0, nullptr, &out); }, 3},
      {"CreateNode driver of 104 bytes",
       [&] { return api_.CreateNode(&short_driver, 0, nullptr, &out); }, 3},
      {"CreateNode driver missing an operation",
       [&] { return api_.CreateNode(&missing_op, 0, nullptr, &out); }, 3},
      {"CreateNode options of 40 bytes",
       [&] {
         return api_.CreateNode(&TestDriver::Table(), 0, &short_options, &out);
       },
       3},
      {"ConnectNode not a node",
       [&] { return api_.ConnectNode(a_, 7, 1, 0, nullptr, portals); }, 3},
      {"ConnectNode transport 0",
       [&] { return api_.ConnectNode(node_, 0, 1, 0, nullptr, portals); }, 3},
      {"ConnectNode no portals",
       [&] { return api_.ConnectNode(node_, 7, 0, 0, nullptr, portals); }, 3},
      {"ConnectNode no portals out",
       [&] { return api_.ConnectNode(node_, 7, 1, 0, nullptr, nullptr); }, 3},
      {"ConnectNode 13 portals",
       [&] { return api_.ConnectNode(node_, 7, 13, 0, nullptr, portals); }, 11},
      {"OpenPortals not a node",
       [&] { return api_.OpenPortals(a_, 0, nullptr, &out, &out2); }, 3},
      {"OpenPortals first out null",
       [&] { return api_.OpenPortals(node_, 0, nullptr, nullptr, &out2); }, 3},
      {"OpenPortals second out null",
       [&] { return api_.OpenPortals(node_, 0, nullptr, &out, nullptr); }, 3},
      {"MergePortals first not a portal",
       [&] { return api_.MergePortals(box_, b_, 0, nullptr); }, 3},
      {"MergePortals second not a portal",
       [&] { return api_.MergePortals(a_, node_, 0, nullptr); }, 3},
      {"QueryPortalStatus not a portal",
       [&] { return api_.QueryPortalStatus(node_, 0, nullptr, &status); }, 3},
      {"QueryPortalStatus no status",
       [&] { return api_.QueryPortalStatus(a_, 0, nullptr, nullptr); }, 3},
      {"QueryPortalStatus status of 31 bytes",
       [&] { return api_.QueryPortalStatus(a_, 0, nullptr, &short_status); },
       3},
      {"Put not a portal",
       [&] { return api_.Put(parcel_, "x", 1, nullptr, 0, 0, nullptr); }, 3},
      {"Put bytes without data",
       [&] { return api_.Put(a_, nullptr, 1, nullptr, 0, 0, nullptr); }, 3},
      {"Put handles without their array",
       [&] { return api_.Put(a_, "x", 1, nullptr, 1, 0, nullptr); }, 3},
      {"BeginPut not a portal",
       [&] {
         return api_.BeginPut(box_, 0, nullptr, nullptr, nullptr, &transaction);
       },
       3},
      {"BeginPut no transaction out",
       [&] { return api_.BeginPut(a_, 0, nullptr, nullptr, nullptr, nullptr); },
       3},
      {"EndPut not a portal",
       [&] { return api_.EndPut(node_, 1, 0, nullptr, 0, 0, nullptr); }, 3},
      {"EndPut transaction 0",
       [&] { return api_.EndPut(a_, 0, 0, nullptr, 0, 0, nullptr); }, 3},
      {"EndPut handles without their array",
       [&] { return api_.EndPut(a_, 1, 0, nullptr, 1, 0, nullptr); }, 3},
      {"Get from a box",
       [&] {
         return api_.Get(box_, 0, nullptr, data, &num_bytes, nullptr, nullptr,
                         nullptr);
       },
       3},
      {"Get from null",
       [&] {
         return api_.Get(0, 0, nullptr, data, &num_bytes, nullptr, nullptr,
                         nullptr);
       },
       3},
      {"BeginGet no transaction out",
       [&] {
         return api_.BeginGet(b_, 0, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
       },
       3},
      {"BeginGet from a node",
       [&] {
         return api_.BeginGet(node_, 0, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &transaction);
       },
       3},
      {"EndGet from a transport",
       [&] { return api_.EndGet(transport_, 1, 0, nullptr, nullptr); }, 3},
      {"Trap not a portal",
       [&] {
         return api_.Trap(parcel_, &conditions, IgnoreEvent, 0, 0, nullptr,
                          nullptr, nullptr);
       },
       3},
      {"Trap no handler",
       [&] {
         return api_.Trap(a_, &conditions, nullptr, 0, 0, nullptr, nullptr,
                          nullptr);
       },
       3},
      {"Trap no conditions",
       [&] {
         return api_.Trap(a_, nullptr, IgnoreEvent, 0, 0, nullptr, nullptr,
                          nullptr);
       },
       3},
      {"Trap conditions of 31 bytes",
       [&] {
         return api_.Trap(a_, &short_conditions, IgnoreEvent, 0, 0, nullptr,
                          nullptr, nullptr);
       },
       3},
      {"Trap status of 31 bytes",
       [&] {
         return api_.Trap(a_, &conditions, IgnoreEvent, 0, 0, nullptr, nullptr,
                          &short_status);
       },
       3},
      {"Reject not a parcel", [&] { return api_.Reject(a_, 0, 0, nullptr); },
       3},
      {"Box not a node",
       [&] { return api_.Box(a_, &contents, 0, nullptr, &out); }, 3},
      {"Box no out",
       [&] { return api_.Box(node_, &contents, 0, nullptr, nullptr); }, 3},
      {"Box no contents",
       [&] { return api_.Box(node_, nullptr, 0, nullptr, &out); }, 3},
      {"Box contents of 39 bytes",
       [&] { return api_.Box(node_, &short_contents, 0, nullptr, &out); }, 3},
      {"Box driver handle 0",
       [&] { return api_.Box(node_, &contents, 0, nullptr, &out); }, 3},
      {"Box a subparcel",
       [&] {
         // The subparcel type reaches the default branch before `handle` is looked at, so the
         // result is kResultUnimplemented.
         BoxContents subparcel = {
             sizeof(subparcel), kBoxContentsSubparcel, 0, handle, 0, 0};
         return api_.Box(node_, &subparcel, 0, nullptr, &out);
       },
       12},
      {"Unbox no contents",
       [&] { return api_.Unbox(box_, 0, nullptr, nullptr); }, 3},
      {"Unbox contents of 39 bytes",
       [&] { return api_.Unbox(box_, 0, nullptr, &short_contents); }, 3},
      {"Unbox not a box", [&] { return api_.Unbox(a_, 0, nullptr, &contents); },
       3},
  };
  for (const auto& c : cases) {
    // Outputs are reset per case so a write is blamed on the case that made it.
    out = out2 = 0;
    EXPECT_EQ(c.call(), c.expected) << c.name;
    // Refused calls make nothing.
    EXPECT_EQ(out, 0u) << c.name;
    EXPECT_EQ(out2, 0u) << c.name;
    EXPECT_EQ(portals[0], 0u) << c.name;
  }
  // The box the checks looked at still holds its blob, and the portals
  // still carry parcels.
  EXPECT_EQ(ApiObject::As<Box>(box_)->type(), Box::Type::kDriverObject);
  ASSERT_EQ(api_.Put(a_, "y", 1, nullptr, 0, 0, nullptr), kResultOk);
  EXPECT_EQ(test::GetText(b_), "y");
}

// 135 is one byte under the table; the refusal must leave even the first entry unwritten.
TEST(FillNodeTransportApiTest, NeedsTheWholeTable) {
  NodeTransportApi api = {};
  api.size = 135;
  EXPECT_EQ(FillNodeTransportApi(&api), kResultInvalidArgument);
  EXPECT_EQ(api.Close, nullptr);
  EXPECT_EQ(FillNodeTransportApi(nullptr), kResultInvalidArgument);
  api.size = 136;
  ASSERT_EQ(FillNodeTransportApi(&api), kResultOk);
  // The fill overwrites the size field, here with the value it already had.
  EXPECT_EQ(api.size, 136u);
  EXPECT_NE(api.Unbox, nullptr);
}

// A transport made outside the fixture, so its release can be observed on its own blob.
TEST_F(NodeTransportApiTest, ClosingATransportFailsButReleasesIt) {
  const DriverHandle blob = TestDriver::CreateBlob("t2", 0);
  const ApiHandle transport =
      ApiObject::ToHandle(base::MakeRefCounted<LinkTransport>(
          OwnedDriverHandle(&TestDriver::Table(), blob)));
  // The transport's own Close answers kResultInvalidArgument, yet the entry still drops the
  // handle.
  EXPECT_EQ(api_.Close(transport, 0, nullptr), kResultInvalidArgument);
  // The handle's reference was the last one.
  EXPECT_FALSE(TestDriver::IsOpen(blob));
}

// Twelve is the largest count ConnectNode accepts; the last of them must still carry parcels
// across the link.
TEST_F(NodeTransportApiTest, ConnectNodeTakesUpToTwelvePortals) {
  ApiHandle other = 0;
  ASSERT_EQ(api_.CreateNode(&TestDriver::Table(), 0, nullptr, &other),
            kResultOk);
  // The transport pair joins the broker `node_` with `other`, which connects with
  // kConnectToBroker.
  auto [ta, tb] = test::NewTransportPair();
  std::vector<ApiHandle> a(12), b(12);
  ASSERT_EQ(api_.ConnectNode(node_, ta, 12, 0, nullptr, a.data()), kResultOk);
  ASSERT_EQ(
      api_.ConnectNode(other, tb, 12, kConnectToBroker, nullptr, b.data()),
      kResultOk);
  // Index 11, the last of the twelve, proves every initial portal was paired up.
  ASSERT_EQ(api_.Put(a[11], "last", 4, nullptr, 0, 0, nullptr), kResultOk);
  EXPECT_EQ(test::GetText(b[11]), "last");
  // All 24 portals and the extra node are closed here, since TearDown knows only the fixture's
  // handles.
  for (ApiHandle h : a) api_.Close(h, 0, nullptr);
  for (ApiHandle h : b) api_.Close(h, 0, nullptr);
  api_.Close(other, 0, nullptr);
}

// The report count is read first so that any report filed by this Reject would show as a change.
TEST_F(NodeTransportApiTest, ParcelsReadLocallyCannotBeRejected) {
  const size_t reports = TestDriver::NumBadActivityReports();
  EXPECT_EQ(api_.Reject(parcel_, 1, 0, nullptr), kResultFailedPrecondition);
  EXPECT_EQ(TestDriver::NumBadActivityReports(), reports);
}

int g_destroyed = 0;
void CountDestruction(uint64_t, uint32_t, const void*) { ++g_destroyed; }

// Covers both box kinds: a driver blob peeked and then taken, and an application object taken,
// then boxed again and closed.
TEST_F(NodeTransportApiTest, BoxesArePeekedAndTaken) {
  BoxContents contents = {};
  contents.size = sizeof(contents);
  // A peek leaves the blob in the box.
  ASSERT_EQ(api_.Unbox(box_, kUnboxPeek, nullptr, &contents), kResultOk);
  EXPECT_EQ(contents.type, kBoxContentsDriverObject);
  EXPECT_EQ(TestDriver::BlobData(contents.object), "boxed");
  EXPECT_EQ(ApiObject::As<Box>(box_)->type(), Box::Type::kDriverObject);
  // Taking it hands the blob over and releases the box.
  ASSERT_EQ(api_.Unbox(std::exchange(box_, 0), 0, nullptr, &contents),
            kResultOk);
  EXPECT_TRUE(TestDriver::IsOpen(contents.object));
  // The take handed ownership over, so the test closes the blob itself.
  TestDriver::Table().Close(contents.object, 0, nullptr);

  // An application object keeps its serializer and destructor, and the
  // destructor is the taker's to call.
  g_destroyed = 0;
  // Fields in order: size, type, a zero field, the object value 42, a zero serializer and the
  // destructor.
  BoxContents app = {
      sizeof(app), kBoxContentsApplicationObject,
      0,           42,
      0,           reinterpret_cast<uint64_t>(&CountDestruction)};
  ApiHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &app, 0, nullptr, &box), kResultOk);
  BoxContents taken = {};
  // Unbox checks only a lower bound on the size, so a record of 48 bytes is filled like a
  // full-size one.
  taken.size = 48;  // Larger records are fine.
  ASSERT_EQ(api_.Unbox(box, 0, nullptr, &taken), kResultOk);
  EXPECT_EQ(taken.type, kBoxContentsApplicationObject);
  EXPECT_EQ(taken.object, 42u);
  EXPECT_EQ(taken.destructor, app.destructor);
  // Taking transfers the destructor duty, so nothing has been destroyed yet.
  EXPECT_EQ(g_destroyed, 0);

  // An application object left in a box is destroyed with it.
  ASSERT_EQ(api_.Box(node_, &app, 0, nullptr, &box), kResultOk);
  EXPECT_EQ(api_.Close(box, 0, nullptr), kResultOk);
  // Closing the box with the object still inside runs the destructor exactly once.
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(NodeTransportApiTest, AnEmptyBoxIsRefused) {
  // Taking the blob straight from the Box object leaves it empty without releasing the handle.
  OwnedDriverHandle blob = ApiObject::As<Box>(box_)->TakeDriverObject();
  BoxContents contents = {};
  contents.size = sizeof(contents);
  // An empty box is refused even for a peek, and the handle survives.
  EXPECT_EQ(api_.Unbox(box_, kUnboxPeek, nullptr, &contents),
            kResultInvalidArgument);
  // Without a peek the handle is gone whatever the answer.
  EXPECT_EQ(api_.Unbox(std::exchange(box_, 0), 0, nullptr, &contents),
            kResultInvalidArgument);
}

std::vector<bool> g_in_call_seen;
// Records one entry per trap event: true only when the thread is inside an API call and the event
// carries kTrapWithinApiCall.
void NoteInCall(const TrapEvent* event) {
  g_in_call_seen.push_back(InsideApiCall() &&
                           (event->condition_flags & kTrapWithinApiCall));
}

// The trap on `b_` fires during the Put on `a_`, so the handler runs while Put's ScopedApiCall is
// open.
TEST_F(NodeTransportApiTest, TrapsFiredInsideACallSeeTheFlag) {
  g_in_call_seen.clear();
  TrapConditions conditions = {sizeof(conditions), kTrapNewLocalParcel, 0, 0,
                               0};
  ASSERT_EQ(
      api_.Trap(b_, &conditions, NoteInCall, 0, 0, nullptr, nullptr, nullptr),
      kResultOk);
  // Trap's own ScopedApiCall must be closed again once it returns.
  EXPECT_FALSE(InsideApiCall());
  ASSERT_EQ(api_.Put(a_, "z", 1, nullptr, 0, 0, nullptr), kResultOk);
  // Exactly one event, fired inside the Put with both signs of an API call present.
  EXPECT_EQ(g_in_call_seen, std::vector<bool>{true});
  // Put's ScopedApiCall is closed once the call returns.
  EXPECT_FALSE(InsideApiCall());
}

}  // namespace
}  // namespace portalnet
