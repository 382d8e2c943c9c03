// Reads the six type libraries back from updater.exe through the system's
// LoadTypeLib and checks them against the published API: libraries,
// coclasses, interfaces with their ids, flags and helpstrings, and member
// ids and names.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf_string_conversions.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Library id shared by resource indexes 1 and 4 in kLibraries; the two differ only in the User and
// System flavours of the types they hold.
constexpr GUID kUpdaterLibId = {
    0xB6D5275B,
    0x705D,
    0x5EF1,
    {0xB0, 0xCC, 0xD5, 0x43, 0xAB, 0xEE, 0x23, 0x1A}};
// Library id shared by resource indexes 2 and 5, the internal libraries of the two flavours.
constexpr GUID kInternalLibId = {
    0x7AAF8D3C,
    0x24B0,
    0x5BF7,
    {0xA3, 0x0B, 0xE7, 0x12, 0x2B, 0xF6, 0xA8, 0xDE}};
// Library id shared by resource indexes 3 and 6, the legacy libraries of the two flavours.
constexpr GUID kLegacyLibId = {
    0x4C61BB05,
    0x94D1,
    0x4BAB,
    {0xB6, 0x9C, 0xC3, 0x41, 0x95, 0xAF, 0x92, 0xCA}};

HRESULT LoadLibraryIndex(const wchar_t* index, ComPtr<ITypeLib>* library) {
  const std::wstring path =
      UpdaterProgramFolderForTesting().value() + L"\\updater.exe\\" + index;
  return ::LoadTypeLib(path.c_str(), library->ReleaseAndGetAddressOf());
}

// Given MEMBERID_NIL, GetDocumentation describes the type itself; given a member id, it describes
// that member. The help text is written only when `help` is non-null, so callers that want just
// the name pass nullptr. A failed call is recorded by EXPECT_EQ, but the function still returns
// and yields whatever strings came back.
std::wstring Name(ITypeInfo* info, MEMBERID member, std::wstring* help) {
  base::win::OwnedBstr name, help_text;
  EXPECT_EQ(info->GetDocumentation(member, name.Receive(), help_text.Receive(),
                                   nullptr, nullptr),
            S_OK);
  // A null BSTR stands for an empty string. Both outputs fall back to L"" so that a std::wstring
  // is never built from a null pointer.
  if (help) *help = help_text.Get() ? help_text.Get() : L"";
  return name.Get() ? name.Get() : L"";
}

// One library expected at one resource index: its id, its documented name and helpstring, and the
// names of the types it holds.
struct LibraryCase {
  // The resource index as text, appended to the module path by LoadLibraryIndex.
  const wchar_t* index;
  GUID libid;
  const wchar_t* name;
  // Compared exactly, trailing period included; the period is present for the internal and legacy
  // libraries and absent for the updater library.
  const wchar_t* help;
  // Every type the library describes besides IUnknown and GUID (with GUID's
  // unnamed record), which the interface compiler carries along for the
  // coclasses' default interface.
  std::set<std::wstring> types;
};

// The user indexes (1, 2, 3) and system indexes (4, 5, 6) pair up with the same id, name and
// helpstring. Flavoured types differ only by their User or System suffix. Neutral names such as
// IUpdaterAppState, and the legacy ones without a suffix, appear in both members of a pair. The
// user legacy library (3) has no flavoured launcher, while index 6 has IProcessLauncherSystem and
// IProcessLauncher2System.
const LibraryCase kLibraries[] = {
    {L"1",
     kUpdaterLibId,
     L"UpdaterLib",
     L"Velmoria Updater type library",
     {L"UpdaterUserClass", L"UpdaterSystemClass", L"IUpdateStateUser",
      L"ICompleteStatusUser", L"IUpdaterObserverUser", L"IUpdaterCallbackUser",
      L"IUpdaterAppStateUser", L"IUpdaterAppStatesCallbackUser",
      L"IUpdaterUser", L"IUpdater2User", L"IUpdaterAppState"}},
    {L"4",
     kUpdaterLibId,
     L"UpdaterLib",
     L"Velmoria Updater type library",
     {L"UpdaterUserClass", L"UpdaterSystemClass", L"IUpdateStateSystem",
      L"ICompleteStatusSystem", L"IUpdaterObserverSystem",
      L"IUpdaterCallbackSystem", L"IUpdaterAppStateSystem",
      L"IUpdaterAppStatesCallbackSystem", L"IUpdaterSystem", L"IUpdater2System",
      L"IUpdaterAppState"}},
    {L"2",
     kInternalLibId,
     L"UpdaterInternalLib",
     L"Velmoria Updater internal type library.",
     {L"UpdaterInternalUserClass", L"UpdaterInternalSystemClass",
      L"IUpdaterInternalCallbackUser", L"IUpdaterInternalUser"}},
    {L"5",
     kInternalLibId,
     L"UpdaterInternalLib",
     L"Velmoria Updater internal type library.",
     {L"UpdaterInternalUserClass", L"UpdaterInternalSystemClass",
      L"IUpdaterInternalCallbackSystem", L"IUpdaterInternalSystem"}},
    {L"3",
     kLegacyLibId,
     L"UpdaterLegacyLib",
     L"Velmoria Updater legacy type library.",
     {L"PendraUpdate3WebUserClass",
      L"PendraUpdate3WebSystemClass",
      L"PendraUpdate3WebServiceClass",
      L"PolicyStatusUserClass",
      L"PolicyStatusSystemClass",
      L"ProcessLauncherClass",
      L"IAppVersionWebUser",
      L"ICurrentStateUser",
      L"IPendraUpdate3WebUser",
      L"IAppBundleWebUser",
      L"IAppWebUser",
      L"IAppCommandWebUser",
      L"IPolicyStatusUser",
      L"IPolicyStatus2User",
      L"IPolicyStatus3User",
      L"IPolicyStatus4User",
      L"IPolicyStatusValueUser",
      L"IAppVersionWeb",
      L"ICurrentState",
      L"IPendraUpdate3Web",
      L"IAppBundleWeb",
      L"IAppWeb",
      L"IAppCommandWeb",
      L"IPolicyStatus",
      L"IPolicyStatus2",
      L"IPolicyStatus3",
      L"IPolicyStatus4",
      L"IPolicyStatusValue",
      L"IProcessLauncher",
      L"IProcessLauncher2"}},
    {L"6",
     kLegacyLibId,
     L"UpdaterLegacyLib",
     L"Velmoria Updater legacy type library.",
     {L"PendraUpdate3WebUserClass",
      L"PendraUpdate3WebSystemClass",
      L"PendraUpdate3WebServiceClass",
      L"PolicyStatusUserClass",
      L"PolicyStatusSystemClass",
      L"ProcessLauncherClass",
      L"IAppVersionWebSystem",
      L"ICurrentStateSystem",
      L"IPendraUpdate3WebSystem",
      L"IAppBundleWebSystem",
      L"IAppWebSystem",
      L"IAppCommandWebSystem",
      L"IPolicyStatusSystem",
      L"IPolicyStatus2System",
      L"IPolicyStatus3System",
      L"IPolicyStatus4System",
      L"IPolicyStatusValueSystem",
      L"IProcessLauncherSystem",
      L"IProcessLauncher2System",
      L"IAppVersionWeb",
      L"ICurrentState",
      L"IPendraUpdate3Web",
      L"IAppBundleWeb",
      L"IAppWeb",
      L"IAppCommandWeb",
      L"IPolicyStatus",
      L"IPolicyStatus2",
      L"IPolicyStatus3",
      L"IPolicyStatus4",
      L"IPolicyStatusValue",
      L"IProcessLauncher",
      L"IProcessLauncher2"}},
};

// The fixture holds a multithreaded-apartment COM initialisation for the whole of each test, so
// every LoadTypeLib and ITypeLib call below runs with COM initialised.
class TypeLibraryTest : public ::testing::Test {
 protected:
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
};

// For each library this checks version 1.0, lcid 1033 and a 64-bit syskind, then the library's
// name and help, then the exact set of type names.
TEST_F(TypeLibraryTest, SixLibrariesWithTheirIdsAndTypes) {
  for (const LibraryCase& expected : kLibraries) {
    // Every library is checked inside one loop, so the trace tags each failure with the index
    // being checked.
    SCOPED_TRACE(testing::Message()
                 << "index " << base::WideToUtf8(expected.index));
    ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadLibraryIndex(expected.index, &library), S_OK);
    TLIBATTR* attr = nullptr;
    // GetLibAttr hands out a structure owned by the library. It is given back with ReleaseTLibAttr
    // once the EXPECTs are done, and the EXPECTs never leave the loop early.
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, expected.libid);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 1033u);
    EXPECT_EQ(attr->syskind, SYS_WIN64);
    library->ReleaseTLibAttr(attr);

    base::win::OwnedBstr name, help;
    // Index -1 asks GetDocumentation for the library's own name and helpstring rather than for one
    // of its types.
    ASSERT_EQ(library->GetDocumentation(-1, name.Receive(), help.Receive(),
                                        nullptr, nullptr),
              S_OK);
    EXPECT_STREQ(name.Get(), expected.name);
    EXPECT_STREQ(help.Get(), expected.help);

    std::set<std::wstring> types;
    // Collects every type name the library reports. Names beginning "__WIDL_" are skipped, so such
    // entries take no part in the comparison.
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      base::win::OwnedBstr type_name;
      ASSERT_EQ(library->GetDocumentation(i, type_name.Receive(), nullptr,
                                          nullptr, nullptr),
                S_OK);
      if (std::wstring_view(type_name.Get()).starts_with(L"__WIDL_")) continue;
      types.insert(type_name.Get());
    }
    // IUnknown and GUID are expected in every library, so they are added here rather than repeated
    // in each case. A set comparison ignores order, but any missing or extra name fails.
    std::set<std::wstring> expected_types = expected.types;
    expected_types.insert({L"IUnknown", L"GUID"});
    EXPECT_EQ(types, expected_types);
  }
}

// One interface looked up by its IID in one library, with the name, help, kind and member list it
// must carry.
struct InterfaceCase {
  const wchar_t* index;
  IID iid;
  const wchar_t* name;
  // Empty where the library gives none.
  const wchar_t* help;
  // True expects a dispatch type info with the dual and dispatchable flags, whose member list is
  // read from its vtable half. False expects a plain TKIND_INTERFACE.
  bool dual;
  // The interface's own members in slot order, with their member ids.
  std::vector<std::pair<std::wstring, MEMBERID>> members;
};

// Gives consecutive member ids from `first` in list order. For example, Numbered(0x60010000,
// {L"statusCode", L"statusMessage"}) yields {statusCode, 0x60010000} and {statusMessage,
// 0x60010001}.
std::vector<std::pair<std::wstring, MEMBERID>> Numbered(
    MEMBERID first, std::vector<std::wstring> names) {
  std::vector<std::pair<std::wstring, MEMBERID>> members;
  for (const std::wstring& name : names) {
    members.emplace_back(name, first++);
  }
  return members;
}

// Built at run time because Numbered returns vectors. The shared name lists let the User and
// System flavours of one interface be checked against identical members.
std::vector<InterfaceCase> InterfaceCases() {
  const std::vector<std::wstring> update_state = {L"state",
                                                  L"appId",
                                                  L"nextVersion",
                                                  L"downloadedBytes",
                                                  L"totalBytes",
                                                  L"installProgress",
                                                  L"errorCategory",
                                                  L"errorCode",
                                                  L"extraCode1",
                                                  L"installerText",
                                                  L"installerCommandLine"};
  const std::vector<std::wstring> app_state = {
      L"appId", L"version", L"ap", L"brandCode", L"brandPath", L"ecp"};
  const std::vector<std::wstring> updater = {
      L"GetVersion",     L"FetchPolicies", L"RegisterApp", L"RunPeriodicTasks",
      L"CheckForUpdate", L"Update",        L"UpdateAll",   L"Install",
      L"CancelInstalls", L"RunInstaller",  L"GetAppStates"};
  const std::vector<std::wstring> updater2 = {L"RegisterApp2",
                                              L"CheckForUpdate2", L"Update2",
                                              L"Install2", L"RunInstaller2"};
  // Where a name is listed twice with one id, such as displayLanguage or serverInstallDataIndex,
  // two functions share that member id, as a property's read and write accessors do. Each function
  // is counted in slot order.
  std::vector<InterfaceCase> cases = {
      {L"1", __uuidof(IUpdateStateUser), L"IUpdateStateUser",
       L"IUpdateStateUser Interface", false,
       Numbered(0x60010000, update_state)},
      {L"4", __uuidof(IUpdateStateSystem), L"IUpdateStateSystem",
       L"IUpdateStateSystem Interface", false,
       Numbered(0x60010000, update_state)},
      {L"1", __uuidof(ICompleteStatusUser), L"ICompleteStatusUser",
       L"ICompleteStatusUser Interface", false,
       Numbered(0x60010000, {L"statusCode", L"statusMessage"})},
      {L"4", __uuidof(IUpdaterObserverSystem), L"IUpdaterObserverSystem",
       L"IUpdaterObserverSystem Interface", false,
       Numbered(0x60010000, {L"OnStateChange", L"OnComplete"})},
      {L"1", __uuidof(IUpdaterCallbackUser), L"IUpdaterCallbackUser",
       L"IUpdaterCallbackUser Interface", false,
       Numbered(0x60010000, {L"Run"})},
      {L"1", __uuidof(IUpdaterAppStateUser), L"IUpdaterAppStateUser",
       L"IUpdaterAppStateUser Interface", true,
       Numbered(0x60020000, app_state)},
      {L"4", __uuidof(IUpdaterAppStateSystem), L"IUpdaterAppStateSystem",
       L"IUpdaterAppStateSystem Interface", true,
       Numbered(0x60020000, app_state)},
      {L"1", __uuidof(IUpdaterAppState), L"IUpdaterAppState",
       L"IUpdaterAppState Interface", true, Numbered(0x60020000, app_state)},
      {L"4", __uuidof(IUpdaterAppState), L"IUpdaterAppState",
       L"IUpdaterAppState Interface", true, Numbered(0x60020000, app_state)},
      {L"4", __uuidof(IUpdaterAppStatesCallbackSystem),
       L"IUpdaterAppStatesCallbackSystem",
       L"IUpdaterAppStatesCallbackSystem Interface", false,
       Numbered(0x60010000, {L"Run"})},
      {L"1", __uuidof(IUpdaterUser), L"IUpdaterUser", L"IUpdaterUser Interface",
       false, Numbered(0x60010000, updater)},
      {L"4", __uuidof(IUpdater2System), L"IUpdater2System",
       L"IUpdater2System Interface", false, Numbered(0x60020000, updater2)},
      {L"2", __uuidof(IUpdaterInternalUser), L"IUpdaterInternalUser",
       L"IUpdaterInternalUser Interface", false,
       Numbered(0x60010000, {L"Run", L"Hello"})},
      {L"5", __uuidof(IUpdaterInternalCallbackSystem),
       L"IUpdaterInternalCallbackSystem",
       L"IUpdaterInternalCallbackSystem Interface", false,
       Numbered(0x60010000, {L"Run"})},
      {L"3",
       __uuidof(IAppBundleWebUser),
       L"IAppBundleWebUser",
       L"",
       true,
       {{L"createApp", 2},
        {L"createInstalledApp", 3},
        {L"createAllInstalledApps", 4},
        {L"displayLanguage", 0x60020003},
        {L"displayLanguage", 0x60020003},
        {L"parentHWND", 0x60020005},
        {L"length", 0x60020006},
        {L"appWeb", 0},
        {L"initialize", 0x60020008},
        {L"checkForUpdate", 0x60020009},
        {L"download", 0x6002000a},
        {L"install", 0x6002000b},
        {L"pause", 0x6002000c},
        {L"resume", 0x6002000d},
        {L"cancel", 0x6002000e},
        {L"downloadPackage", 0x6002000f},
        {L"currentState", 0x60020010}}},
      {L"6",
       __uuidof(IAppWeb),
       L"IAppWeb",
       L"",
       true,
       {{L"appId", 0x60020000},
        {L"currentVersionWeb", 0x60020001},
        {L"nextVersionWeb", 0x60020002},
        {L"command", 0x60020003},
        {L"cancel", 0x60020004},
        {L"currentState", 0x60020005},
        {L"launch", 0x60020006},
        {L"uninstall", 0x60020007},
        {L"serverInstallDataIndex", 0x60020008},
        {L"serverInstallDataIndex", 0x60020008}}},
      {L"3", __uuidof(ICurrentStateUser), L"ICurrentStateUser", L"", true,
       Numbered(0x60020000,
                {L"stateValue", L"availableVersion", L"bytesDownloaded",
                 L"totalBytesToDownload", L"downloadTimeRemainingMs",
                 L"nextRetryTime", L"installProgress",
                 L"installTimeRemainingMs", L"isCanceled", L"errorCode",
                 L"extraCode1", L"completionMessage", L"installerResultCode",
                 L"installerResultExtraCode1", L"postInstallLaunchCommandLine",
                 L"postInstallUrl", L"postInstallAction"})},
      {L"6", __uuidof(IPolicyStatus3System), L"IPolicyStatus3System", L"", true,
       Numbered(0x60030000, {L"forceInstallApps"})},
      {L"3", __uuidof(IPolicyStatus4), L"IPolicyStatus4", L"", true,
       Numbered(0x60040000, {L"cloudPolicyOverridesPlatformPolicy"})},
      {L"6", __uuidof(IProcessLauncher2System), L"IProcessLauncher2System", L"",
       false, Numbered(0x60020000, {L"LaunchCmdLineEx"})},
      {L"6", __uuidof(IProcessLauncherSystem), L"IProcessLauncherSystem", L"",
       false,
       Numbered(0x60010000,
                {L"LaunchCmdLine", L"LaunchBrowser", L"LaunchCmdElevated"})},
  };
  return cases;
}

// Finds each interface by IID, checks its name, help and kind, and for a dual interface moves to
// the vtable half. It then compares the interface's own functions, in slot order, with the
// expected names and ids.
TEST_F(TypeLibraryTest, InterfacesCarryTheirNamesFlagsAndMemberIds) {
  for (const InterfaceCase& expected : InterfaceCases()) {
    SCOPED_TRACE(testing::Message() << base::WideToUtf8(expected.name) << " in "
                                    << base::WideToUtf8(expected.index));
    ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadLibraryIndex(expected.index, &library), S_OK);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(expected.iid, &info), S_OK);
    std::wstring help;
    // MEMBERID_NIL makes Name return the interface's own name and helpstring.
    EXPECT_EQ(Name(info.Get(), MEMBERID_NIL, &help), expected.name);
    EXPECT_EQ(help, expected.help);

    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    // The flags are copied out because `attr` must not be read after ReleaseTypeAttr.
    const WORD flags = attr->wTypeFlags;
    EXPECT_EQ(attr->typekind, expected.dual ? TKIND_DISPATCH : TKIND_INTERFACE);
    info->ReleaseTypeAttr(attr);
    if (expected.dual) {
      EXPECT_TRUE(flags & TYPEFLAG_FDUAL);
      EXPECT_TRUE(flags & TYPEFLAG_FDISPATCHABLE);
      // The members in slot order are those of the interface half.
      HREFTYPE interface_half = 0;
      // For a dual interface, implemented-type index -1 refers to the interface half of the
      // dispatch type info.
      ASSERT_EQ(info->GetRefTypeOfImplType(-1, &interface_half), S_OK);
      ComPtr<ITypeInfo> vtable_info;
      ASSERT_EQ(info->GetRefTypeInfo(interface_half, &vtable_info), S_OK);
      // Replacing `info` releases the dispatch half. Every read below then goes against the vtable
      // half, whose cFuncs counts the slots.
      info = vtable_info;
    }

    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    const UINT count = attr->cFuncs;
    // Automation compatibility is required of every case: of the interface itself when it is not
    // dual, and of the vtable half when it is.
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
    info->ReleaseTypeAttr(attr);
    std::vector<std::pair<std::wstring, MEMBERID>> members;
    for (UINT i = 0; i < count; ++i) {
      FUNCDESC* func = nullptr;
      ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
      // Names are looked up by member id, not by slot. Both functions of a get/put pair therefore
      // report the same name, which is why the expected lists repeat such names.
      members.emplace_back(Name(info.Get(), func->memid, nullptr), func->memid);
      info->ReleaseFuncDesc(func);
    }
    // A vector comparison, so slot order, names and ids must all match exactly.
    EXPECT_EQ(members, expected.members);
  }
}

// Checks the parameter names of RegisterApp in the user updater library, and that its callback
// parameter refers to the user flavour of the callback interface.
TEST_F(TypeLibraryTest, ParameterNamesAndFlavouredArguments) {
  ComPtr<ITypeLib> library;
  ASSERT_EQ(LoadLibraryIndex(L"1", &library), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IUpdaterUser), &info), S_OK);
  BSTR names[8] = {};
  UINT count = 0;
  // 0x60010002 is RegisterApp, third in the `updater` list numbered from 0x60010000. GetNames
  // returns the function's name first, then up to seven parameter names in the eight slots.
  ASSERT_EQ(info->GetNames(0x60010002, names, 8, &count), S_OK);
  std::vector<std::wstring> got;
  for (UINT i = 0; i < count; ++i) {
    // Each BSTR is freed once copied, so the array owns nothing after the loop.
    got.push_back(names[i]);
    ::SysFreeString(names[i]);
  }
  EXPECT_EQ(
      got, (std::vector<std::wstring>{L"RegisterApp", L"app_id", L"brand_code",
                                      L"brand_path", L"tag", L"version",
                                      L"existence_checker_path", L"callback"}));

  // The callback parameter is the user flavour of the callback interface.
  FUNCDESC* func = nullptr;
  // Slot 2 is RegisterApp, the third function of IUpdaterUser.
  ASSERT_EQ(info->GetFuncDesc(2, &func), S_OK);
  // Parameter 6 is `callback`, the seventh after app_id through existence_checker_path. The
  // reference points into `func`, so it is used before ReleaseFuncDesc.
  const TYPEDESC& callback = func->lprgelemdescParam[6].tdesc;
  ASSERT_EQ(callback.vt, VT_PTR);
  // An interface parameter appears as a pointer to a user-defined type. Its hreftype resolves to
  // the referenced interface's type info.
  ASSERT_EQ(callback.lptdesc->vt, VT_USERDEFINED);
  ComPtr<ITypeInfo> callback_info;
  ASSERT_EQ(info->GetRefTypeInfo(callback.lptdesc->hreftype, &callback_info),
            S_OK);
  info->ReleaseFuncDesc(func);
  EXPECT_EQ(Name(callback_info.Get(), MEMBERID_NIL, nullptr),
            L"IUpdaterCallbackUser");
}

// The type-library marshaller copies what the library describes: a text
// described as a pointer to one character would cross processes as its
// first character only. Every text argument must be a wide string.
TEST_F(TypeLibraryTest, TextArgumentsAreWideStrings) {
  // Counts wide-string parameters across all six libraries, so that the check below is known to
  // have seen real text arguments.
  int texts = 0;
  for (const wchar_t* index : {L"1", L"2", L"3", L"4", L"5", L"6"}) {
    ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadLibraryIndex(index, &library), S_OK);
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      ComPtr<ITypeInfo> info;
      ASSERT_EQ(library->GetTypeInfo(i, &info), S_OK);
      TYPEATTR* attr = nullptr;
      ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
      const WORD functions = attr->cFuncs;
      info->ReleaseTypeAttr(attr);
      for (WORD f = 0; f < functions; ++f) {
        FUNCDESC* func = nullptr;
        ASSERT_EQ(info->GetFuncDesc(f, &func), S_OK);
        for (SHORT p = 0; p < func->cParams; ++p) {
          const TYPEDESC& type = func->lprgelemdescParam[p].tdesc;
          if (type.vt == VT_LPWSTR) ++texts;
          // VT_I2 and VT_UI2 are 16-bit elements, so a pointer to either describes a single wide
          // character rather than a whole string.
          const bool character_pointer =
              type.vt == VT_PTR &&
              (type.lptdesc->vt == VT_I2 || type.lptdesc->vt == VT_UI2);
          EXPECT_FALSE(character_pointer)
              << base::WideToUtf8(Name(info.Get(), MEMBERID_NIL, nullptr))
              << " member " << func->memid << " argument " << p;
        }
        info->ReleaseFuncDesc(func);
      }
    }
  }
  // RegisterApp alone has six.
  EXPECT_GE(texts, 6);
}

// The neutral IDs of these interfaces must be absent from all six libraries, which describe them
// only under their User or System flavour.
TEST_F(TypeLibraryTest, OnlyDispatchInterfacesAreDescribedByTheirNeutralId) {
  const IID* const undescribed[] = {&__uuidof(IUpdateState),
                                    &__uuidof(ICompleteStatus),
                                    &__uuidof(IUpdaterObserver),
                                    &__uuidof(IUpdaterCallback),
                                    &__uuidof(IUpdaterAppStatesCallback),
                                    &__uuidof(IUpdater),
                                    &__uuidof(IUpdater2),
                                    &__uuidof(IUpdaterInternal),
                                    &__uuidof(IUpdaterInternalCallback)};
  for (const wchar_t* index : {L"1", L"2", L"3", L"4", L"5", L"6"}) {
    ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadLibraryIndex(index, &library), S_OK);
    for (const IID* iid : undescribed) {
      ComPtr<ITypeInfo> info;
      // TYPE_E_ELEMENTNOTFOUND is the expected answer, so an id described under any other error
      // also fails.
      EXPECT_EQ(library->GetTypeInfoOfGuid(*iid, &info), TYPE_E_ELEMENTNOTFOUND)
          << base::WideToUtf8(index) << " "
          << base::WideToUtf8(StringFromGuid(*iid));
    }
  }
  // The launchers have no user flavour.
  ComPtr<ITypeLib> user_legacy;
  ASSERT_EQ(LoadLibraryIndex(L"3", &user_legacy), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(
      user_legacy->GetTypeInfoOfGuid(__uuidof(IProcessLauncherSystem), &info),
      TYPE_E_ELEMENTNOTFOUND);
}

// The launchers' neutral ids are registered against the legacy library of
// either scope, so both describe them, with whole strings for the
// marshaller (not pointers to one character).
TEST_F(TypeLibraryTest, LegacyLibrariesDescribeTheLaunchersWithWholeStrings) {
  // Runs the same checks on the user (3) and system (6) legacy libraries.
  for (const wchar_t* index : {L"3", L"6"}) {
    ComPtr<ITypeLib> library;
    ASSERT_EQ(LoadLibraryIndex(index, &library), S_OK);
    for (const IID* iid :
         {&__uuidof(IProcessLauncher), &__uuidof(IProcessLauncher2)}) {
      ComPtr<ITypeInfo> info;
      ASSERT_EQ(library->GetTypeInfoOfGuid(*iid, &info), S_OK)
          << base::WideToUtf8(index);
    }
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IProcessLauncher), &info),
              S_OK);
    // LaunchCmdLine, LaunchBrowser, LaunchCmdElevated.
    FUNCDESC* func = nullptr;
    // Zero-based slot 2 is the third of the functions listed above. It must take four parameters,
    // and the first two must be wide strings.
    ASSERT_EQ(info->GetFuncDesc(2, &func), S_OK);
    ASSERT_EQ(func->cParams, 4);
    EXPECT_EQ(func->lprgelemdescParam[0].tdesc.vt, VT_LPWSTR);
    EXPECT_EQ(func->lprgelemdescParam[1].tdesc.vt, VT_LPWSTR);
    info->ReleaseFuncDesc(func);
  }
}

// Checks a coclass from the system legacy library. It must be creatable, and its single
// implemented type, its default, must be IUnknown.
TEST_F(TypeLibraryTest, CoclassesAreCreatableWithIUnknownAsDefault) {
  ComPtr<ITypeLib> library;
  ASSERT_EQ(LoadLibraryIndex(L"6", &library), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(
      library->GetTypeInfoOfGuid(CLSID_PendraUpdate3WebServiceClass, &info),
      S_OK);
  std::wstring help;
  EXPECT_EQ(Name(info.Get(), MEMBERID_NIL, &help),
            L"PendraUpdate3WebServiceClass");
  EXPECT_EQ(help,
            L"PendraUpdate3WebServiceClass (do not use, for backward compat)");
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(attr->cImplTypes, 1);
  info->ReleaseTypeAttr(attr);
  HREFTYPE ref = 0;
  // Implemented-type index 0 is the coclass's only entry, as cImplTypes of 1 requires.
  ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
  ComPtr<ITypeInfo> default_interface;
  ASSERT_EQ(info->GetRefTypeInfo(ref, &default_interface), S_OK);
  EXPECT_EQ(Name(default_interface.Get(), MEMBERID_NIL, nullptr), L"IUnknown");
}

}  // namespace
}  // namespace updater
