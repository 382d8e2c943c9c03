/*
 * Unit tests for the allocator's random source and new-handler hook. Xorshift steps are checked
 * against fixed states, seeding against the process generator, hints against their range and
 * alignment, and CallNewHandler against a handler installed through the run-time library.
 */
#include "base/memory/allocator/allocator_random.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Each case gives the state before one Next and the expected state and result after it. For {1,
// 2}: t = 1 ^ (1 << 23) = 0x800001, new s1 = 0x800001 ^ 2 ^ 0x40 ^ 0 = 0x800043, and (0x800043 +
// 2) >> 32 = 0.
TEST(AllocatorRandomTest, XorshiftSteps) {
  struct Case {
    uint64_t s0, s1;
    uint64_t new_s1;
    uint32_t result;
  };
  const Case cases[] = {
      {1, 2, 0x800043, 0},
      {0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x4C3B73557711E6F7, 0x4B182DED},
  };
  for (const Case& c : cases) {
    AllocatorRandom random{c.s0, c.s1};
    EXPECT_EQ(random.Next(), c.result);
    // Next always moves the old s1 into s0.
    EXPECT_EQ(random.s0, c.s1);
    EXPECT_EQ(random.s1, c.new_s1);
  }
}

TEST(AllocatorRandomTest, SeedReadsTheProcessGenerator) {
  AllocatorRandom a;
  AllocatorRandom b;
  a.Seed();
  b.Seed();
  // 128 random bits coinciding is not a realistic outcome.
  EXPECT_FALSE(a.s0 == b.s0 && a.s1 == b.s1);
  // An all-zero state would make xorshift return zero forever.
  EXPECT_FALSE(a.s0 == 0 && a.s1 == 0);
}

TEST(AllocatorRandomTest, ReservationHintsAreAlignedAndAboveTwoGiB) {
  for (int i = 0; i < 1000; ++i) {
    uintptr_t hint = RandomReservationHint();
    EXPECT_GE(hint, 0x80000000u);
    EXPECT_LE(hint, 0x80000000ull + (1ull << 47) - 0x10000);
    // The low 16 bits are masked off before adding 2 GiB, so every hint is a multiple of 64 KiB.
    EXPECT_EQ(hint & 0xFFFF, 0u);
  }
}

using NewHandler = int(__cdecl*)(size_t);
using SetNewHandlerFunction = NewHandler(__cdecl*)(NewHandler);

// Looked up by name from msvcrt.dll, as CallNewHandler does for its query function.
SetNewHandlerFunction ResolveSetNewHandler() {
  return reinterpret_cast<SetNewHandlerFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"msvcrt.dll"),
                     "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
}

int g_handler_calls = 0;
size_t g_handler_size = 0;

int RecordingHandler(size_t size) {
  ++g_handler_calls;
  g_handler_size = size;
  // Reports memory freed on the first call only, so the second CallNewHandler sees 0.
  return g_handler_calls == 1 ? 1 : 0;
}

TEST(AllocatorRandomTest, CallNewHandlerForwardsTheSizeAndTheAnswer) {
  SetNewHandlerFunction set_new_handler = ResolveSetNewHandler();
  ASSERT_NE(set_new_handler, nullptr);
  // Clears the handler first so that CallNewHandler(10) finds none and never reaches
  // RecordingHandler; that is why only two calls are counted.
  NewHandler previous = set_new_handler(nullptr);
  EXPECT_FALSE(CallNewHandler(10));
  set_new_handler(&RecordingHandler);
  EXPECT_TRUE(CallNewHandler(123));
  EXPECT_FALSE(CallNewHandler(456));
  // Puts the previous handler back before the checks, so a failing expectation cannot leave the
  // recording handler installed.
  set_new_handler(previous);
  EXPECT_EQ(g_handler_calls, 2);
  EXPECT_EQ(g_handler_size, 456u);
}

}  // namespace
}  // namespace base::allocator
