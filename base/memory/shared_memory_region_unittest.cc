/*
 * Checks shared memory regions, their typed wrappers, the views mapped from them and the
 * process-wide reservation budget against real Windows sections. Small helpers probe a raw handle
 * directly by mapping it, duplicating it with chosen rights, or asking whether it is still open.
 * Each test can then compare the rights a handle really carries with what the region reports.
 * CountingMapper sits between a region and the default mapper and records the offset and size the
 * region asks for and where unmapping starts. Cases that must trap, or must run in a second
 * process, go through RunChildTest, and the matching child test skips itself unless it is the
 * child run.
 */
#include "base/memory/shared_memory_region.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <utility>

#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_security_policy.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory_dump_provider_registry.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Expected allocation granularity. The creation test asserts that a one-byte section's view spans
// exactly this much, and the mapping tests work out their offsets from it.
constexpr uint64_t kGranularity = 65536;
// Same value as the budget limit in the security policy, 32 GiB - 1.
constexpr uint64_t kTotalLimit = 0x7FFFFFFFFull;

// The reservation total is 0 exactly when the largest single reservation
// still fits.
bool ReservationTotalIsZero() {
  // With 64 KiB granules this asks for 32 GiB - 64 KiB (0x7FFFF0000). Totals are always whole
  // granules, so the probe fits only when the total is 0; with 64 KiB already held the sum would
  // be 0x800000000, one past the limit.
  const size_t largest = (kTotalLimit + 1) - kGranularity;
  if (!AcquireSharedMemoryReservation(largest)) return false;
  // The probe is handed back at once so that checking the total does not change it.
  ReleaseSharedMemoryReservation(largest);
  return true;
}

bool MapsWith(HANDLE section, DWORD access) {
  // Offset 0 and size 0 map from the start to the end of the section, so the check covers the
  // whole section with the requested access.
  void* view = ::MapViewOfFile(section, access, 0, 0, 0);
  // A failed MapViewOfFile is read as the handle lacking the requested right.
  if (!view) return false;
  ::UnmapViewOfFile(view);
  return true;
}

bool HandleIsOpen(HANDLE handle) {
  DWORD flags = 0;
  // GetHandleInformation fails on a closed handle value; the tests use this to show that Take
  // closed a handle it refused.
  return ::GetHandleInformation(handle, &flags) != 0;
}

HANDLE DuplicateRaw(HANDLE handle, DWORD rights, DWORD options) {
  // Copies within this process. With DUPLICATE_SAME_ACCESS the copy keeps the source's rights and
  // `rights` is ignored; otherwise the copy gets exactly `rights`. The result stays nullptr when
  // the system refuses.
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy,
                    rights, FALSE, options);
  return copy;
}

// Counts calls and forwards to the default mapper.
class CountingMapper : public SharedMemoryMapper {
 public:
  // Records the aligned offset and length the region computed, not the caller's window, before
  // forwarding.
  std::optional<std::span<uint8_t>> Map(HANDLE section, bool writable,
                                        uint64_t offset, size_t size) override {
    ++maps;
    last_offset = offset;
    last_size = size;
    return SharedMemoryMapper::GetDefaultInstance()->Map(section, writable,
                                                         offset, size);
  }
  void Unmap(std::span<uint8_t> mapping) override {
    ++unmaps;
    // Keeps the start of the span handed back, which the mapping test checks is granule aligned.
    unmapped_start = mapping.data();
    SharedMemoryMapper::GetDefaultInstance()->Unmap(mapping);
  }

  int maps = 0;
  int unmaps = 0;
  uint64_t last_offset = 0;
  size_t last_size = 0;
  uint8_t* unmapped_start = nullptr;
};

TEST(SharedMemoryRegionTest, CreateChecksTheSize) {
  // 0x7FFF0001 is below kSizeLimit yet expected to be refused: rounded up to 64 KiB it becomes
  // 0x80000000, exactly kSizeLimit. 0x7FFF0000 is already a multiple and passes, while 0 and
  // UINT64_MAX are refused.
  struct {
    uint64_t size;
    bool valid;
  } cases[] = {
      {0, false},          {1, true},           {0x7FFF0000, true},
      {0x7FFF0001, false}, {UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(c.size);
    EXPECT_EQ(c.valid, region.IsValid()) << c.size;
    // Only created regions carry a size, mode and guid to check.
    if (!region.IsValid()) continue;
    EXPECT_EQ(c.size, region.size());
    EXPECT_EQ(SharedMemoryMode::Writable, region.mode());
    EXPECT_TRUE(region.guid().has_value());
  }

  // The section is rounded up to the granularity while the region keeps the
  // size asked for.
  SharedMemoryRegion one = SharedMemoryRegion::CreateWritable(1);
  // Mapping the whole section shows its real extent, which VirtualQuery reports as one 64 KiB
  // region for a one-byte request.
  void* view = ::MapViewOfFile(one.GetHandle(), FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_NE(0u, ::VirtualQuery(view, &info, sizeof(info)));
  EXPECT_EQ(kGranularity, info.RegionSize);
  ::UnmapViewOfFile(view);
  EXPECT_EQ(1u, one.size());

  // Each creation draws its own guid, so two regions of equal size still differ.
  EXPECT_NE(SharedMemoryRegion::CreateUnrestricted(10).guid(),
            SharedMemoryRegion::CreateUnrestricted(10).guid());
}

TEST(SharedMemoryRegionTest, ConversionToReadOnlyDropsTheWriteRight) {
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(4096);
  ASSERT_TRUE(region.IsValid());
  // A fresh Writable region's handle still allows writable views.
  EXPECT_TRUE(MapsWith(region.GetHandle(), FILE_MAP_WRITE));
  const auto guid = region.guid();

  ASSERT_TRUE(region.ConvertToReadOnly());
  EXPECT_EQ(SharedMemoryMode::ReadOnly, region.mode());
  // Conversion keeps the region's identity: the guid survives.
  EXPECT_EQ(guid, region.guid());
  EXPECT_FALSE(MapsWith(region.GetHandle(), FILE_MAP_WRITE));
  EXPECT_TRUE(MapsWith(region.GetHandle(), FILE_MAP_READ));
  // Asking explicitly for FILE_MAP_WRITE while duplicating must fail too, so the write right
  // cannot be regained from the read-only handle.
  EXPECT_EQ(nullptr, DuplicateRaw(region.GetHandle(), FILE_MAP_WRITE, 0));

  SharedMemoryRegion unrestricted = SharedMemoryRegion::CreateWritable(4096);
  ASSERT_TRUE(unrestricted.ConvertToUnrestricted());
  EXPECT_EQ(SharedMemoryMode::Unrestricted, unrestricted.mode());
  // Converting to Unrestricted keeps the write right.
  EXPECT_TRUE(MapsWith(unrestricted.GetHandle(), FILE_MAP_WRITE));

  SharedMemoryRegion invalid;
  // An empty region reports failure instead of trapping. Converting a valid region that is no
  // longer Writable traps instead (see MisuseChild).
  EXPECT_FALSE(invalid.ConvertToReadOnly());
  EXPECT_FALSE(invalid.ConvertToUnrestricted());
}

TEST(SharedMemoryRegionTest, TakeChecksTheHandleAgainstTheMode) {
  SharedMemoryRegion writable = SharedMemoryRegion::CreateWritable(100);
  SharedMemoryRegion read_only = SharedMemoryRegion::CreateWritable(100);
  ASSERT_TRUE(read_only.ConvertToReadOnly());
  // Read-only handles are refused for both writable modes, and a writable handle is refused for
  // ReadOnly. A writable handle under Unrestricted is accepted.
  struct {
    const SharedMemoryRegion* source;
    SharedMemoryMode mode;
    std::optional<SharedMemoryTakeError> error;
  } cases[] = {
      {&read_only, SharedMemoryMode::ReadOnly, std::nullopt},
      {&writable, SharedMemoryMode::ReadOnly,
       SharedMemoryTakeError::WritableHandleForReadOnlyMode},
      {&read_only, SharedMemoryMode::Unrestricted,
       SharedMemoryTakeError::ReadOnlyHandleForWritableMode},
      {&read_only, SharedMemoryMode::Writable,
       SharedMemoryTakeError::ReadOnlyHandleForWritableMode},
      {&writable, SharedMemoryMode::Unrestricted, std::nullopt},
  };
  for (const auto& c : cases) {
    // Take owns whatever it gets, so each case hands it a private copy and the source regions stay
    // usable for later cases.
    HANDLE raw = DuplicateRaw(c.source->GetHandle(), 0, DUPLICATE_SAME_ACCESS);
    ASSERT_NE(raw, nullptr);
    auto result = SharedMemoryRegion::Take(win::ScopedWinHandle(raw), c.mode,
                                           100, c.source->guid());
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<SharedMemoryTakeError>(result));
      EXPECT_EQ(*c.error, std::get<SharedMemoryTakeError>(result));
      // A refused handle is closed rather than left open for the caller.
      EXPECT_FALSE(HandleIsOpen(raw));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SharedMemoryRegion>(result));
    const SharedMemoryRegion& taken = std::get<SharedMemoryRegion>(result);
    EXPECT_TRUE(taken.IsValid());
    EXPECT_EQ(c.mode, taken.mode());
    EXPECT_EQ(100u, taken.size());
    // The guid passed to Take comes back unchanged on the region.
    EXPECT_EQ(c.source->guid(), taken.guid());
  }
}

TEST(SharedMemoryRegionTest, TakeGivesAnEmptyRegionForUnusableInput) {
  SharedMemoryRegion region = SharedMemoryRegion::CreateUnrestricted(100);
  // A valid handle with an impossible size, a size of 0, and no handle.
  for (uint64_t size : {uint64_t{1} << 31, uint64_t{0}, UINT64_MAX}) {
    // Each attempt consumes its handle, so each gets a fresh copy. 1 << 31 equals kSizeLimit and
    // is refused, as are 0 and UINT64_MAX.
    HANDLE raw = DuplicateRaw(region.GetHandle(), 0, DUPLICATE_SAME_ACCESS);
    auto result = SharedMemoryRegion::Take(win::ScopedWinHandle(raw),
                                           SharedMemoryMode::Unrestricted, size,
                                           region.guid());
    ASSERT_TRUE(std::holds_alternative<SharedMemoryRegion>(result));
    EXPECT_FALSE(std::get<SharedMemoryRegion>(result).IsValid());
    // The handle is closed even though Take returned a region rather than an error.
    EXPECT_FALSE(HandleIsOpen(raw));
  }
  // An empty handle yields an empty region, not an error, even with a nonzero size.
  auto none = SharedMemoryRegion::Take(
      win::ScopedWinHandle(), SharedMemoryMode::ReadOnly, 10, std::nullopt);
  EXPECT_FALSE(std::get<SharedMemoryRegion>(none).IsValid());

  // A handle that is not a section at all.
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto not_section =
      SharedMemoryRegion::Take(win::ScopedWinHandle(event),
                               SharedMemoryMode::ReadOnly, 10, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SharedMemoryRegion>(not_section));
  EXPECT_FALSE(std::get<SharedMemoryRegion>(not_section).IsValid());
  // Take closes the event handle as well.
  EXPECT_FALSE(HandleIsOpen(event));

  // An image section.
  wchar_t path[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
  win::ScopedWinHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  // SEC_IMAGE maps the test's own executable as an image section, which Take must refuse as shared
  // memory.
  HANDLE image = ::CreateFileMappingW(file.Get(), nullptr,
                                      PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
  ASSERT_NE(image, nullptr);
  auto image_result =
      SharedMemoryRegion::Take(win::ScopedWinHandle(image),
                               SharedMemoryMode::ReadOnly, 10, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SharedMemoryRegion>(image_result));
  EXPECT_FALSE(std::get<SharedMemoryRegion>(image_result).IsValid());
  EXPECT_FALSE(HandleIsOpen(image));
}

TEST(SharedMemoryRegionTest, DuplicateMoveAndTakeHandle) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(5000);
  ASSERT_TRUE(region.IsValid());
  UnrestrictedSharedRegion copy = region.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  // Duplicate makes a new handle to the same section, keeping the guid and size.
  EXPECT_NE(region.platform_region().GetHandle(),
            copy.platform_region().GetHandle());
  EXPECT_EQ(region.platform_region().guid(), copy.platform_region().guid());
  EXPECT_EQ(5000u, copy.platform_region().size());

  // Both handles reach the same memory.
  WritableSharedMemoryView first = region.MapAt(0, 5000);
  WritableSharedMemoryView second = copy.MapAt(0, 5000);
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  // Writing the last byte through one handle and reading it through the other proves both reach
  // one section.
  first.memory()[4999] = 42;
  EXPECT_EQ(42, second.memory()[4999]);

  SharedMemoryRegion read_only = SharedMemoryRegion::CreateWritable(10);
  ASSERT_TRUE(read_only.ConvertToReadOnly());
  // Read-only regions may be duplicated; only Writable ones trap.
  SharedMemoryRegion read_only_copy = read_only.Duplicate();
  EXPECT_TRUE(read_only_copy.IsValid());
  EXPECT_EQ(read_only.guid(), read_only_copy.guid());
  // Duplicating an empty region gives an empty region.
  EXPECT_FALSE(SharedMemoryRegion().Duplicate().IsValid());

  // TakePlatformRegion moves the region out, which leaves the wrapper invalid.
  SharedMemoryRegion moved = copy.TakePlatformRegion();
  EXPECT_FALSE(copy.IsValid());
  EXPECT_TRUE(moved.IsValid());
  win::ScopedWinHandle handle = moved.TakeHandle();
  EXPECT_FALSE(moved.IsValid());
  // After TakeHandle the region is empty, but the handle it gave out still carries the write
  // right.
  EXPECT_TRUE(MapsWith(handle.Get(), FILE_MAP_WRITE));

  region.Destroy();
  EXPECT_FALSE(region.IsValid());
}

TEST(SharedMemoryRegionTest, MisuseStopsTheProcess) {
  // Each misuse runs in its own child process, since a trap ends the process. EXCEPTION_BREAKPOINT
  // as the exit code means the child stopped at the trap rather than exiting normally.
  if (!test::IsChildRun()) {
    for (const wchar_t* which :
         {L"duplicate-writable", L"convert-read-only", L"create-read-only",
          L"wrap-other-mode", L"take-or-trap"}) {
      // The wide case name is narrowed character by character for the failure message; the names
      // are plain ASCII.
      EXPECT_EQ(test::RunChildTest("SharedMemoryRegionTest.MisuseChild", which),
                static_cast<DWORD>(EXCEPTION_BREAKPOINT))
          << std::string(which, which + wcslen(which));
    }
  }
}

TEST(SharedMemoryRegionTest, MisuseChild) {
  // Skipped in the normal run so that no trap ends the test runner itself.
  if (!test::IsChildRun()) GTEST_SKIP();
  const std::wstring which = test::ChildArgument();
  // Every case starts from a 10-byte Writable region.
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(10);
  if (which == L"duplicate-writable") {
    // Writable is the creator's private mode, so Duplicate traps.
    region.Duplicate();
  } else if (which == L"convert-read-only") {
    region.ConvertToReadOnly();
    // The first call succeeds and leaves the region ReadOnly. The second call converts a region
    // that is no longer Writable, and it traps.
    region.ConvertToReadOnly();
  } else if (which == L"create-read-only") {
    // Create refuses ReadOnly mode by trapping.
    SharedMemoryRegion::Create(SharedMemoryMode::ReadOnly, 10);
  } else if (which == L"wrap-other-mode") {
    // A valid Writable region in the Unrestricted wrapper fails the mode CHECK in
    // TypedSharedRegion.
    UnrestrictedSharedRegion::Deserialize(std::move(region));
  } else if (which == L"take-or-trap") {
    // The handle still has the write right, so Take would report WritableHandleForReadOnlyMode;
    // TakeOrTrap turns that into a trap.
    SharedMemoryRegion::TakeOrTrap(
        region.TakeHandle(), SharedMemoryMode::ReadOnly, 10, std::nullopt);
  }
  // Reaching here fails the case: a normal exit is not the trap.
}

TEST(SharedMemoryMappingTest, WindowsStartAtTheRequestedByte) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(200000);
  CountingMapper mapper;
  {
    // 70000 rounds down to the granule boundary 65536. The mapper is asked for 70000 + 1000 -
    // 65536 = 5464 bytes, and the returned span starts 70000 - 65536 = 4464 bytes into the system
    // view.
    WritableSharedMemoryView view = region.MapAt(70000, 1000, &mapper);
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(65536u, mapper.last_offset);
    EXPECT_EQ(5464u, mapper.last_size);
    EXPECT_EQ(1000u, view.memory().size());
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_NE(0u, ::VirtualQuery(view.memory().data(), &info, sizeof(info)));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(info.AllocationBase) + 4464,
              view.memory().data());
    // The byte is written through the narrow window and read back at absolute offset 70000 through
    // a whole-region view.
    view.memory()[0] = 9;

    // No mapper is passed, so this view goes through the default mapper and is not counted.
    WritableSharedMemoryView whole = region.MapAt(0, 200000);
    ASSERT_TRUE(whole.IsValid());
    EXPECT_EQ(9, whole.memory()[70000]);
    // While the views live, their reservations hold the total above 0.
    EXPECT_FALSE(ReservationTotalIsZero());
  }
  // The whole view is unmapped from its own start.
  EXPECT_EQ(1, mapper.unmaps);
  // Unmapping starts at the aligned base, not at the byte the caller saw. Once both views are gone
  // the total is back to 0.
  EXPECT_EQ(0u,
            reinterpret_cast<uintptr_t>(mapper.unmapped_start) % kGranularity);
  EXPECT_TRUE(ReservationTotalIsZero());
}

TEST(SharedMemoryMappingTest, RefusalsLeaveTheTotalUnchanged) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(200000);
  CountingMapper mapper;
  // The cases are an empty window, windows running past the 200000-byte region or starting at its
  // end, and offset/size pairs whose sum overflows. Each is refused before any reservation or
  // mapper call.
  struct {
    uint64_t offset;
    size_t size;
  } cases[] = {
      {0, 0}, {199999, 2}, {200000, 1}, {UINT64_MAX, 2}, {1, SIZE_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(region.MapAt(c.offset, c.size, &mapper).IsValid())
        << c.offset << " " << c.size;
    // The total must be 0 after each refusal, not just after the loop.
    EXPECT_TRUE(ReservationTotalIsZero());
  }
  EXPECT_EQ(0, mapper.maps);
  // Default-constructed wrappers have no region and map nothing.
  EXPECT_FALSE(UnrestrictedSharedRegion().MapAt(0, 1).IsValid());
  EXPECT_FALSE(ReadOnlySharedRegion().MapAt(0, 1).IsValid());
}

TEST(SharedMemoryMappingTest, TheTotalCapsMappings) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(100);
  CountingMapper mapper;
  // 32 GiB - 128 KiB. Adding one 64 KiB granule reaches 0x7FFFF0000, still under the limit; a
  // second granule would reach 0x800000000 and is refused.
  const size_t almost_all = (kTotalLimit + 1) - 2 * kGranularity;
  ASSERT_TRUE(AcquireSharedMemoryReservation(almost_all));
  // A one-byte window still reserves a whole 64 KiB granule, the last one that fits.
  WritableSharedMemoryView last = region.MapAt(0, 1, &mapper);
  ASSERT_TRUE(last.IsValid());
  // The total now stands at 32 GiB - 64 KiB.
  EXPECT_FALSE(region.MapAt(0, 1, &mapper).IsValid());
  // The refused map never reached the mapper.
  EXPECT_EQ(1, mapper.maps);
  // Dropping the view gives its granule back, so the next map fits again.
  last = WritableSharedMemoryView();
  // That temporary view is destroyed at the end of its statement, so its granule is returned
  // before the manual reservation is released.
  EXPECT_TRUE(region.MapAt(0, 1, &mapper).IsValid());
  ReleaseSharedMemoryReservation(almost_all);
  EXPECT_TRUE(ReservationTotalIsZero());

  // With a 64-bit size_t, SIZE_MAX cannot be rounded up without overflow, so the acquire fails and
  // the total is untouched.
  EXPECT_FALSE(AcquireSharedMemoryReservation(SIZE_MAX));
  EXPECT_TRUE(ReservationTotalIsZero());
}

TEST(SharedMemoryMappingTest, MovesHandTheViewOver) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(100);
  CountingMapper mapper;
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  uintptr_t address = 0;
  {
    WritableSharedMemoryView original = region.MapAt(0, 100, &mapper);
    ASSERT_TRUE(original.IsValid());
    // The tracker keys each view by its address and stores the region's guid and the mapped span,
    // which may exceed the 100 bytes asked for.
    address = original.address();
    auto entry = tracker->FindForTesting(address);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(region.platform_region().guid(), entry->guid);
    EXPECT_GE(entry->span_length, 100u);
    {
      // Moving hands the mapping to the new view and empties the source; the address stays the
      // same.
      WritableSharedMemoryView moved(std::move(original));
      EXPECT_FALSE(original.IsValid());
      EXPECT_EQ(address, moved.address());
    }
    // Only the moved-to view unmapped, and that unmapping removed the tracker entry and returned
    // the reservation.
    EXPECT_EQ(1, mapper.unmaps);
    EXPECT_FALSE(tracker->FindForTesting(address).has_value());
    EXPECT_TRUE(ReservationTotalIsZero());
  }
  // Destroying the moved-from view did nothing more.
  EXPECT_EQ(1, mapper.unmaps);

  // The tracker registered itself as a dump provider when first made.
  EXPECT_TRUE(DumpProviderRegistry::GetInstance()->IsRegisteredForTesting(
      tracker, nullptr));
}

TEST(SharedMemoryMappingTest, ReadOnlyViewsReadWhatWasWritten) {
  WritableSharedRegion writable = WritableSharedRegion::Create(300);
  // The raw region is taken out so that its handle can be mapped writable directly and then
  // converted.
  SharedMemoryRegion platform = writable.TakePlatformRegion();
  // Write through a view of the raw handle before giving up the write right.
  uint8_t* raw = static_cast<uint8_t*>(
      ::MapViewOfFile(platform.GetHandle(), FILE_MAP_WRITE, 0, 0, 300));
  ASSERT_NE(raw, nullptr);
  // Byte 250 is written while the handle still has the write right.
  raw[250] = 7;
  ::UnmapViewOfFile(raw);
  ASSERT_TRUE(platform.ConvertToReadOnly());
  ReadOnlySharedRegion read_only =
      ReadOnlySharedRegion::Deserialize(std::move(platform));
  // The window starts at offset 200, so byte 250 of the section is index 50 of the view.
  ReadOnlySharedMemoryView view = read_only.MapAt(200, 100);
  ASSERT_TRUE(view.IsValid());
  EXPECT_EQ(7, view.memory()[50]);
  // A view carries the guid of the region it came from.
  EXPECT_EQ(read_only.platform_region().guid(), view.guid());
}

// The read-only proof across processes: the parent hands a read-only
// handle to a child (the child duplicates it out of the parent), and the
// child tries every way to get write access to it.
constexpr DWORD kChildAllRefused = 0x5AFE;

TEST(SharedMemoryCrossProcessTest, ReadOnlyStaysReadOnlyInAnotherProcess) {
  if (test::IsChildRun()) GTEST_SKIP();
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(4096);
  ASSERT_TRUE(region.IsValid());
  {
    // The parent writes a known byte before giving up the write right, so the child can check that
    // it reads the parent's data.
    uint8_t* raw = static_cast<uint8_t*>(
        ::MapViewOfFile(region.GetHandle(), FILE_MAP_WRITE, 0, 0, 4096));
    ASSERT_NE(raw, nullptr);
    raw[0] = 0x3C;
    ::UnmapViewOfFile(raw);
  }
  ASSERT_TRUE(region.ConvertToReadOnly());
  // The child gets the parent's process id and raw handle value as text joined by '|'. Handle
  // values are per process, so the child must duplicate the handle out of the parent.
  const std::wstring argument =
      std::to_wstring(::GetCurrentProcessId()) + L"|" +
      std::to_wstring(reinterpret_cast<uintptr_t>(region.GetHandle()));
  const DWORD code = test::RunChildTest(
      "SharedMemoryCrossProcessTest.ReadOnlyChild", argument);
  // Any other code is either the child's failure bitmask or 0x100 for a setup failure; it is
  // printed in hex.
  EXPECT_EQ(kChildAllRefused, code) << std::hex << code;
}

TEST(SharedMemoryCrossProcessTest, ReadOnlyChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  const std::wstring argument = test::ChildArgument();
  const size_t bar = argument.find(L'|');
  // The text before '|' is the parent id, and the text after it is the handle value.
  const DWORD parent_id = std::stoul(argument.substr(0, bar));
  const HANDLE parent_handle = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::stoull(argument.substr(bar + 1))));
  // PROCESS_DUP_HANDLE is the only right needed to copy a handle out of the parent.
  win::ScopedWinHandle parent(
      ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent_id));
  HANDLE received = nullptr;
  // DUPLICATE_SAME_ACCESS gives the child exactly the rights of the parent's read-only handle.
  // 0x100 lies outside the seven failure bits, so a setup failure cannot be mistaken for them.
  if (!parent.IsValid() ||
      !::DuplicateHandle(parent.Get(), parent_handle, ::GetCurrentProcess(),
                         &received, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ::ExitProcess(0x100);
  }
  // Each failure sets one bit, so the parent sees exactly what got through.
  DWORD failures = 0;
  // Asking for more rights while copying the handle again.
  HANDLE escalated = DuplicateRaw(received, FILE_MAP_WRITE, 0);
  // Any handle returned here would carry a right the source lacks.
  if (escalated) {
    failures |= 0x1;
    ::CloseHandle(escalated);
  }
  // FILE_MAP_ALL_ACCESS includes write, so it must be refused as well.
  HANDLE all_access = DuplicateRaw(received, FILE_MAP_ALL_ACCESS, 0);
  if (all_access) {
    failures |= 0x2;
    ::CloseHandle(all_access);
  }
  // Mapping the received handle writable must fail outright.
  if (MapsWith(received, FILE_MAP_WRITE)) failures |= 0x4;
  // Claiming a writable mode is an error, and the handle is closed.
  HANDLE for_unrestricted = DuplicateRaw(received, 0, DUPLICATE_SAME_ACCESS);
  auto wrong = SharedMemoryRegion::Take(win::ScopedWinHandle(for_unrestricted),
                                        SharedMemoryMode::Unrestricted, 4096,
                                        std::nullopt);
  // Take is given a duplicate, so `received` survives for the honest attempt below.
  if (!std::holds_alternative<SharedMemoryTakeError>(wrong)) failures |= 0x8;
  // The honest mode works, reads the parent's byte, and a read-only view
  // cannot be made writable afterwards.
  auto taken =
      SharedMemoryRegion::Take(win::ScopedWinHandle(received),
                               SharedMemoryMode::ReadOnly, 4096, std::nullopt);
  // This Take consumes `received`.
  if (!std::holds_alternative<SharedMemoryRegion>(taken)) {
    failures |= 0x10;
  } else {
    ReadOnlySharedRegion region = ReadOnlySharedRegion::Deserialize(
        std::move(std::get<SharedMemoryRegion>(taken)));
    // Maps the whole 4096 bytes; byte 0 must be the parent's 0x3C.
    ReadOnlySharedMemoryView view = region.MapAt(0, 4096);
    if (!view.IsValid() || view.memory()[0] != 0x3C) failures |= 0x20;
    DWORD old_protection = 0;
    // The test expects VirtualProtect to refuse making pages of a view of a read-only section
    // writable.
    if (view.IsValid() &&
        ::VirtualProtect(const_cast<uint8_t*>(view.memory().data()), 4096,
                         PAGE_READWRITE, &old_protection)) {
      failures |= 0x40;
    }
  }
  ::ExitProcess(failures == 0 ? kChildAllRefused : failures);
}

}  // namespace
}  // namespace base
