/*
 * Exercises the driver objects and operations end to end. Most tests serialize an object and read
 * it back from its bytes and handles, with a null transmitter. Some damage the serialized form and
 * expect the reader to refuse it. Others check how duplicates follow the region mode, the driver's
 * memory, closing and random-byte entry points, and how the mapping table keeps a view mapped
 * until it is unmapped by address.
 */
#include "conduit/core/driver_object.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using base::win::ScopedWinHandle;

// Every buffer is 4096 bytes, which is the size the round-trip test checks after deserializing.
base::RefPtr<SharedBuffer> MakeBuffer(base::SharedMemoryMode mode) {
  return SharedBuffer::MakeForRegion(
      base::SharedMemoryRegion::Create(mode, 4096));
}

struct DriverBlob {
  std::vector<uint8_t> data;
  std::vector<ScopedWinHandle> handles;
};

// Asks for the dimensions first and sizes both vectors to exactly those counts, because
// `Serialize` writes only into spans of the announced sizes. A success moves the object's handles
// into `handles`, so the source object cannot be serialized again.
DriverBlob SerializeObject(DriverObject& object) {
  size_t num_bytes = 0, num_handles = 0;
  EXPECT_TRUE(
      object.GetSerializedDimensions(nullptr, &num_bytes, &num_handles));
  DriverBlob out;
  out.data.resize(num_bytes);
  out.handles.resize(num_handles);
  EXPECT_TRUE(object.Serialize(nullptr, out.data, out.handles));
  return out;
}

TEST(SharedBufferTest, SerializesOnceAndReadsBackTheSameMemory) {
  base::RefPtr<SharedBuffer> buffer =
      MakeBuffer(base::SharedMemoryMode::Unrestricted);
  base::RefPtr<SharedBufferMapping> mapping =
      SharedBufferMapping::Create(*buffer);
  ASSERT_TRUE(mapping);
  // Copies 7 bytes so the terminating zero is included and `EXPECT_STREQ` on the other mapping
  // stops there.
  std::memcpy(mapping->address(), "shared", 7);

  // The mapping made above stays alive, so the memory written through it is still there when the
  // section handle moves into `wire`.
  DriverBlob wire = SerializeObject(*buffer);
  // The section handle moved out: a second attempt fails.
  std::vector<uint8_t> data(32);
  std::vector<ScopedWinHandle> handles(1);
  EXPECT_FALSE(buffer->Serialize(nullptr, data, handles));

  base::RefPtr<SharedBuffer> restored =
      SharedBuffer::Deserialize(wire.data, wire.handles);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->region().size(), 4096u);
  base::RefPtr<SharedBufferMapping> other =
      SharedBufferMapping::Create(*restored);
  ASSERT_TRUE(other);
  // The second mapping is made from the deserialized region and sees the bytes written before
  // serializing, so both regions name the same section.
  EXPECT_STREQ(static_cast<const char*>(other->address()), "shared");
}

// Each case zeroes `width` bytes at `offset` of a fresh 32-byte block and then writes `value`
// there, changing one field. The block sizes 24 and 36 are both refused: 24 is shorter than the
// 32-byte form, and 36 is not a multiple of 8.
TEST(SharedBufferTest, BadBlocksGiveNoObject) {
  struct Case {
    const char* name;
    size_t offset;
    uint64_t value;
    size_t width;
  } cases[] = {{"mode 3", 8, 3, 4},
               {"block size 24", 0, 24, 4},
               {"block size not a multiple of 8", 0, 36, 4},
               {"empty guid", 16, 0, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::RefPtr<SharedBuffer> buffer =
        MakeBuffer(base::SharedMemoryMode::Unrestricted);
    DriverBlob wire = SerializeObject(*buffer);
    std::memset(wire.data.data() + c.offset, 0, c.width);
    // `value` holds only 8 bytes, so at most 8 are copied. For the 16-byte GUID the memset has
    // already zeroed the rest, so with value 0 all 16 bytes end up zero.
    std::memcpy(wire.data.data() + c.offset, &c.value,
                std::min<size_t>(c.width, 8));
    EXPECT_FALSE(SharedBuffer::Deserialize(wire.data, wire.handles));
  }
  // Beyond the patched fields, a block cut to 24 bytes and a block sent with no handles are both
  // refused.
  DriverBlob wire =
      SerializeObject(*MakeBuffer(base::SharedMemoryMode::Unrestricted));
  EXPECT_FALSE(SharedBuffer::Deserialize(
      std::span<const uint8_t>(wire.data).first(24), wire.handles));
  EXPECT_FALSE(SharedBuffer::Deserialize(wire.data, {}));
}

TEST(SharedBufferTest, DuplicateFollowsTheRegionMode) {
  base::RefPtr<SharedBuffer> buffer =
      MakeBuffer(base::SharedMemoryMode::Writable);
  portalnet::ResultCode result = 0;
  // A read-only duplicate of a writable region turns the original region read-only as well, as the
  // next check shows. A later writable duplicate is therefore refused with a failed-precondition
  // result.
  base::RefPtr<SharedBuffer> read_only = buffer->Duplicate(true, &result);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(result, portalnet::kResultOk);
  EXPECT_EQ(buffer->region().mode(), base::SharedMemoryMode::ReadOnly);
  EXPECT_FALSE(buffer->Duplicate(false, &result));
  EXPECT_EQ(result, portalnet::kResultFailedPrecondition);

  base::RefPtr<SharedBuffer> writable =
      MakeBuffer(base::SharedMemoryMode::Writable);
  // A writable duplicate of a writable region leaves the original region unrestricted.
  EXPECT_TRUE(writable->Duplicate(false, &result));
  EXPECT_EQ(writable->region().mode(), base::SharedMemoryMode::Unrestricted);
}

TEST(WrappedPlatformHandleTest, RoundTripAndBadBlocks) {
  base::RefPtr<WrappedPlatformHandle> wrapped(new WrappedPlatformHandle(
      ScopedWinHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))));
  DriverBlob wire = SerializeObject(*wrapped);
  // Serializing moved the event handle out of the wrapper.
  EXPECT_FALSE(wrapped->handle().IsValid());

  // Second field 1, and two handles: refused, the handles still owned here.
  std::vector<uint8_t> bad = wire.data;
  // Byte 4 begins the second 32-bit field of the 8-byte block. Making it nonzero is enough for the
  // reader to refuse the block.
  bad[4] = 1;
  EXPECT_FALSE(WrappedPlatformHandle::Deserialize(bad, wire.handles));
  std::vector<ScopedWinHandle> two;
  // After that refusal the serialized handle is still in `wire.handles`, so it can be moved into
  // `two` next to a second event.
  two.push_back(std::move(wire.handles[0]));
  two.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(WrappedPlatformHandle::Deserialize(wire.data, two));
  // Dropping the extra event leaves exactly one handle, which the reader accepts.
  two.pop_back();

  base::RefPtr<WrappedPlatformHandle> restored =
      WrappedPlatformHandle::Deserialize(wire.data, two);
  ASSERT_TRUE(restored);
  // `SetEvent` succeeds only on a live event handle, so this shows the handle itself came through.
  EXPECT_TRUE(::SetEvent(restored->handle().Get()));
}

TEST(DriverOperationsTest, MemoryCloseAndRandomBytes) {
  portalnet::DriverHandle memory = 0;
  ASSERT_EQ(DriverAllocateSharedMemory(1000, &memory), portalnet::kResultOk);
  // The first field is the record's own size, so a full-size record has room for the region size.
  portalnet::SharedMemoryInfo info{sizeof(info), 0};
  EXPECT_EQ(DriverGetSharedMemoryInfo(memory, &info), portalnet::kResultOk);
  EXPECT_EQ(info.region_size, 1000u);
  // A record whose size is 8 covers only the size field and leaves no room for the region size, so
  // it is refused.
  portalnet::SharedMemoryInfo short_info{8, 0};
  EXPECT_EQ(DriverGetSharedMemoryInfo(memory, &short_info),
            portalnet::kResultInvalidArgument);

  void* address = nullptr;
  portalnet::DriverHandle mapping = 0;
  ASSERT_EQ(DriverMapSharedMemory(memory, &address, &mapping),
            portalnet::kResultOk);
  std::memcpy(address, "abc", 4);
  portalnet::DriverHandle copy = 0;
  // The duplicate shares the section, so a mapping of the copy reads the "abc" written through the
  // first mapping.
  ASSERT_EQ(DriverDuplicateSharedMemory(memory, &copy), portalnet::kResultOk);
  void* copy_address = nullptr;
  portalnet::DriverHandle copy_mapping = 0;
  ASSERT_EQ(DriverMapSharedMemory(copy, &copy_address, &copy_mapping),
            portalnet::kResultOk);
  EXPECT_STREQ(static_cast<char*>(copy_address), "abc");

  // A wrapped handle is not shared memory.
  portalnet::DriverHandle wrapped = DriverObject::ReleaseAsHandle(
      base::RefPtr<DriverObject>(new WrappedPlatformHandle(
          ScopedWinHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))));
  EXPECT_EQ(DriverGetSharedMemoryInfo(wrapped, &info),
            portalnet::kResultInvalidArgument);

  // Each handle handed out above is closed exactly once, and every close succeeds. Handle 0 names
  // no object and is refused.
  for (portalnet::DriverHandle h :
       {mapping, copy_mapping, copy, memory, wrapped})
    EXPECT_EQ(DriverClose(h), portalnet::kResultOk);
  EXPECT_EQ(DriverClose(0), portalnet::kResultInvalidArgument);

  uint8_t bytes[32] = {};
  EXPECT_EQ(DriverGenerateRandomBytes(sizeof(bytes), bytes),
            portalnet::kResultOk);
  // All 32 bytes come out zero by chance only with probability 2^-256, so this check is
  // effectively deterministic.
  EXPECT_NE(std::vector<uint8_t>(bytes, bytes + 32),
            std::vector<uint8_t>(32, 0));
  // A zero count and a null buffer are each refused.
  EXPECT_EQ(DriverGenerateRandomBytes(0, bytes),
            portalnet::kResultInvalidArgument);
  EXPECT_EQ(DriverGenerateRandomBytes(4, nullptr),
            portalnet::kResultInvalidArgument);
}

TEST(MappingTableTest, UnmapBufferReleasesOnlyRegisteredAddresses) {
  base::RefPtr<SharedBuffer> buffer =
      MakeBuffer(base::SharedMemoryMode::Unrestricted);
  base::RefPtr<SharedBufferMapping> mapping =
      SharedBufferMapping::Create(*buffer);
  ASSERT_TRUE(mapping);
  void* address = mapping->address();
  // The table now holds the only reference, so the view stays mapped after the local pointer is
  // gone.
  RegisterMapping(std::move(mapping));
  static_cast<char*>(address)[0] = 'x';  // Still mapped: the table holds it.
  // The table is keyed by the exact address the mapping began at, so an address inside the mapping
  // is not found.
  EXPECT_EQ(UnmapBuffer(static_cast<char*>(address) + 1),
            portalnet::kResultInvalidArgument);
  EXPECT_EQ(UnmapBuffer(address), portalnet::kResultOk);
  // The first unmap removed the entry, so the same address is now unknown.
  EXPECT_EQ(UnmapBuffer(address), portalnet::kResultInvalidArgument);
  // Other threads may reuse the freed range at once (a stack, a heap); only
  // a mapped view starting at the same address would mean it stayed mapped.
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(::VirtualQuery(address, &info, sizeof(info)), 0u);
  EXPECT_FALSE(info.State == MEM_COMMIT && info.Type == MEM_MAPPED &&
               info.AllocationBase == address);
}

}  // namespace
}  // namespace conduit::core
