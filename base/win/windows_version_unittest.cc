/*
 * Tests the Windows version and utility helpers, mostly against fixed tables and fake inputs, with
 * a few checks of the live process. Table-driven tests map major/minor/build triples, edition
 * inputs and WOW64 image types to their enum answers and pin both sides of each boundary.
 * Registry-backed facts are read from a throwaway HKCU key made by TestRegistryKey, and SourcesFor
 * points a WindowsVersionInfo at that key. The logging test installs process-wide log and dump
 * hooks and restores them before checking what they counted.
 */
#include "base/win/windows_version.h"

#include <windows.h>

#include <string>
#include <variant>

#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/test/dump_throttle.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_util.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

using V = WindowsVersion;

// Many rows sit just below or at a build boundary, so both sides of each threshold are pinned:
// 10.0.10585 is still kWin10 while 10.0.10586 is kWin10Th2, and 10.0.26099 is kWin11_23H2 while
// 26100 is kWin11_24H2. The row 6.4 maps to kWin8_1, and 11.0.1 maps to kWin11.
TEST(WindowsVersionTest, MajorMinorBuildTable) {
  const struct {
    uint32_t major, minor, build;
    V version;
  } cases[] = {
      {4, 0, 1381, V::kPreXP},        {5, 0, 2195, V::kPreXP},
      {5, 1, 2600, V::kXP},           {5, 2, 3790, V::kServer2003},
      {6, 0, 6002, V::kVista},        {6, 1, 7601, V::kWin7},
      {6, 2, 9200, V::kWin8},         {6, 3, 9600, V::kWin8_1},
      {6, 4, 9841, V::kWin8_1},       {10, 0, 10240, V::kWin10},
      {10, 0, 10585, V::kWin10},      {10, 0, 10586, V::kWin10Th2},
      {10, 0, 14392, V::kWin10Th2},   {10, 0, 14393, V::kWin10Rs1},
      {10, 0, 15063, V::kWin10Rs2},   {10, 0, 16299, V::kWin10Rs3},
      {10, 0, 17134, V::kWin10Rs4},   {10, 0, 17763, V::kWin10Rs5},
      {10, 0, 18361, V::kWin10Rs5},   {10, 0, 18362, V::kWin10_19H1},
      {10, 0, 18363, V::kWin10_19H2}, {10, 0, 19040, V::kWin10_19H2},
      {10, 0, 19041, V::kWin10_20H1}, {10, 0, 19042, V::kWin10_20H2},
      {10, 0, 19043, V::kWin10_21H1}, {10, 0, 19044, V::kWin10_21H2},
      {10, 0, 19045, V::kWin10_22H2}, {10, 0, 20347, V::kWin10_22H2},
      {10, 0, 20348, V::kServer2022}, {10, 0, 22000, V::kWin11},
      {10, 0, 22620, V::kWin11},      {10, 0, 22621, V::kWin11_22H2},
      {10, 0, 22631, V::kWin11_23H2}, {10, 0, 26099, V::kWin11_23H2},
      {10, 0, 26100, V::kWin11_24H2}, {11, 0, 1, V::kWin11},
  };
  // Streaming the triple after the check makes a failing row name itself in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(c.version, MajorMinorBuildToVersion(c.major, c.minor, c.build))
        << c.major << "." << c.minor << "." << c.build;
  }
}

// The hooks installed below are captureless lambdas, so the counts they keep live at namespace
// scope rather than in the test.
int g_error_lines = 0;
int g_dumps = 0;

// Three unsupported versions go in, two of them identical; the expectations are two matching error
// lines and a single dump in total.
TEST(WindowsVersionTest, UnsupportedMajorIsLoggedAndDumpedOncePerDay) {
  // Clears throttle state left by earlier tests in this process; without it a prior dump could
  // hide the one this test counts.
  debug::ClearDumpThrottleForTesting();
  debug::InstallDumpFunction([] { ++g_dumps; });
  // Kept so the handler that was in place before this test can be put back once the calls are
  // done.
  const logging::LogMessageHandler previous = logging::GetLogMessageHandler();
  logging::InstallLogMessageHandler([](logging::LogSeverity severity,
                                       const char*, int, size_t start,
                                       const std::string& line) {
    // Counts only ERROR lines carrying this exact text, searched from the message start; the line
    // for 7.0.0 never matches, so it adds nothing to the count.
    if (severity == logging::LOGGING_ERROR &&
        line.find("Unsupported version: 12.1.30000", start) !=
            std::string::npos) {
      ++g_error_lines;
    }
    return true;
  });
  // A major above those in the table answers kWinLast rather than failing.
  EXPECT_EQ(V::kWinLast, MajorMinorBuildToVersion(12, 1, 30000));
  EXPECT_EQ(V::kWinLast, MajorMinorBuildToVersion(12, 1, 30000));
  // Major 7 is also outside the table and falls to kWinLast.
  EXPECT_EQ(V::kWinLast, MajorMinorBuildToVersion(7, 0, 0));
  // Both hooks are restored before the counts are checked, so later tests run with the original
  // handlers.
  logging::InstallLogMessageHandler(previous);
  debug::InstallDumpFunction(nullptr);
  // Two, one for each 12.1.30000 call: logging is not throttled.
  EXPECT_EQ(2, g_error_lines);
  // One dump in all, although three calls were unsupported.
  EXPECT_EQ(1, g_dumps);
}

// For 5.x the suite mask and product type decide: 5.1 with VER_SUITE_PERSONAL is Home, 5.2 with
// VER_SUITE_WH_SERVER is Home, and other 5.2 servers are Server. For 10.0 the product code
// decides: 48 and 1 give Pro, 4 and 191 give Enterprise, 121 gives Education, 165 gives
// EducationPro, and 101 and 0 give Home. The same code 48 under 5.0 or 11.0 gives Home.
TEST(WindowsVersionTest, EditionTable) {
  const struct {
    uint32_t major, minor;
    WORD suite;
    BYTE os_product;
    WORD architecture;
    DWORD product;
    WindowsEdition edition;
  } cases[] = {
      {5, 1, VER_SUITE_PERSONAL, 1, 0, 0, WindowsEdition::kHome},
      {5, 1, 0, 1, 0, 0, WindowsEdition::kPro},
      {5, 2, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0,
       WindowsEdition::kPro},
      {5, 2, VER_SUITE_WH_SERVER, VER_NT_SERVER, 0, 0, WindowsEdition::kHome},
      {5, 2, 0, VER_NT_SERVER, 0, 0, WindowsEdition::kServer},
      {5, 0, 0, 1, 0, 48, WindowsEdition::kHome},
      {10, 0, 0, 1, 9, 48, WindowsEdition::kPro},
      {10, 0, 0, 1, 9, 1, WindowsEdition::kPro},
      {10, 0, 0, 1, 9, 4, WindowsEdition::kEnterprise},
      {10, 0, 0, 1, 9, 191, WindowsEdition::kEnterprise},
      {6, 1, 0, 3, 9, 7, WindowsEdition::kServer},
      {10, 0, 0, 3, 9, 25, WindowsEdition::kServer},
      {10, 0, 0, 1, 9, 121, WindowsEdition::kEducation},
      {10, 0, 0, 1, 9, 165, WindowsEdition::kEducationPro},
      {10, 0, 0, 1, 9, 101, WindowsEdition::kHome},
      {10, 0, 0, 1, 9, 0, WindowsEdition::kHome},
      {11, 0, 0, 1, 9, 48, WindowsEdition::kHome},
  };
  // Each failure is labelled with the version and product code of its row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.edition, WindowsVersionInfo::EditionFor(
                             c.major, c.minor, c.suite, c.os_product,
                             c.architecture, c.product))
        << c.major << "." << c.minor << " product " << c.product;
  }
}

// Process value 0 classes the guest as kNotWow64, and an unlisted pair (0x8664, 0x0200) classes
// both sides as kOther. Each predicate is true for just one row: x86 on x64 only for (kX86, kX64),
// x86 on ARM64 only for (kX86, kArm64), and no WOW on ARM64 only for (kNotWow64, kArm64). An ARM
// guest on ARM64 makes all three false.
TEST(WindowsVersionTest, Wow64Machines) {
  const struct {
    USHORT process, native;
    Wow64GuestMachine guest;
    Wow64HostMachine host;
    bool x86_on_x64, x86_on_arm64, native_arm64;
  } cases[] = {
      {0x014C, 0xAA64, Wow64GuestMachine::kX86, Wow64HostMachine::kArm64, false,
       true, false},
      {0, 0x8664, Wow64GuestMachine::kNotWow64, Wow64HostMachine::kX64, false,
       false, false},
      {0x014C, 0x8664, Wow64GuestMachine::kX86, Wow64HostMachine::kX64, true,
       false, false},
      {0, 0xAA64, Wow64GuestMachine::kNotWow64, Wow64HostMachine::kArm64, false,
       false, true},
      {0x01C4, 0xAA64, Wow64GuestMachine::kArm, Wow64HostMachine::kArm64, false,
       false, false},
      {0x8664, 0x0200, Wow64GuestMachine::kOther, Wow64HostMachine::kOther,
       false, false, false},
  };
  // Built from empty sources; only its machine pair matters here, and that pair is overwritten on
  // each row.
  WindowsVersionInfo info{WindowsVersionInfo::Sources{}};
  for (const auto& c : cases) {
    Wow64GuestMachine guest;
    Wow64HostMachine host;
    WindowsVersionInfo::MachinesFromImageTypes(c.process, c.native, &guest,
                                               &host);
    EXPECT_EQ(c.guest, guest) << c.process;
    EXPECT_EQ(c.host, host) << c.native;
    // Feeds the classified pair back in, so the three predicates are tested without needing a real
    // guest process.
    info.set_machines_for_testing(guest, host);
    EXPECT_EQ(c.x86_on_x64, info.RunsX86OnX64Host());
    EXPECT_EQ(c.x86_on_arm64, info.RunsX86OnArm64Host());
    EXPECT_EQ(c.native_arm64, info.RunsWithoutWowOnArm64Host());
  }
}

// A per-test registry key under HKCU, deleted at the end.
class TestRegistryKey {
 public:
  // The process id and tick count make the key name differ between concurrent and repeated runs.
  TestRegistryKey()
      : path_(L"Software\\NorvTest\\win_facts_" +
              std::to_wstring(::GetCurrentProcessId()) + L"_" +
              std::to_wstring(::GetTickCount64())) {
    // The outcome is not checked here; each test asserts Valid() before using the key.
    key_.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS);
  }
  // The handle is closed first, and then the key is deleted by path. RegDeleteKeyW removes only a
  // key without subkeys, which holds because the tests only write values into it.
  ~TestRegistryKey() {
    key_.Close();
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  }
  RegistryKey& key() { return key_; }
  const wchar_t* path() const { return path_.c_str(); }

 private:
  // Kept so the destructor deletes the same key that the constructor created.
  std::wstring path_;
  RegistryKey key_;
};

// Fake inputs for Windows 10 with the given build, product type 48, 6 processors and a 65536
// granularity. The registry reads are redirected to the test key, so its values decide the patch
// and release id.
WindowsVersionInfo::Sources SourcesFor(const TestRegistryKey& key,
                                       uint32_t build) {
  WindowsVersionInfo::Sources sources;
  sources.os.dwMajorVersion = 10;
  sources.os.dwBuildNumber = build;
  sources.product_type = 48;
  sources.system.dwNumberOfProcessors = 6;
  sources.system.dwAllocationGranularity = 65536;
  sources.registry_root = HKEY_CURRENT_USER;
  sources.registry_path = key.path();
  return sources;
}

// An empty key gives patch 0 and an empty release id. Once values are written, ReleaseId is used
// when DisplayVersion is absent or empty, a non-empty DisplayVersion wins over it, and UBR becomes
// the patch. Build 1 is passed in these later cases because only the registry answers are checked.
TEST(WindowsVersionTest, RegistryValuesOfTheRecord) {
  TestRegistryKey registry;
  ASSERT_TRUE(registry.key().Valid());
  {
    // Build 19045 maps to kWin10_22H2, as in the table; product type 48 gives Pro, and with no
    // machines supplied the guest stays kUnknown.
    WindowsVersionInfo info(SourcesFor(registry, 19045));
    EXPECT_EQ(V::kWin10_22H2, info.version());
    EXPECT_EQ(0u, info.patch());
    EXPECT_EQ("", info.release_id());
    EXPECT_EQ(WindowsEdition::kPro, info.edition());
    EXPECT_EQ(6, info.number_of_processors());
    EXPECT_EQ(65536u, info.allocation_granularity());
    EXPECT_EQ(Wow64GuestMachine::kUnknown, info.guest_machine());
  }
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValue(L"ReleaseId", L"2009"));
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValueDW(L"UBR", 3803));
  EXPECT_EQ("2009", WindowsVersionInfo(SourcesFor(registry, 1)).release_id());
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValue(L"DisplayVersion", L""));
  EXPECT_EQ("2009", WindowsVersionInfo(SourcesFor(registry, 1)).release_id());
  ASSERT_EQ(ERROR_SUCCESS,
            registry.key().WriteValue(L"DisplayVersion", L"22H2"));
  WindowsVersionInfo info(SourcesFor(registry, 1));
  EXPECT_EQ("22H2", info.release_id());
  EXPECT_EQ(3803u, info.patch());
}

// Instance() answers the same object on every call, and its version agrees with both the table
// mapping of its own build and GetWindowsVersion().
TEST(WindowsVersionTest, LiveRecord) {
  const WindowsVersionInfo& info = WindowsVersionInfo::Instance();
  EXPECT_EQ(&info, &WindowsVersionInfo::Instance());
  // The test prefix is set to Windows 10 (10.0.18362).
  EXPECT_EQ(10u, info.version_number().major);
  EXPECT_EQ(info.version(),
            MajorMinorBuildToVersion(10, 0, info.version_number().build));
  EXPECT_EQ(info.version(), GetWindowsVersion());
  EXPECT_GT(info.number_of_processors(), 0);
  // Expects the host's allocation granularity to be 65536.
  EXPECT_EQ(65536u, info.allocation_granularity());
  EXPECT_EQ(ProcessorArchitecture::kX64, GetNativeProcessorArchitecture());
  // The test process itself is not an x86 guest on an x64 host.
  EXPECT_FALSE(info.RunsX86OnX64Host());
  EXPECT_NE(Wow64GuestMachine::kX86, info.guest_machine());
}

TEST(WinUtilTest, UacReadsEnableLua) {
  TestRegistryKey registry;
  ASSERT_TRUE(registry.key().Valid());
  // The key has no EnableLUA value yet, and a missing value counts as UAC on.
  EXPECT_TRUE(internal::ReadUacEnabled(HKEY_CURRENT_USER, registry.path()));
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValueDW(L"EnableLUA", 0));
  EXPECT_FALSE(internal::ReadUacEnabled(HKEY_CURRENT_USER, registry.path()));
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValueDW(L"EnableLUA", 1));
  EXPECT_TRUE(internal::ReadUacEnabled(HKEY_CURRENT_USER, registry.path()));
  // A value of the wrong type cannot be read: UAC counts as on.
  ASSERT_EQ(ERROR_SUCCESS, registry.key().WriteValue(L"EnableLUA", L"0"));
  EXPECT_TRUE(internal::ReadUacEnabled(HKEY_CURRENT_USER, registry.path()));
  // A key that does not exist also counts as on.
  EXPECT_TRUE(internal::ReadUacEnabled(HKEY_CURRENT_USER,
                                       L"Software\\NorvTest\\no such key"));
}

// The three combined answers must equal the OR of the single facts they join.
TEST(WinUtilTest, ManagementFactsCombine) {
  // Wine's IsOS answers every machine as a domain member; Windows answers
  // the truth. Only the combination of the answers is the same on both.
  const bool domain = IsDomainMember();
  const bool mdm = IsMdmRegistered();
  const bool azure = IsAzureAdJoined();
  // A second query must give the same answer as the first.
  EXPECT_EQ(domain, IsDomainMember());
  EXPECT_EQ(domain || mdm, IsDomainOrMdmManaged());
  EXPECT_EQ(domain || azure, IsDomainOrAzureAdJoined());
  EXPECT_EQ(domain || mdm || azure, IsEnterpriseManagedDevice());
  // Wine has no Azure AD join function, which answers not joined.
  EXPECT_FALSE(azure);
  // Win32k calls are expected to be allowed in this test process.
  EXPECT_TRUE(AreWin32kCallsAllowed());
}

// GUIDs come out in upper case inside braces: 32 hex digits, 4 hyphens and 2 braces make 38
// characters. The first two Data4 bytes form the fourth group.
TEST(WinUtilTest, GuidAndSafeFormatting) {
  const GUID unknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_EQ(L"{00000000-0000-0000-C000-000000000046}",
            GuidToWideString(unknown));
  const GUID mixed = {0xabcdef12,
                      0x3456,
                      0x789a,
                      {0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a}};
  EXPECT_EQ(38u, GuidToWideString(mixed).size());
  EXPECT_EQ(L"{ABCDEF12-3456-789A-BCDE-F0123456789A}", GuidToWideString(mixed));

  // Six characters hold five digits plus the terminator.
  wchar_t buffer[6] = {L'x', L'x', L'x', L'x', L'x', L'x'};
  EXPECT_EQ(S_OK, FormatWideStringSafe(buffer, 6, L"%d", 12345));
  EXPECT_STREQ(L"12345", buffer);
  // Six digits need seven characters; after this failure the buffer still reads "12345".
  EXPECT_EQ(static_cast<HRESULT>(0x8007007A),
            FormatWideStringSafe(buffer, 6, L"%d", 123456));
  EXPECT_STREQ(L"12345", buffer);
  // A capacity of zero is refused, and so is one of 2^31. After these calls the buffer reads
  // empty.
  EXPECT_EQ(E_INVALIDARG, FormatWideStringSafe(buffer, 0, L"%d", 1));
  EXPECT_EQ(E_INVALIDARG,
            FormatWideStringSafe(buffer, size_t{1} << 31, L"%d", 1));
  EXPECT_STREQ(L"", buffer);
}

// The variant holds either the type name or a LONG status. The pseudo-handle from
// GetCurrentProcess and a null handle both answer the status 0xC0000008.
TEST(WinUtilTest, ObjectTypeNames) {
  EXPECT_EQ(static_cast<LONG>(0xC0000008),
            std::get<LONG>(GetObjectTypeName(::GetCurrentProcess())));
  EXPECT_EQ(static_cast<LONG>(0xC0000008),
            std::get<LONG>(GetObjectTypeName(nullptr)));

  ScopedWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto name = GetObjectTypeName(event.Get());
  ASSERT_TRUE(std::holds_alternative<std::wstring>(name));
  // A real event handle answers its type name, "Event".
  EXPECT_EQ(L"Event", std::get<std::wstring>(name));

  // A closed handle answers the query's failure.
  HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(closed);
  auto failed = GetObjectTypeName(closed);
  ASSERT_TRUE(std::holds_alternative<LONG>(failed));
  // Only the sign of the status is checked for the closed handle.
  EXPECT_LT(std::get<LONG>(failed), 0);

  ::SetLastError(0);
  ::CloseHandle(closed);
  // After the second CloseHandle on the already closed handle, ReadLastNtStatus is expected to
  // report 0xC0000008.
  EXPECT_EQ(static_cast<LONG>(0xC0000008), ReadLastNtStatus());
}

// A known user32 export resolves and an unknown name answers null; the error value filled in is
// not checked.
TEST(WinUtilTest, User32Functions) {
  DWORD error = 0;
  EXPECT_NE(nullptr, LookUpUser32Function("GetSystemMetrics", &error));
  EXPECT_EQ(nullptr, LookUpUser32Function("NoSuchUser32Export", &error));
}

}  // namespace
}  // namespace base::win
