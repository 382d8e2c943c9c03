/*
 * Tests the driver-table check and the nesting of the per-thread API-call flag. Also tests how
 * `Box` closes, gives up and judges the travel of its contents, and how handles are checked for
 * their kind and released.
 */
#include "portalnet/api_object.h"

#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

TEST(DriverTableTest, EveryOperationMustBeThere) {
  TransportDriver table = TestDriver::Table();
  EXPECT_TRUE(IsCompleteDriverTable(&table));
  EXPECT_FALSE(IsCompleteDriverTable(nullptr));
  // Every pointer stays set, so only a size smaller than the struct makes this table fail.
  table.size = 104;
  EXPECT_FALSE(IsCompleteDriverTable(&table));
  // Restores a full table so that only the missing pointer is tested next.
  table = TestDriver::Table();
  table.MapSharedMemory = nullptr;
  EXPECT_FALSE(IsCompleteDriverTable(&table));
}

TEST(InsideApiCallTest, NestedCallsRestoreTheOuterValue) {
  EXPECT_FALSE(InsideApiCall());
  {
    ScopedApiCall outer;
    {
      ScopedApiCall inner;  // e.g. from a trap handler
      EXPECT_TRUE(InsideApiCall());
    }
    EXPECT_TRUE(InsideApiCall());
  }
  EXPECT_FALSE(InsideApiCall());
}

int g_destroyed = 0;
uint64_t g_destroyed_object = 0;
// Records calls from a box's application-object destructor; the box passes 0 and null for the last
// two arguments.
void CountDestruction(uint64_t object, uint32_t, const void*) {
  ++g_destroyed;
  g_destroyed_object = object;
}

TEST(BoxTest, CloseDestroysWhatItHolds) {
  const DriverHandle blob = TestDriver::CreateBlob("b", 1);
  base::RefPtr<Box> driver_box =
      base::MakeRefCounted<Box>(OwnedDriverHandle(&TestDriver::Table(), blob));
  EXPECT_EQ(driver_box->Close(), kResultOk);
  EXPECT_FALSE(TestDriver::IsOpen(blob));
  EXPECT_EQ(driver_box->type(), Box::Type::kEmpty);

  g_destroyed = 0;
  {
    base::RefPtr<Box> app_box = base::MakeRefCounted<Box>(
        ApplicationObject{77, nullptr, &CountDestruction});
    // Destroying the box with its last reference closes it once.
  }
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(g_destroyed_object, 77u);

  // Taken contents are the taker's: closing the box no longer touches them.
  base::RefPtr<Box> taken = base::MakeRefCounted<Box>(
      ApplicationObject{78, nullptr, &CountDestruction});
  const ApplicationObject object = taken->TakeApplicationObject();
  EXPECT_EQ(object.object, 78u);
  // Closing after the take must not run the destructor again, so the count stays at the earlier 1.
  taken->Close();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(BoxTest, CanTravelFrom) {
  struct Case {
    const char* name;
    base::RefPtr<Box> box;
    bool expected;
  };
  auto blob_box = [](TestDriver::BlobKind kind) {
    return base::MakeRefCounted<Box>(OwnedDriverHandle(
        &TestDriver::Table(), TestDriver::CreateBlob("x", 0, kind)));
  };
  base::RefPtr<Box> emptied = blob_box(TestDriver::BlobKind::kNormal);
  // The returned handle is discarded, leaving the box empty for the last case.
  emptied->TakeDriverObject();  // closed as it goes
  const Case cases[] = {
      {"driver object", blob_box(TestDriver::BlobKind::kNormal), true},
      {"driver object needing a broker",
       blob_box(TestDriver::BlobKind::kNeedsBroker), true},
      {"unserialisable driver object",
       blob_box(TestDriver::BlobKind::kUnserializable), false},
      {"application object",
       base::MakeRefCounted<Box>(ApplicationObject{1, nullptr, nullptr}), true},
      {"empty", emptied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null router is enough here, because only a subparcel box consults it.
    EXPECT_EQ(c.box->CanTravelFrom(nullptr), c.expected);
  }
}

TEST(ApiObjectTest, HandlesAreCheckedForTheirKind) {
  auto [first, second] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  // `ToHandle` receives a copy of `first`, so the handle and `first` each hold a reference.
  const ApiHandle handle = ApiObject::ToHandle(first);
  // A live handle of another kind and the zero handle both come back null from `As`.
  EXPECT_EQ(ApiObject::As<Box>(handle), nullptr);
  EXPECT_EQ(ApiObject::As<Box>(0), nullptr);
  LinkTransport* transport = ApiObject::As<LinkTransport>(handle);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->Close(), kResultInvalidArgument);
  EXPECT_FALSE(transport->CanTravelFrom(nullptr));
  // Read before the last reference goes, since the transport is destroyed with it.
  const DriverHandle driver_handle = transport->driver_handle();
  first.reset();
  ApiObject::ReleaseHandle(handle);  // the last reference
  // Destroying the transport closed its driver handle.
  EXPECT_FALSE(TestDriver::IsOpen(driver_handle));
}

}  // namespace
}  // namespace portalnet
