/*
 * Tests Parcel data storage in heap buffers and in link memory fragments, and the ParcelWrapper
 * get calls. A fragment holds an 8-byte header whose first word is the committed length, followed
 * by the data; the adoption table pins down which descriptors and stored lengths a reader accepts.
 * The wrapper tests cover copying gets, size reporting, two-phase gets and rejection, and the last
 * test shows that destroying a parcel closes a portal it carries.
 */
#include "portalnet/parcel.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "gtest/gtest.h"
#include "portalnet/node.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/portal_traps.h"
#include "portalnet/router.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

base::RefPtr<ParcelWrapper> WrapBytes(
    const std::string& bytes,
    std::vector<base::RefPtr<ApiObject>> objects = {}) {
  // Heap data with no link memory, so the parcel has no remote source.
  auto parcel = std::make_unique<Parcel>();
  parcel->AllocateData(bytes.size(), false, nullptr);
  std::memcpy(parcel->data_view().data(), bytes.data(), bytes.size());
  parcel->SetObjects(std::move(objects));
  return base::RefPtr<ParcelWrapper>(new ParcelWrapper(std::move(parcel)));
}

TEST(ParcelTest, ZeroBytesAreAnEmptyHeapBuffer) {
  Parcel parcel;
  parcel.AllocateData(0, false, nullptr);
  EXPECT_EQ(parcel.data_size(), 0u);
  // Without link memory no fragment is used, even for zero bytes.
  EXPECT_FALSE(parcel.has_fragment_storage());
}

// One side writes a parcel into link memory; the other side reads it from
// the same bytes through the descriptor alone.
TEST(ParcelTest, DataTravelsThroughLinkMemory) {
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(test::TestDriver::Table());
  CHECK(primary.is_valid());
  SharedMemoryObject copy = primary.memory.Clone();
  auto node = base::MakeRefCounted<Node>(NodeType::kBroker,
                                         test::TestDriver::Table(), nullptr);
  auto sender =
      NodeLinkMemory::Create(node, LinkSide::kA, 0, std::move(primary.mapping));
  auto receiver = NodeLinkMemory::Create(node, LinkSide::kB, 0, copy.Map());

  Parcel sent;
  // Passing the sender's link memory places the data in a fragment of the shared buffer.
  sent.AllocateData(40, false, sender.get());
  ASSERT_TRUE(sent.has_fragment_storage());
  ASSERT_EQ(sent.data_size(), 40u);
  std::memset(sent.data_view().data(), 'z', 40);
  sent.CommitData(30);
  const Fragment fragment = sent.data_fragment();
  // First header word is the committed length of 30, the second is zero.
  uint32_t header[2];
  std::memcpy(header, fragment.bytes(), sizeof(header));
  EXPECT_EQ(header[0], 30u);
  EXPECT_EQ(header[1], 0u);
  // The fragment stays readable in the shared buffer, as the receiver shows below.
  sent.ReleaseDataFragment();
  EXPECT_FALSE(sent.has_fragment_storage());

  Parcel received;
  // The receiver resolves only the descriptor against its own mapping.
  ASSERT_TRUE(received.AdoptDataFragment(
      receiver, receiver->GetFragment(fragment.descriptor())));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(received.data_view().data()),
                  received.data_size()),
      std::string(30, 'z'));
}

TEST(ParcelTest, AdoptsOnlySoundFragments) {
  // Local 8-aligned memory serves as fragment storage, and a null link memory is passed when
  // adopting.
  alignas(8) uint8_t memory[64] = {};
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t size;
    uint32_t stored_length;
    bool adopted;
  };
  // A 32-byte fragment holds 8 header bytes and at most 24 data bytes, so 25 is refused. A header
  // alone is refused even with length 0, while 9 bytes holding one data byte are adopted. Offset 4
  // is refused although 0 and 8 are accepted.
  const Case cases[] = {
      {"length fills the fragment", 0, 32, 24, true},
      {"one byte too long", 0, 32, 25, false},
      {"header only", 0, 8, 0, false},
      {"smallest with data", 8, 9, 1, true},
      {"misaligned offset", 4, 16, 0, false},
      {"length far beyond", 0, 32, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything but the stored length is 0xAB filler, the second header word included.
    std::memset(memory, 0xAB, sizeof(memory));
    std::memcpy(memory + c.offset, &c.stored_length, 4);
    Fragment fragment(FragmentDescriptor{0, c.offset, c.size},
                      memory + c.offset);
    Parcel parcel;
    EXPECT_EQ(parcel.AdoptDataFragment(nullptr, fragment), c.adopted);
    EXPECT_EQ(parcel.data_size(), c.adopted ? c.stored_length : 0u);
    if (c.adopted) {
      // The data view points into the fragment just past the header, so nothing is copied.
      EXPECT_EQ(parcel.data_view().data(), memory + c.offset + 8);
      parcel.ReleaseDataFragment();
      EXPECT_EQ(parcel.data_size(), 0u);
    }
  }
  // A pending fragment has no bytes to read.
  Parcel pending;
  // A fragment built from a descriptor alone has no mapped bytes.
  EXPECT_FALSE(pending.AdoptDataFragment(
      nullptr, Fragment(FragmentDescriptor{0, 0, 32})));
}

TEST(ParcelWrapperTest, GetCopiesBytesEachTimeButHandlesOnce) {
  auto [a, b] = Router::CreatePortalPair();
  auto wrapper = WrapBytes("payload", {a});
  char buffer[16];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handle = 0;
  size_t num_handles = 1;
  // Copies all seven bytes and hands out the one attached portal, whose handle equals its router's
  // address.
  ASSERT_EQ(wrapper->Get(0, buffer, &num_bytes, &handle, &num_handles, nullptr),
            kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "payload");
  EXPECT_EQ(num_handles, 1u);
  EXPECT_EQ(handle, reinterpret_cast<ApiHandle>(a.get()));
  ApiObject::ReleaseHandle(handle);

  num_bytes = sizeof(buffer);
  num_handles = 1;
  ASSERT_EQ(wrapper->Get(0, buffer, &num_bytes, &handle, &num_handles, nullptr),
            kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "payload");
  // The portal was consumed by the first get, so only the bytes repeat.
  EXPECT_EQ(num_handles, 0u);
  a->ClosePortal();
  b->ClosePortal();
}

TEST(ParcelWrapperTest, GetReportsSizesOrTruncatesWhenPartial) {
  auto wrapper = WrapBytes("0123456789");
  char buffer[4];
  size_t num_bytes = sizeof(buffer);
  EXPECT_EQ(wrapper->Get(0, buffer, &num_bytes, nullptr, nullptr, nullptr),
            kResultResourceExhausted);
  EXPECT_EQ(num_bytes, 10u);
  num_bytes = sizeof(buffer);
  ASSERT_EQ(
      wrapper->Get(kGetPartial, buffer, &num_bytes, nullptr, nullptr, nullptr),
      kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "0123");
  num_bytes = 1;
  // A nonzero capacity with a null buffer is invalid.
  EXPECT_EQ(wrapper->Get(0, nullptr, &num_bytes, nullptr, nullptr, nullptr),
            kResultInvalidArgument);
}

TEST(ParcelWrapperTest, TwoPhaseGet) {
  auto wrapper = WrapBytes("abc");
  const void* data = nullptr;
  size_t num_bytes = 0;
  uintptr_t transaction = 0;
  ASSERT_EQ(
      wrapper->BeginGet(0, &data, &num_bytes, nullptr, nullptr, &transaction),
      kResultOk);
  EXPECT_EQ(std::string(static_cast<const char*>(data), num_bytes), "abc");
  // Any get is refused while a two-phase get is open.
  EXPECT_EQ(wrapper->Get(0, nullptr, nullptr, nullptr, nullptr, nullptr),
            kResultAlreadyExists);
  // A wrong transaction value fails and leaves the get open, as the next call shows.
  EXPECT_EQ(wrapper->EndGet(transaction + 1, 0, nullptr),
            kResultInvalidArgument);
  ApiHandle self = 0;
  ASSERT_EQ(wrapper->EndGet(transaction, 0, &self), kResultOk);
  // EndGet hands back a handle to the wrapper itself.
  EXPECT_EQ(self, reinterpret_cast<ApiHandle>(wrapper.get()));
  ApiObject::ReleaseHandle(self);
  // The transaction is closed, so ending it again fails.
  EXPECT_EQ(wrapper->EndGet(transaction, 0, nullptr), kResultInvalidArgument);
  // BeginGet refuses flag value 2.
  EXPECT_EQ(
      wrapper->BeginGet(2, &data, &num_bytes, nullptr, nullptr, &transaction),
      kResultInvalidArgument);
}

TEST(ParcelWrapperTest, RejectNeedsARemoteSource) {
  // A heap parcel has no remote source to report bad activity to.
  EXPECT_EQ(WrapBytes("x")->Reject(1), kResultFailedPrecondition);
}

TEST(ParcelTest, DestroyingAParcelClosesItsPortals) {
  auto [a, b] = Router::CreatePortalPair();
  {
    Parcel parcel;
    // Destroying the parcel at scope end closes portal a.
    parcel.SetObjects({a});
  }
  // The first field is the struct's own size.
  PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
  b->GetPortalStatus(status);
  // b sees both that its peer closed and that it is dead.
  EXPECT_EQ(status.flags, kPortalStatusPeerClosed | kPortalStatusDead);
  b->ClosePortal();
}

}  // namespace
}  // namespace portalnet
