/*
 * Tests PlatformHandle against real event handles: which records FromRawStruct accepts, that
 * ReleaseToRawStruct hands a handle over without closing it, that moves close exactly the
 * displaced handle, and that Reset keeps the last error and leaves pseudo handles alone.
 */
#include "conduit/public/cpp/platform/platform_handle.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace conduit {
namespace {

base::win::ScopedWinHandle NewEvent() {
  return base::win::ScopedWinHandle(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// GetHandleInformation succeeds only for a handle open in this process, so a false result after
// Reset or a move shows that the close happened.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

uint64_t ValueOf(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

TEST(PlatformHandleTest, FromRawStruct) {
  base::win::ScopedWinHandle event = NewEvent();
  const uint64_t real = ValueOf(event.Get());
  // The first three cases fail the size or type check and give an empty handle; the next three
  // have the Windows type but a value that is not real, so the kind is kHandle with value 0; only
  // the last keeps its value.
  struct Case {
    PlatformHandleRecord record;
    PlatformHandle::Type type;
    uint64_t value;
  } cases[] = {
      {{15, 3, real}, PlatformHandle::Type::kNone, 0},
      {{16, 0, real}, PlatformHandle::Type::kNone, 0},
      {{16, 1, real}, PlatformHandle::Type::kNone, 0},
      {{16, 3, ~uint64_t{0}}, PlatformHandle::Type::kHandle, 0},
      {{16, 3, 0xFFFFFFF4u}, PlatformHandle::Type::kHandle, 0},
      {{16, 3, 0}, PlatformHandle::Type::kHandle, 0},
      {{16, 3, real}, PlatformHandle::Type::kHandle, real},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record.struct_size << " "
                                    << c.record.type << " " << c.record.value);
    PlatformHandle handle = PlatformHandle::FromRawStruct(c.record);
    EXPECT_EQ(handle.type(), c.type);
    EXPECT_EQ(handle.value(), c.value);
    // Only the real handle is owned; it goes back to the event's owner.
    if (handle.is_valid()) (void)handle.TakeHandle().TakePointer();
  }
}

TEST(PlatformHandleTest, ReleaseToRawStructHandsOverWithoutClosing) {
  // Every field starts out non-zero, so each expectation below proves that ReleaseToRawStruct
  // wrote that field.
  PlatformHandleRecord record = {0, 9, 9};
  PlatformHandle::ReleaseToRawStruct(PlatformHandle(), &record);
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, 0u);
  EXPECT_EQ(record.value, 0u);

  // Kind 1 with a value that is not real.
  record = {};
  PlatformHandle::ReleaseToRawStruct(
      PlatformHandle::FromRawStruct({16, 3, ~uint64_t{0}}), &record);
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, 3u);
  EXPECT_EQ(record.value, 0u);

  PlatformHandle handle(NewEvent());
  const HANDLE raw = handle.GetHandle();
  PlatformHandle::ReleaseToRawStruct(std::move(handle), &record);
  EXPECT_EQ(record.type, 3u);
  EXPECT_EQ(record.value, ValueOf(raw));
  // Still open, because handing the handle over to the record closed nothing.
  EXPECT_TRUE(IsOpen(raw));
  // And back: the same handle, owned again.
  PlatformHandle back = PlatformHandle::FromRawStruct(record);
  EXPECT_EQ(back.GetHandle(), raw);
  back.Reset();
  EXPECT_FALSE(IsOpen(raw));
}

TEST(PlatformHandleTest, OwnershipMovesAndClosesOnce) {
  PlatformHandle first(NewEvent());
  const HANDLE raw = first.GetHandle();
  PlatformHandle second(std::move(first));
  EXPECT_EQ(first.type(), PlatformHandle::Type::kNone);
  EXPECT_EQ(first.value(), 0u);
  EXPECT_EQ(second.GetHandle(), raw);

  PlatformHandle third(NewEvent());
  const HANDLE replaced = third.GetHandle();
  third = std::move(second);
  // Move-assignment closed the event that third held before taking the one from second.
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_TRUE(IsOpen(raw));

  // Release forgets without closing.
  third.Release();
  EXPECT_TRUE(IsOpen(raw));
  // Release left the event with no owner, so it is closed here to avoid a leak.
  base::win::ScopedWinHandle(raw).Close();
}

TEST(PlatformHandleTest, ResetKeepsTheLastErrorAndSparesPseudoHandles) {
  PlatformHandle handle(NewEvent());
  ::SetLastError(ERROR_ACCESS_DENIED);
  handle.Reset();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(handle.is_handle());

  // The current-process pseudo handle is held but never closed.
  PlatformHandle pseudo =
      PlatformHandle::FromRawStruct({16, 3, ValueOf(::GetCurrentProcess())});
  EXPECT_TRUE(pseudo.is_handle());
  EXPECT_FALSE(pseudo.is_valid());
  // FromRawStruct stored 0 for the pseudo value, so this Reset has nothing to close.
  pseudo.Reset();
}

}  // namespace
}  // namespace conduit
