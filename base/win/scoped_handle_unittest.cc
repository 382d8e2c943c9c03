/*
 * Tests ScopedWinHandle on real events from NewEvent: ownership through moves, replacing and
 * taking, null and pseudo-handle values, the kept last error, and a close of a value that is not
 * open. It then tests the handle verifier: its exported getter, how a library resolves the shared
 * instance, and tracking with the faults that end the process.
 */
#include "base/win/scoped_handle.h"

#include <thread>
#include <utility>

#include "base/win/handle_verifier.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Each call gives a fresh, real handle for a test to own.
HANDLE NewEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return event;
}

// GetHandleInformation fails on a value that is not open in this process.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags);
}

TEST(ScopedWinHandleTest, OwnsAndCloses) {
  HANDLE event = NewEvent();
  {
    ScopedWinHandle handle(event);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.Get(), event);
    ScopedWinHandle moved(std::move(handle));
    EXPECT_FALSE(handle.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.Get(), event);
    EXPECT_TRUE(IsOpen(event));
  }
  EXPECT_FALSE(IsOpen(event));

  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  ScopedWinHandle handle(first);
  handle.Set(second);
  EXPECT_FALSE(IsOpen(first));
  HANDLE taken = handle.TakePointer();
  EXPECT_EQ(taken, second);
  EXPECT_FALSE(handle.IsValid());
  EXPECT_TRUE(IsOpen(second));
  ::CloseHandle(taken);
}

TEST(ScopedWinHandleTest, PseudoHandlesAreNeverHeld) {
  // On the low 32 bits, the current process and INVALID_HANDLE_VALUE are -1 and the current thread
  // is -2. Both -12 and 0x1FFFFFFF4 end in 0xFFFFFFF4, the first value IsHandleValid rejects.
  const HANDLE values[] = {
      ::GetCurrentProcess(),
      ::GetCurrentThread(),
      INVALID_HANDLE_VALUE,
      reinterpret_cast<HANDLE>(static_cast<intptr_t>(-12)),
      // Judged on the low 32 bits only.
      reinterpret_cast<HANDLE>(uintptr_t{0x00000001FFFFFFF4}),
  };
  for (HANDLE value : values) {
    ScopedWinHandle handle(value);
    EXPECT_FALSE(handle.IsValid()) << value;
    EXPECT_EQ(handle.Get(), nullptr);
    ScopedWinHandle moved(std::move(handle));
    EXPECT_EQ(moved.Get(), nullptr);
  }
  // 0xFFFFFFF0 (-16) is just below that limit, so it counts as a real handle.
  EXPECT_TRUE(ScopedWinHandle::IsHandleValid(
      reinterpret_cast<HANDLE>(uintptr_t{0xFFFFFFF0})));
  // Destroying those holders closed nothing: the process is still ours.
  EXPECT_TRUE(IsOpen(::GetCurrentProcess()));
}

TEST(ScopedWinHandleTest, KeepsLastError) {
  ScopedWinHandle handle(NewEvent());
  ::SetLastError(ERROR_ACCESS_DENIED);
  // The move only swaps pointers, so no call touches the last error.
  ScopedWinHandle moved(std::move(handle));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE second = NewEvent();
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Set saves GetLastError before closing and restores it afterwards, so the close leaves no trace
  // in the error.
  moved.Set(second);  // closes the first event
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ScopedWinHandleDeathTest, ClosingAHandleThatIsNotOpenStops) {
  // Far above any value the handle table hands out here; a value closed a
  // moment ago could already be reused by the time the holder closes it.
  const HANDLE not_open = reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFF00});
  // The test makes sure the value is not open, so any death below comes from closing it.
  DWORD flags = 0;
  ASSERT_FALSE(::GetHandleInformation(not_open, &flags));
  // 0x7FFFFF00 is below the pseudo-handle limit, so the holder's destructor does try to close it.
  EXPECT_DEATH({ ScopedWinHandle handle(not_open); }, "");
}

TEST(HandleVerifierTest, TheExecutableExportsAnEnabledVerifier) {
  auto exported =
      reinterpret_cast<GetHandleVerifierFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  ASSERT_EQ(exported, &GetHandleVerifier);
  HandleVerifier* verifier = GetHandleVerifier();
  ASSERT_TRUE(verifier);
  EXPECT_EQ(GetHandleVerifier(), verifier);
  EXPECT_TRUE(verifier->enabled());
  EXPECT_EQ(verifier->OwnerModule(), ::GetModuleHandleW(nullptr));
}

// HostExport answers whatever this points at, so the test can switch between a host that has a
// verifier and one that answers null.
HandleVerifier* g_host_verifier = nullptr;
HandleVerifier* HostExport() { return g_host_verifier; }
HandleVerifier* OwnFunction() { return nullptr; }

TEST(HandleVerifierTest, LibrariesShareTheHostInstance) {
  HandleVerifier host(true);
  g_host_verifier = &host;
  bool enabled = true;
  // A library inside a host that exports the function: the host's.
  EXPECT_EQ(internal::ResolveSharedHandleVerifier(&HostExport, &OwnFunction,
                                                  &enabled),
            &host);
  // The host answers null: a disabled one of the library's own.
  g_host_verifier = nullptr;
  EXPECT_EQ(internal::ResolveSharedHandleVerifier(&HostExport, &OwnFunction,
                                                  &enabled),
            nullptr);
  EXPECT_FALSE(enabled);
  // No export in the host: disabled as well.
  enabled = true;
  EXPECT_EQ(
      internal::ResolveSharedHandleVerifier(nullptr, &OwnFunction, &enabled),
      nullptr);
  EXPECT_FALSE(enabled);
  // The executable itself: enabled.
  EXPECT_EQ(internal::ResolveSharedHandleVerifier(&OwnFunction, &OwnFunction,
                                                  &enabled),
            nullptr);
  EXPECT_TRUE(enabled);
}

// Only the addresses serve as owner identities. The equal values don't matter, because the two
// objects are distinct.
const int kOwner = 0;
const int kOtherOwner = 0;

TEST(HandleVerifierTest, TracksAndUntracks) {
  HandleVerifier verifier(true);
  HANDLE event = NewEvent();
  verifier.Track(event, &kOwner, nullptr, nullptr);
  verifier.CheckForeignClose(NewEvent(), 7);  // not tracked: fine (leaks)
  verifier.Untrack(event, &kOwner, nullptr, nullptr);
  // Tracked anew after it was untracked.
  verifier.Track(event, &kOwner, nullptr, nullptr);
  verifier.Untrack(event, &kOwner, nullptr, nullptr);

  verifier.Track(event, &kOwner, nullptr, nullptr);
  verifier.TurnOff();
  EXPECT_FALSE(verifier.enabled());
  // Off: nothing is checked any more.
  verifier.Track(event, &kOwner, nullptr, nullptr);
  verifier.Untrack(event, &kOtherOwner, nullptr, nullptr);
  verifier.Untrack(NewEvent(), &kOwner, nullptr, nullptr);
  verifier.CheckForeignClose(event, 7);
  EXPECT_TRUE(verifier.Close(event));
}

TEST(HandleVerifierDeathTest, Faults) {
  HandleVerifier verifier(true);
  HANDLE event = NewEvent();
  // Each EXPECT_DEATH runs in a child process, so the parent's verifier never sees these calls and
  // event is untracked again at each one.
  EXPECT_DEATH(
      {
        verifier.Track(event, &kOwner, nullptr, nullptr);
        verifier.Track(event, &kOwner, nullptr, nullptr);
      },
      "fault 0\\.");
  EXPECT_DEATH(verifier.Untrack(event, &kOwner, nullptr, nullptr),
               "fault 1\\.");
  EXPECT_DEATH(
      {
        verifier.Track(event, &kOwner, nullptr, nullptr);
        verifier.Untrack(event, &kOtherOwner, nullptr, nullptr);
      },
      "fault 2\\.");
  // A foreign close of a tracked handle, reported from another thread, dies with the number that
  // was passed (9).
  EXPECT_DEATH(
      {
        verifier.Track(event, &kOwner, nullptr, nullptr);
        std::thread([&] { verifier.CheckForeignClose(event, 9); }).join();
      },
      "fault 9\\.");
}

}  // namespace
}  // namespace base::win
