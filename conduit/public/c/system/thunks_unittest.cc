#include "conduit/public/c/system/thunks.h"

#include <cstring>

#include "gtest/gtest.h"

namespace conduit {
namespace {

// What the fake operations saw.
struct Calls {
  int query_quota = 0;
  int reserve = 0;
  SystemHandle closed = 0;
  uint32_t reserved_size = 0;
};
Calls g_calls;

SystemResult FakeClose(SystemHandle handle) {
  g_calls.closed = handle;
  return 0;
}
SystemResult FakeCreatePipe(const void*, SystemHandle* end0,
                            SystemHandle* end1) {
  *end0 = 11;
  *end1 = 12;
  return 0;
}
SystemResult FakeQueryQuota(SystemHandle, uint32_t, const void*, uint64_t*,
                            uint64_t* usage) {
  ++g_calls.query_quota;
  *usage = 7;
  return 0;
}
SystemResult FakeReserve(SystemHandle, uint32_t size, uint32_t*) {
  ++g_calls.reserve;
  g_calls.reserved_size = size;
  return 0;
}

// A table of `size` bytes with the fakes in their slots.
void InstallFakeTable(uint32_t size) {
  SystemThunkTable table = {};
  table.size = size;
  table.slots[3 - 1] = reinterpret_cast<const void*>(&FakeClose);
  table.slots[5 - 1] = reinterpret_cast<const void*>(&FakeCreatePipe);
  table.slots[43 - 1] = reinterpret_cast<const void*>(&FakeQueryQuota);
  table.slots[46 - 1] = reinterpret_cast<const void*>(&FakeReserve);
  SetSystemThunks(table);
  g_calls = {};
}

// Runs first in a fresh child process, where no table was ever set.
TEST(SystemThunksDeathTest, AThunkBeforeTheTableStopsTheProcess) {
  EXPECT_DEATH(CloseConduitHandle(1),
               "Conduit has not been initialized in this process. You must "
               "call conduit::core::Init\\(\\) as an embedder.");
}

TEST(SystemThunksTest, ForwardsArgumentsAndResults) {
  InstallFakeTable(376);
  EXPECT_EQ(CloseConduitHandle(0x1234567890ull), 0u);
  EXPECT_EQ(g_calls.closed, 0x1234567890ull);
  SystemHandle end0 = 0;
  SystemHandle end1 = 0;
  EXPECT_EQ(CreateMessagePipe(nullptr, &end0, &end1), 0u);
  EXPECT_EQ(end0, 11u);
  EXPECT_EQ(end1, 12u);
}

// Slot n is reached only when the table is longer than 8·n bytes.
TEST(SystemThunksTest, ASlotBeyondTheTableIsUnimplemented) {
  struct Case {
    uint32_t size;
    bool reaches_slot_43;
    bool reaches_slot_46;
  };
  const Case cases[] = {
      {376, true, true},  {369, true, true},   {368, true, false},
      {345, true, false}, {344, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    InstallFakeTable(c.size);
    uint64_t limit = 0;
    uint64_t usage = 0;
    EXPECT_EQ(QueryQuota(1, 0, nullptr, &limit, &usage),
              c.reaches_slot_43 ? kSystemResultOk : kSystemResultUnimplemented);
    EXPECT_EQ(g_calls.query_quota, c.reaches_slot_43 ? 1 : 0);
    EXPECT_EQ(ReserveMessageCapacity(1, 99, nullptr),
              c.reaches_slot_46 ? kSystemResultOk : kSystemResultUnimplemented);
    EXPECT_EQ(g_calls.reserve, c.reaches_slot_46 ? 1 : 0);
  }
}

// An empty slot inside the table answers like a missing one instead of
// calling through null.
TEST(SystemThunksTest, AnEmptySlotIsUnimplemented) {
  InstallFakeTable(376);
  SystemHandle message = 0;
  EXPECT_EQ(CreateMessageObject(nullptr, &message), kSystemResultUnimplemented);
}

}  // namespace
}  // namespace conduit
