/*
 * Exercises RegistryKey and both iterators against the live registry. Each RegistryTest fixture
 * gets a fresh GUID-named key under HKCU\Software\NorvTest in SetUp and holds it open in root_;
 * TearDown closes that handle, deletes the tree, and then tries to remove the shared NorvTest
 * parent. Helpers build paths below the test key and create or probe keys through RegistryKey
 * itself. Table-driven cases pair a value name with its expected Win32 result and check that
 * outputs stay untouched on failure. The view and death tests work under HKLM\Software with
 * explicit view bits and clean up on their own.
 */
#include "base/win/registry.h"

#include <objbase.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// A GUID text, so that every run and every test owns its own keys.
std::wstring UniqueName() {
  GUID guid;
  EXPECT_EQ(::CoCreateGuid(&guid), S_OK);
  // A braced GUID is 38 characters plus a NUL, so 40 is enough.
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

// The NT path of HKEY_CURRENT_USER, which symbolic links must name.
std::wstring CurrentUserNtPath() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // 256 bytes hold a TOKEN_USER with its SID; the SID pointer used below points into this buffer.
  BYTE buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(
      ::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
  ::CloseHandle(token);
  // ConvertSidToStringSidW allocates the text with LocalAlloc, hence the LocalFree after it is
  // copied.
  wchar_t* sid = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(
      reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  std::wstring path = std::wstring(L"\\Registry\\User\\") + sid;
  ::LocalFree(sid);
  return path;
}

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // A GUID per test keeps concurrent or earlier runs from sharing keys.
    path_ = L"Software\\NorvTest\\" + UniqueName();
    ASSERT_EQ(root_.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // root_ is closed first so that no handle of this object stays on the key being deleted.
    root_.Close();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
    // Fails while another run still has keys there.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\NorvTest");
  }

  std::wstring Sub(const wchar_t* name) const { return path_ + L"\\" + name; }
  // KEY_WRITE makes Create create the key, and RegCreateKeyExW also creates every missing key
  // along a multi-level path.
  void MakeKey(const std::wstring& relative) {
    RegistryKey key;
    ASSERT_EQ(
        key.Create(HKEY_CURRENT_USER, Sub(relative.c_str()).c_str(), KEY_WRITE),
        ERROR_SUCCESS);
  }
  // KEY_READ only opens, so probing never creates the key.
  bool Exists(const std::wstring& relative) const {
    RegistryKey key;
    return key.Open(HKEY_CURRENT_USER, Sub(relative.c_str()).c_str(),
                    KEY_READ) == ERROR_SUCCESS;
  }

  std::wstring path_;
  RegistryKey root_;
};

TEST_F(RegistryTest, CreateOpenAndDisposition) {
  DWORD disposition = 0;
  RegistryKey key;
  EXPECT_EQ(key.CreateReportingDisposition(HKEY_CURRENT_USER, Sub(L"a").c_str(),
                                           &disposition, KEY_WRITE),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // The second call on the same path opens the existing key, and the disposition says so.
  EXPECT_EQ(key.CreateReportingDisposition(HKEY_CURRENT_USER, Sub(L"a").c_str(),
                                           &disposition, KEY_WRITE),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // A failed open keeps the key held before.
  HKEY before = key.Handle();
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, Sub(L"missing").c_str(), KEY_READ),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.Handle(), before);

  // The constructor creates only when asked to write.
  RegistryKey read(HKEY_CURRENT_USER, Sub(L"b").c_str(), KEY_READ);
  // KEY_READ makes the constructor open rather than create, and "b" does not exist yet.
  EXPECT_FALSE(read.Valid());
  // KEY_SET_VALUE is a write bit, so this constructor creates "b".
  RegistryKey write(HKEY_CURRENT_USER, Sub(L"b").c_str(), KEY_SET_VALUE);
  EXPECT_TRUE(write.Valid());
  RegistryKey null_root(nullptr, L"x", KEY_READ | KEY_WOW64_32KEY);
  EXPECT_FALSE(null_root.Valid());
  // Only the view bit survives kRegistryViewMask; KEY_READ is dropped.
  EXPECT_EQ(null_root.wow64_access(), static_cast<REGSAM>(KEY_WOW64_32KEY));

  // OpenSubkey replaces the parent; without a key it is refused.
  RegistryKey parent(HKEY_CURRENT_USER, path_.c_str(), KEY_READ);
  ASSERT_TRUE(parent.Valid());
  EXPECT_EQ(parent.OpenSubkey(L"missing", KEY_READ), ERROR_FILE_NOT_FOUND);
  // A failed OpenSubkey keeps the parent open.
  EXPECT_TRUE(parent.Valid());
  // Success replaces the parent's handle with the subkey's.
  EXPECT_EQ(parent.OpenSubkey(L"a", KEY_READ), ERROR_SUCCESS);
  RegistryKey empty;
  EXPECT_EQ(empty.OpenSubkey(L"a", KEY_READ), ERROR_INVALID_HANDLE);
  EXPECT_EQ(empty.DeleteKey(L"a", true), ERROR_INVALID_HANDLE);

  RegistryKey moved(std::move(parent));
  EXPECT_TRUE(moved.Valid());
  // The moved-from key is left empty.
  EXPECT_FALSE(parent.Valid());  // NOLINT(bugprone-use-after-move)
}

TEST_F(RegistryTest, RootHandleIsNeverClosed) {
  // Opening no subkey of a predefined root gives the root itself.
  RegistryKey root;
  // RegOpenKeyExW with an empty subkey hands back the root handle itself, as the next line checks.
  ASSERT_EQ(root.Open(HKEY_LOCAL_MACHINE, L"", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(root.Handle(), HKEY_LOCAL_MACHINE);
  // Close forgets the predefined handle without calling RegCloseKey on it.
  root.Close();
  EXPECT_FALSE(root.Valid());
  // HKLM still works for everyone else.
  RegistryKey software(HKEY_LOCAL_MACHINE, L"Software", KEY_READ);
  EXPECT_TRUE(software.Valid());
}

TEST_F(RegistryTest, ReadValueDWAcceptsOnlyFourByteNumbers) {
  // The REG_BINARY copy below holds the same 4 bytes, so both read back equal to dword.
  const DWORD dword = 0x01020304;
  const ULONGLONG qword = 5;
  const BYTE two[2] = {1, 2};
  ASSERT_EQ(root_.WriteValueDW(L"dword", dword), ERROR_SUCCESS);
  ASSERT_EQ(root_.WriteValueRaw(L"binary", &dword, 4, REG_BINARY), 0);
  ASSERT_EQ(root_.WriteValueRaw(L"qword", &qword, 8, REG_QWORD), 0);
  ASSERT_EQ(root_.WriteValueRaw(L"big", &dword, 4, REG_DWORD_BIG_ENDIAN), 0);
  ASSERT_EQ(root_.WriteValueRaw(L"short", two, 2, REG_BINARY), 0);
  ASSERT_EQ(root_.WriteValue(L"", L"default"), ERROR_SUCCESS);

  // qword: its 8 bytes overflow ReadValueDW's 4-byte buffer inside RegQueryValueExW; big: 4 bytes
  // of a type ReadValueDW refuses; short: REG_BINARY of only 2 bytes.
  const struct {
    const wchar_t* name;
    LONG result;
  } cases[] = {
      {L"dword", ERROR_SUCCESS},   {L"binary", ERROR_SUCCESS},
      {L"qword", ERROR_MORE_DATA}, {L"big", ERROR_CANTREAD},
      {L"short", ERROR_CANTREAD},  {L"missing", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD out = 77;
    EXPECT_EQ(root_.ReadValueDW(c.name, &out), c.result) << c.name;
    // 77 is a sentinel, since a failure must leave out alone.
    EXPECT_EQ(out, c.result == ERROR_SUCCESS ? dword : 77u) << c.name;
  }
  EXPECT_TRUE(root_.HasValue(L"qword"));
  // The empty name is the key's default value, written above.
  EXPECT_TRUE(root_.HasValue(L""));
  EXPECT_FALSE(root_.HasValue(L"missing"));
  RegistryValueCount count = root_.CountValues();
  EXPECT_TRUE(count.has_count);
  // Six values: the five written through WriteValueDW or WriteValueRaw, plus the default value.
  EXPECT_EQ(count.count, 6u);
  EXPECT_EQ(root_.DeleteValue(L"qword"), ERROR_SUCCESS);
  // A second delete of the same value reports it missing.
  EXPECT_EQ(root_.DeleteValue(L"qword"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadValueStrings) {
  ::SetEnvironmentVariableW(L"NORV_REG_TEST", L"expanded");
  // 1100 characters expand past the 1024-character buffer.
  const std::wstring long_expansion(1100, L'x');
  ::SetEnvironmentVariableW(L"NORV_REG_LONG", long_expansion.c_str());
  // 1023 characters plus the NUL fill exactly 1024.
  const std::wstring exact_fit(1023, L'y');
  ::SetEnvironmentVariableW(L"NORV_REG_FIT", exact_fit.c_str());

  auto write = [&](const wchar_t* name, const std::wstring& text, DWORD type) {
    // Sizes include the terminator, as WriteValue would store it.
    ASSERT_EQ(root_.WriteValueRaw(name, text.c_str(),
                                  (text.size() + 1) * sizeof(wchar_t), type),
              ERROR_SUCCESS);
  };
  write(L"sz", L"plain", REG_SZ);
  write(L"expand", L"a-%NORV_REG_TEST%-b", REG_EXPAND_SZ);
  write(L"expand_long", L"%NORV_REG_LONG%", REG_EXPAND_SZ);
  write(L"expand_fit", L"%NORV_REG_FIT%", REG_EXPAND_SZ);
  // 1024 characters plus a NUL are 2050 bytes, two more than ReadValue's buffer, so the query
  // answers ERROR_MORE_DATA.
  write(L"too_long", std::wstring(1024, L'z'), REG_SZ);
  // 1023 characters plus a NUL are exactly 2048 bytes and fit.
  write(L"full", std::wstring(1023, L'f'), REG_SZ);
  // REG_MULTI_SZ is neither of the two string types ReadValue accepts.
  const wchar_t multi[] = L"one\0two\0";
  ASSERT_EQ(root_.WriteValueRaw(L"multi", multi, sizeof(multi), REG_MULTI_SZ),
            0);
  // 1024 characters and no terminator at all.
  const std::wstring unterminated(1024, L'u');
  // 2048 bytes fill the raw buffer with no NUL; wcsnlen yields 1024 characters, and expanding them
  // needs 1025.
  ASSERT_EQ(root_.WriteValueRaw(L"unterminated_expand", unterminated.data(),
                                2048, REG_EXPAND_SZ),
            0);

  const struct {
    const wchar_t* name;
    LONG result;
    std::wstring text;
  } cases[] = {
      {L"sz", ERROR_SUCCESS, L"plain"},
      {L"expand", ERROR_SUCCESS, L"a-expanded-b"},
      {L"expand_long", ERROR_MORE_DATA, L""},
      {L"expand_fit", ERROR_SUCCESS, exact_fit},
      {L"too_long", ERROR_MORE_DATA, L""},
      {L"full", ERROR_SUCCESS, std::wstring(1023, L'f')},
      {L"multi", ERROR_CANTREAD, L""},
      // No room left for a terminator, before or after expansion.
      {L"unterminated_expand", ERROR_MORE_DATA, L""},
      {L"missing", ERROR_FILE_NOT_FOUND, L""},
  };
  for (const auto& c : cases) {
    std::wstring out = L"untouched";
    EXPECT_EQ(root_.ReadValue(c.name, &out), c.result) << c.name;
    // On failure out must keep its previous text.
    EXPECT_EQ(out, c.result == ERROR_SUCCESS ? c.text : L"untouched") << c.name;
  }
  ::SetEnvironmentVariableW(L"NORV_REG_TEST", nullptr);
  ::SetEnvironmentVariableW(L"NORV_REG_LONG", nullptr);
  ::SetEnvironmentVariableW(L"NORV_REG_FIT", nullptr);
}

TEST_F(RegistryTest, DeleteKey) {
  // MakeKey builds the intermediate keys too.
  MakeKey(L"tree\\child\\grandchild");
  MakeKey(L"tree\\other");
  MakeKey(L"leaf");

  for (bool recursive : {false, true}) {
    // Both modes report a missing subkey the same way.
    EXPECT_EQ(root_.DeleteKey(L"missing", recursive), ERROR_FILE_NOT_FOUND);
  }
  // Not recursive: a key with subkeys stays whole.
  EXPECT_NE(root_.DeleteKey(L"tree", false), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(L"tree\\child\\grandchild"));
  EXPECT_EQ(root_.DeleteKey(L"leaf", false), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(L"leaf"));
  // The recursive delete clears the whole subtree, both branches included.
  EXPECT_EQ(root_.DeleteKey(L"tree", true), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(L"tree"));
  // Exists with an empty name probes the test key itself, which must survive.
  EXPECT_TRUE(Exists(L""));
}

TEST_F(RegistryTest, SymbolicLinkIsDeletedNotFollowed) {
  // Each pass recreates the target, or opens it when already present, along with a fresh link.
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    MakeKey(L"target\\inner");
    HKEY link = nullptr;
    // REG_OPTION_CREATE_LINK makes this a symbolic-link key; being volatile, it does not outlive a
    // reboot.
    ASSERT_EQ(::RegCreateKeyExW(
                  HKEY_CURRENT_USER, Sub(L"link").c_str(), 0, nullptr,
                  REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK,
                  KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, &link, nullptr),
              ERROR_SUCCESS);
    // Link targets are NT registry paths, not HKCU-relative ones.
    const std::wstring target =
        CurrentUserNtPath() + L"\\" + path_ + L"\\target";
    // The target is stored without a terminating NUL, since the size counts only its characters.
    ASSERT_EQ(::RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK,
                               reinterpret_cast<const BYTE*>(target.data()),
                               target.size() * sizeof(wchar_t)),
              ERROR_SUCCESS);
    ::RegCloseKey(link);
    // The link leads to the target.
    ASSERT_TRUE(Exists(L"link\\inner"));

    // Through either path of DeleteKey, the link itself must go while the target and its child
    // remain.
    EXPECT_EQ(root_.DeleteKey(L"link", recursive), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(L"link"));
    EXPECT_TRUE(Exists(L"target\\inner"));
  }
}

TEST_F(RegistryTest, ValueIterator) {
  {
    // The fresh test key has no values, so the iterator starts at -1.
    RegistryValueIterator it(HKEY_CURRENT_USER, path_.c_str());
    EXPECT_FALSE(it.Valid());
  }
  {
    RegistryValueIterator it(HKEY_CURRENT_USER, Sub(L"missing").c_str());
    EXPECT_FALSE(it.Valid());
  }
  const std::wstring long_data(400, L'd');  // 802 bytes: more than 518
  const std::wstring long_name(300, L'n');  // more than 260 characters
  // A short string, one whose data needs the ERROR_MORE_DATA retry, and one whose name outgrows
  // the first name buffer.
  ASSERT_EQ(root_.WriteValue(L"first", L"1"), ERROR_SUCCESS);
  ASSERT_EQ(root_.WriteValue(L"second", long_data.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(root_.WriteValueDW(long_name.c_str(), 7), ERROR_SUCCESS);

  std::vector<std::wstring> names;
  // The explicit 64-bit view goes through the three-argument constructor.
  RegistryValueIterator it(HKEY_CURRENT_USER, path_.c_str(), KEY_WOW64_64KEY);
  // Enumeration runs from the highest index down, so the loop checks each entry by name rather
  // than by position.
  for (; it.Valid(); it.Advance()) {
    names.push_back(it.Name());
    if (names.back() == L"second") {
      EXPECT_EQ(it.Type(), static_cast<DWORD>(REG_SZ));
      // 400 characters plus a NUL: 802 bytes.
      EXPECT_EQ(it.ValueSize(), (long_data.size() + 1) * sizeof(wchar_t));
      EXPECT_EQ(std::wstring(it.Value()), long_data);
    } else if (names.back() == long_name) {
      EXPECT_EQ(it.Type(), static_cast<DWORD>(REG_DWORD));
      EXPECT_EQ(it.ValueSize(), 4u);
    } else {
      EXPECT_EQ(names.back(), L"first");
      EXPECT_EQ(std::wstring(it.Value()), L"1");
    }
  }
  // Three names also means no read failed into an empty entry, which the else branch would have
  // rejected.
  EXPECT_EQ(names.size(), 3u);
  // Past the end it stays past the end.
  it.Advance();
  EXPECT_FALSE(it.Valid());
}

TEST_F(RegistryTest, KeyIterator) {
  MakeKey(L"one");
  MakeKey(L"two\\below");
  // 250 characters fit the iterator's MAX_PATH name buffer.
  MakeKey(std::wstring(250, L'k'));
  {
    // "one" has no subkeys, so the iterator is empty from the start and reads no name.
    RegistryKeyIterator it(HKEY_CURRENT_USER, Sub(L"one").c_str(), 0);
    EXPECT_FALSE(it.Valid());
    EXPECT_STREQ(it.Name(), L"");
  }
  std::vector<std::wstring> names;
  for (RegistryKeyIterator it(HKEY_CURRENT_USER, path_.c_str(), 0); it.Valid();
       it.Advance()) {
    names.push_back(it.Name());
  }
  // Sorted so the comparison does not depend on enumeration order.
  std::sort(names.begin(), names.end());
  // Only direct children appear: "below" sits under "two".
  EXPECT_EQ(names, (std::vector<std::wstring>{std::wstring(250, L'k'), L"one",
                                              L"two"}));
}

// Keys under HKLM\Software are kept apart per registry view on 64-bit
// Windows; a key remembers its view and carries it to subkeys and deletes.
TEST(RegistryViewTest, ViewsAreSeparate) {
  const std::wstring path = L"Software\\NorvTest\\" + UniqueName();
  const std::wstring child = path + L"\\child";
  RegistryKey key32;
  // Created in the 32-bit view, which the key then remembers.
  ASSERT_EQ(key32.Create(HKEY_LOCAL_MACHINE, child.c_str(),
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(key32.wow64_access(), static_cast<REGSAM>(KEY_WOW64_32KEY));
  ASSERT_EQ(key32.WriteValueDW(L"view", 32), ERROR_SUCCESS);

  RegistryKey key64;
  // The 64-bit view does not see the key made in the 32-bit view.
  EXPECT_EQ(
      key64.Open(HKEY_LOCAL_MACHINE, child.c_str(), KEY_READ | KEY_WOW64_64KEY),
      ERROR_FILE_NOT_FOUND);
  RegistryKey reader(HKEY_LOCAL_MACHINE, path.c_str(),
                     KEY_READ | KEY_WOW64_32KEY);
  ASSERT_TRUE(reader.Valid());
  // OpenSubkey must pass the same view bits the reader was opened with.
  EXPECT_EQ(reader.OpenSubkey(L"child", KEY_READ | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(reader.ReadValueDW(L"view", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 32u);

  // The 32-bit key lives under Wow6432Node in the 64-bit view.
  RegistryKey redirected;
  // child.substr(18) drops "Software\NorvTest\", 18 characters (8 + 1 + 8 + 1), leaving the GUID
  // and \child.
  EXPECT_EQ(
      redirected.Open(
          HKEY_LOCAL_MACHINE,
          (L"Software\\Wow6432Node\\NorvTest\\" + child.substr(18)).c_str(),
          KEY_READ | KEY_WOW64_64KEY),
      ERROR_SUCCESS);

  RegistryKey parent(HKEY_LOCAL_MACHINE, L"Software\\NorvTest",
                     KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_TRUE(parent.Valid());
  // DeleteKey recurses in the 32-bit view the parent holds, so the tree created above is the one
  // removed.
  EXPECT_EQ(parent.DeleteKey(path.substr(18).c_str(), true), ERROR_SUCCESS);
  EXPECT_EQ(
      reader.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | KEY_WOW64_32KEY),
      ERROR_FILE_NOT_FOUND);
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\NorvTest", KEY_WOW64_32KEY,
                    0);
}

TEST(RegistryDeathTest, OpenSubkeyInAnotherViewStops) {
  RegistryKey key(HKEY_LOCAL_MACHINE, L"Software", KEY_READ | KEY_WOW64_32KEY);
  ASSERT_TRUE(key.Valid());
  EXPECT_EQ(key.wow64_access(), static_cast<REGSAM>(KEY_WOW64_32KEY));
  // Plain KEY_READ carries no view bits, which compares 0 against the held KEY_WOW64_32KEY, so the
  // CHECK in OpenSubkey stops the process.
  EXPECT_DEATH(key.OpenSubkey(L"Microsoft", KEY_READ), "");
}

}  // namespace
}  // namespace base::win
