/*
 * Checks a spread of base services on a live Windows system: handle ownership, version and machine
 * facts, SIDs and file security descriptors, COM, message windows, random numbers, allocation
 * entry points, histograms and tracing helpers. Several expectations hold only for the machine the
 * tests run on, such as an x64 processor, a 64 KiB allocation granularity and a major version of
 * at least 6.
 */
#include <windows.h>

#include <aclapi.h>

#include <cstring>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/allocation.h"
#include "base/metrics/histogram.h"
#include "base/rand_util.h"
#include "base/trace_event/memory_infra_background_allowlist.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_log_provider.h"
#include "base/win/message_window.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "base/win/win_util.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ScopedWinHandleTest, OwnsAndClosesKeepingLastError) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event,
                                ::GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  {
    win::ScopedWinHandle handle(event);
    EXPECT_TRUE(handle.IsValid());
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    handle.Set(duplicate);  // Closes `event`.
    // Set keeps the last error that was set before it, so closing the old handle does not
    // overwrite ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    DWORD flags = 0;
    // Fails because Set already closed this handle value.
    EXPECT_FALSE(::GetHandleInformation(event, &flags));
  }
  DWORD flags = 0;
  // Leaving the scope closed the duplicate as well.
  EXPECT_FALSE(::GetHandleInformation(duplicate, &flags));

  EXPECT_FALSE(win::ScopedWinHandle::IsHandleValid(nullptr));
  EXPECT_FALSE(win::ScopedWinHandle::IsHandleValid(INVALID_HANDLE_VALUE));
  // -12 is rejected while -13 is accepted, alongside null and INVALID_HANDLE_VALUE.
  EXPECT_FALSE(win::ScopedWinHandle::IsHandleValid(
      reinterpret_cast<HANDLE>(static_cast<intptr_t>(-12))));
  EXPECT_TRUE(win::ScopedWinHandle::IsHandleValid(
      reinterpret_cast<HANDLE>(static_cast<intptr_t>(-13))));
  // A pseudo-handle is held but never closed.
  win::ScopedWinHandle pseudo(::GetCurrentProcess());
  EXPECT_FALSE(pseudo.IsValid());
}

TEST(WindowsFactsTest, VersionAndMachine) {
  const auto& info = win::WindowsVersionInfo::Instance();
  EXPECT_GE(info.version_number().major, 6u);
  EXPECT_GT(info.number_of_processors(), 0);
  EXPECT_EQ(65536u, info.allocation_granularity());
  EXPECT_EQ(win::ProcessorArchitecture::kX64,
            win::GetNativeProcessorArchitecture());
  EXPECT_TRUE(win::AreWin32kCallsAllowed());

  using V = win::Version;
  // Each row pairs a build number with the Version that VersionForBuild must return; 7601, below
  // every other row, still yields kWin10.
  const struct {
    uint32_t build;
    V version;
  } cases[] = {
      {7601, V::kWin10},       {10586, V::kWin10Th2},   {14393, V::kWin10Rs1},
      {18362, V::kWin10_19H1}, {18363, V::kWin10_19H2}, {19041, V::kWin10_20H1},
      {19042, V::kWin10_20H2}, {19043, V::kWin10_21H1}, {19044, V::kWin10_21H2},
      {19045, V::kWin10_22H2}, {20348, V::kServer2022}, {22000, V::kWin11},
      {22621, V::kWin11_22H2}, {22631, V::kWin11_23H2}, {26100, V::kWin11_24H2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.version, win::WindowsVersionInfo::VersionForBuild(c.build))
        << c.build;
}

TEST(SecurityTest, SidsAndFileDacl) {
  const win::SecurityId admins =
      win::SecurityId::FromWellKnown(win::WellKnownSid::kBuiltinAdministrators);
  // BA and WD must yield the same SIDs as kBuiltinAdministrators and kWorld, in the order given.
  auto from_sddl = win::SecurityId::FromSddlStrings({L"BA", L"WD"});
  ASSERT_TRUE(from_sddl);
  EXPECT_TRUE(admins == (*from_sddl)[0]);
  EXPECT_TRUE(win::SecurityId::FromWellKnown(win::WellKnownSid::kWorld) ==
              (*from_sddl)[1]);
  // One unparsable string fails the whole list.
  EXPECT_FALSE(win::SecurityId::FromSddlStrings({L"WD", L"not a sid"}));

  wchar_t temp[MAX_PATH];
  ASSERT_TRUE(::GetTempPathW(MAX_PATH, temp));
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const FilePath file = FilePath(temp).AppendComponent(
      L"sd_test_" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
  // FILE_FLAG_DELETE_ON_CLOSE removes the file once the handle closes, and WRITE_DAC lets
  // WriteToHandle change its DACL.
  win::ScopedWinHandle handle(::CreateFileW(
      file.value().c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0,
      nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(handle.IsValid());

  auto sd = win::SecurityDescriptor::FromFile(file, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  // Adds an entry denying FILE_EXECUTE to everyone, then writes the DACL through the open handle.
  EXPECT_TRUE(sd->SetDaclEntries(
      {{win::SecurityId::FromWellKnown(win::WellKnownSid::kWorld),
        win::SecurityAccessMode::kDeny, FILE_EXECUTE, 0}}));
  EXPECT_TRUE(sd->WriteToHandle(handle.Get(), win::SecurityObjectType::kKernel,
                                DACL_SECURITY_INFORMATION));

  EXPECT_FALSE(win::SecurityDescriptor::FromFile(
      FilePath(L"Z:\\no\\such\\file"), DACL_SECURITY_INFORMATION));
  // A failed FromFile leaves a nonzero last error for the caller to read.
  EXPECT_NE(0u, ::GetLastError());
}

TEST(ComInitializerTest, InitializesAndUninitializes) {
  win::ComInitializer com;
  EXPECT_TRUE(com.Succeeded());
}

TEST(MessageWindowTest, DeliversMessages) {
  win::MessageWindow window;
  UINT seen = 0;
  // A lambda rather than a MessageCallback, so this goes through the templated Create, which binds
  // it with BindRepeating.
  ASSERT_TRUE(window.Create([&](UINT message, WPARAM, LPARAM, LRESULT* result) {
    if (message != WM_USER + 1) return false;
    seen = message;
    *result = 42;
    return true;
  }));
  EXPECT_EQ(42, ::SendMessageW(window.hwnd(), WM_USER + 1, 0, 0));
  EXPECT_EQ(static_cast<UINT>(WM_USER + 1), seen);
  wchar_t class_name[64] = {};
  ::GetClassNameW(window.hwnd(), class_name, 64);
  EXPECT_STREQ(L"Quiren_MessageWindow", class_name);
}

TEST(RandomTest, RangesAndGenerators) {
  for (int i = 0; i < 1000; ++i) {
    // Both bounds are inclusive, as the single-value range 5 to 5 below shows.
    const int value = RandomIntInRange(-3, 3);
    EXPECT_GE(value, -3);
    EXPECT_LE(value, 3);
    const double d = RandomDouble();
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  EXPECT_EQ(5, RandomIntInRange(5, 5));
  // The full int32 range is requested once; only that the call returns is checked.
  RandomIntInRange(INT32_MIN, INT32_MAX);

  FastRandomGenerator generator;
  EXPECT_NE(generator.NextUint64(), generator.NextUint64());
  MetricsSubSampler sampler;
  EXPECT_FALSE(sampler.ShouldSample(0.0));
  EXPECT_TRUE(sampler.ShouldSample(1.0));
  EXPECT_FALSE(ShouldSampleOnThread(0.0));
  EXPECT_TRUE(ShouldSampleOnThread(1.0));
}

TEST(AllocationTest, EntryPoints) {
  void* memory = AllocateMemory(100);
  ASSERT_TRUE(memory);
  std::memset(memory, 1, 100);
  FreeMemory(memory);
  // The unchecked entry point returns null for half of the address range.
  EXPECT_EQ(nullptr, UncheckedAllocate(SIZE_MAX / 2));
  void* aligned = AlignedAllocate(64, 256);
  ASSERT_TRUE(aligned);
  // The returned pointer must be a multiple of 256.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(aligned) % 256);
  AlignedFree(aligned);
  EXPECT_FALSE(ReleaseReservedAddressSpace());

  // Static so that the captureless lambda passed as the hook can write to it.
  static size_t hooked = 0;
  SetOutOfMemoryHook([](size_t size) { hooked = size; });
  RunOutOfMemoryHook(77);
  EXPECT_EQ(77u, hooked);
  SetOutOfMemoryHook(nullptr);
}

TEST(MetricsAndTracingTest, QuietServices) {
  HistogramBase* a = Histogram::GetOrCreateFromString(
      "Scheduling.ContendedLockAcquisitionTime.Test", 1, 1000000, 100, 1);
  // A second request under the same name returns the same histogram object.
  EXPECT_EQ(a, Histogram::GetOrCreateFromString(
                   "Scheduling.ContendedLockAcquisitionTime.Test", 1, 1000000,
                   100, 1));
  EXPECT_EQ("Scheduling.ContendedLockAcquisitionTime.Test", a->name());
  a->Add(5);

  // With the base category off, the scoped and begin/end events below must still be harmless to
  // emit.
  EXPECT_FALSE(trace_event::TraceCategoryEnabled("base"));
  { trace_event::ScopedTraceEvent scoped("base", "DumpWithoutCrashing"); }
  TRACE_EVENT_BEGIN("base", "Event", FROM_HERE);
  TRACE_EVENT_END("base");

  using TraceLogProvider = trace_event::EtwLogProvider;
  // Severity 0 maps to trace level 4, severity 3 to level 1 and -2 to level 6.
  // MinimumSeverityForTraceLevel maps levels back, with levels 0 and 1 both giving 3.
  EXPECT_EQ(4, TraceLogProvider::TraceLevelForSeverity(0));
  EXPECT_EQ(1, TraceLogProvider::TraceLevelForSeverity(3));
  EXPECT_EQ(6, TraceLogProvider::TraceLevelForSeverity(-2));
  EXPECT_EQ(3, TraceLogProvider::MinimumSeverityForTraceLevel(0));
  EXPECT_EQ(3, TraceLogProvider::MinimumSeverityForTraceLevel(1));
  EXPECT_EQ(2, TraceLogProvider::MinimumSeverityForTraceLevel(2));
  EXPECT_EQ(0, TraceLogProvider::MinimumSeverityForTraceLevel(4));
  EXPECT_EQ(-3, TraceLogProvider::MinimumSeverityForTraceLevel(7));

  EXPECT_TRUE(trace_event::IsDumpProviderAllowedInBackground("Malloc"));
  EXPECT_TRUE(
      trace_event::IsDumpProviderAllowedInBackground("SharedMemoryTracker"));
  // The allowlist match is case-sensitive: lowercase malloc is refused.
  EXPECT_FALSE(trace_event::IsDumpProviderAllowedInBackground("malloc"));
}

}  // namespace
}  // namespace base
