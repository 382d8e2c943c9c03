/*
 * Tests the SID, ACL, security descriptor, token and desktop-shell helpers against the running
 * system. StringOf and EntriesOf reduce SIDs and ACLs to plain values, so results compare with ==.
 * Most tests build real objects (a temp file, an event, a registry key, restricted tokens) and
 * read them back with raw Win32 calls, so the wrappers are checked against the system rather than
 * against themselves. Failing calls are also checked for the code they leave in the thread's last
 * error. Where the host cannot show a behaviour, the test instead drives the decision functions
 * with chosen values.
 */
#include <windows.h>

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/win/access_list.h"
#include "base/win/access_token.h"
#include "base/win/desktop_shell.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

std::wstring StringOf(const SecurityId& sid) {
  return sid.ToStringSid().value_or(L"<none>");
}

// The ACL's entries as (type, mask, SID string), in order.
struct AceView {
  BYTE type;
  ACCESS_MASK mask;
  std::wstring sid;
  // The defaulted equality compares all three fields, so whole vectors of entries can be compared
  // in one check.
  bool operator==(const AceView&) const = default;
};

// A null ACL gives an empty vector. A failing GetAce stops the walk and returns the entries read
// so far, so a size check catches the failure.
std::vector<AceView> EntriesOf(const ACL* acl) {
  std::vector<AceView> result;
  for (WORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &ace)) break;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Allowed and denied entries share one layout.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the SID's first DWORD inside the entry. A SID that does not validate is reported
    // as "<invalid>" rather than dropped, which keeps the entry count right.
    auto sid =
        SecurityId::FromSidPointer(const_cast<DWORD*>(&allowed->SidStart));
    result.push_back(
        {header->AceType, allowed->Mask, sid ? StringOf(*sid) : L"<invalid>"});
  }
  return result;
}

TEST(SecurityIdTest, WellKnownTableMatchesTheSystem) {
  const struct {
    WellKnownSidKind kind;
    const wchar_t* text;
  } cases[] = {
      {WellKnownSidKind::kNull, L"S-1-0-0"},
      {WellKnownSidKind::kWorld, L"S-1-1-0"},
      {WellKnownSidKind::kCreatorOwner, L"S-1-3-0"},
      {WellKnownSidKind::kNetwork, L"S-1-5-2"},
      {WellKnownSidKind::kBatch, L"S-1-5-3"},
      {WellKnownSidKind::kInteractive, L"S-1-5-4"},
      {WellKnownSidKind::kService, L"S-1-5-6"},
      {WellKnownSidKind::kAnonymous, L"S-1-5-7"},
      {WellKnownSidKind::kSelf, L"S-1-5-10"},
      {WellKnownSidKind::kAuthenticatedUser, L"S-1-5-11"},
      {WellKnownSidKind::kRestricted, L"S-1-5-12"},
      {WellKnownSidKind::kLocalSystem, L"S-1-5-18"},
      {WellKnownSidKind::kLocalService, L"S-1-5-19"},
      {WellKnownSidKind::kNetworkService, L"S-1-5-20"},
      {WellKnownSidKind::kBuiltinAdministrators, L"S-1-5-32-544"},
      {WellKnownSidKind::kBuiltinUsers, L"S-1-5-32-545"},
      {WellKnownSidKind::kBuiltinGuests, L"S-1-5-32-546"},
      {WellKnownSidKind::kUntrustedLabel, L"S-1-16-0"},
      {WellKnownSidKind::kLowLabel, L"S-1-16-4096"},
      {WellKnownSidKind::kMediumLabel, L"S-1-16-8192"},
      {WellKnownSidKind::kHighLabel, L"S-1-16-12288"},
      {WellKnownSidKind::kSystemLabel, L"S-1-16-16384"},
      {WellKnownSidKind::kWriteRestricted, L"S-1-5-33"},
      {WellKnownSidKind::kOwnerRights, L"S-1-3-4"},
      {WellKnownSidKind::kAllApplicationPackages, L"S-1-15-2-1"},
      {WellKnownSidKind::kAllRestrictedApplicationPackages, L"S-1-15-2-2"},
  };
  // Each case checks both directions: the built-in SID prints as the expected text, and parsing
  // that text gives an equal SID.
  for (const auto& c : cases) {
    const SecurityId sid = SecurityId::FromWellKnown(c.kind);
    EXPECT_EQ(c.text, StringOf(sid));
    auto parsed = SecurityId::ParseStringSids({c.text});
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_TRUE(sid == (*parsed)[0]) << c.text;
  }
  // A SID takes 8 bytes plus 4 per sub-authority. S-1-5-32-544 has two sub-authorities, giving 16
  // bytes; S-1-1-0 has one, giving 12.
  EXPECT_EQ(16u,
            SecurityId::FromWellKnown(WellKnownSidKind::kBuiltinAdministrators)
                .size());
  EXPECT_EQ(12u, SecurityId::FromWellKnown(WellKnownSidKind::kWorld).size());
  // Building a SID from kind value 26 is expected to terminate the process rather than return a
  // SID.
  EXPECT_DEATH(SecurityId::FromWellKnown(static_cast<WellKnownSidKind>(26)),
               "");
}

TEST(SecurityIdTest, ParsingIsAllOrNothing) {
  // Standard SID strings and SDDL aliases can be mixed in one call; "BA" comes back as the
  // built-in Administrators SID.
  auto both = SecurityId::ParseStringSids({L"S-1-5-18", L"BA"});
  ASSERT_TRUE(both);
  ASSERT_EQ(2u, both->size());
  EXPECT_EQ(L"S-1-5-32-544", StringOf((*both)[1]));

  // One bad string fails the whole call, with no partial result, and leaves ERROR_INVALID_SID.
  EXPECT_FALSE(SecurityId::ParseStringSids({L"S-1-5-18", L"S-1-x"}));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), ::GetLastError());
  // An empty input list is a success with an empty result, not a failure.
  EXPECT_TRUE(SecurityId::ParseStringSids({}).value().empty());

  EXPECT_FALSE(SecurityId::FromSidPointer(nullptr));
  BYTE garbage[16] = {9, 9, 9};
  EXPECT_FALSE(SecurityId::FromSidPointer(garbage));
}

TEST(AccessListTest, EmptyNullAndMergedEntries) {
  const AccessList empty;
  ASSERT_FALSE(empty.is_null());
  const BYTE expected[8] = {2, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, empty.get(), 8));
  EXPECT_EQ(8u, empty.size());

  // A null pointer is accepted and gives the null ACL. It differs from the default-constructed
  // list, which is empty but not null.
  auto null_list = AccessList::FromAclPointer(nullptr);
  ASSERT_TRUE(null_list);
  EXPECT_TRUE(null_list->is_null());
  EXPECT_EQ(nullptr, null_list->get());

  DWORD bad[4] = {0xFFFFFFFF, 0, 0, 0};
  EXPECT_FALSE(AccessList::FromAclPointer(reinterpret_cast<ACL*>(bad)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ACL), ::GetLastError());

  AccessList list;
  // Merging no entries leaves the list at its empty size.
  EXPECT_TRUE(list.SetEntries({}));
  EXPECT_EQ(8u, list.size());
  const SecurityId world = SecurityId::FromWellKnown(WellKnownSidKind::kWorld);
  const SecurityId system =
      SecurityId::FromWellKnown(WellKnownSidKind::kLocalSystem);
  ASSERT_TRUE(
      list.SetEntries({{world, AclEntryMode::kGrant, GENERIC_READ, 0},
                       {system, AclEntryMode::kGrant, GENERIC_ALL, 0}}));
  // The denial is added after both grants, yet it must come out first.
  ASSERT_TRUE(list.SetEntry(world, AclEntryMode::kDeny, FILE_EXECUTE, 0));
  const std::vector<AceView> entries = EntriesOf(list.get());
  ASSERT_EQ(3u, entries.size());
  // Denials go first.
  EXPECT_EQ((AceView{ACCESS_DENIED_ACE_TYPE, FILE_EXECUTE, L"S-1-1-0"}),
            entries[0]);

  // A copy is independent of its source. Revoking removes the trustee's
  // grants, not its denials.
  AccessList copy = list.Clone();
  // The revoke runs on the copy; the original must still hold all three entries afterwards.
  ASSERT_TRUE(copy.SetEntry(world, AclEntryMode::kRevoke, 0, 0));
  EXPECT_EQ(3u, EntriesOf(list.get()).size());
  const std::vector<AceView> revoked = EntriesOf(copy.get());
  ASSERT_EQ(2u, revoked.size());
  EXPECT_EQ(static_cast<BYTE>(ACCESS_DENIED_ACE_TYPE), revoked[0].type);
  // After the revoke, the copy keeps the world denial first and the SYSTEM grant second.
  EXPECT_EQ(L"S-1-5-18", revoked[1].sid);

  // Merging into the null ACL restricts it to the entries.
  ASSERT_TRUE(
      null_list->SetEntry(system, AclEntryMode::kGrant, GENERIC_ALL, 0));
  EXPECT_FALSE(null_list->is_null());
  EXPECT_EQ(1u, EntriesOf(null_list->get()).size());

  // An AclEntryMode value of 4 is expected to terminate the process.
  EXPECT_DEATH(list.SetEntry(world, static_cast<AclEntryMode>(4), 0, 0), "");
}

TEST(SecurityDescriptorTest, SddlRoundTrip) {
  // Owner and group are SYSTEM ("SY"). The DACL is protected ("P") and holds one allow entry
  // granting generic all to built-in Administrators ("BA").
  auto sd = SecurityDescriptor::FromSddl(L"O:SYG:SYD:P(A;;GA;;;BA)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->owner());
  EXPECT_EQ(L"S-1-5-18", StringOf(*sd->owner()));
  ASSERT_TRUE(sd->group());
  EXPECT_EQ(L"S-1-5-18", StringOf(*sd->group()));
  ASSERT_TRUE(sd->dacl());
  EXPECT_TRUE(sd->dacl_protected());
  EXPECT_FALSE(sd->dacl_auto_inherited());
  EXPECT_EQ(1u, EntriesOf(sd->dacl()->get()).size());
  EXPECT_FALSE(sd->sacl());

  // Only the three parts read from the text are requested, so the output can be parsed back and
  // compared part by part.
  auto text =
      sd->ToSddl(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                 DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(text);
  auto again = SecurityDescriptor::FromSddl(*text);
  ASSERT_TRUE(again) << *text;
  EXPECT_TRUE(*again->owner() == *sd->owner());
  EXPECT_TRUE(again->dacl_protected());
  EXPECT_EQ(EntriesOf(sd->dacl()->get()), EntriesOf(again->dacl()->get()));

  EXPECT_FALSE(SecurityDescriptor::FromSddl(L"this is not SDDL"));
  // Only a nonzero last error is required here; the exact code is left to the system parser.
  EXPECT_NE(0u, ::GetLastError());
  // FromRaw rejects null with ERROR_INVALID_SECURITY_DESCR, as declared.
  EXPECT_FALSE(SecurityDescriptor::FromRaw(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR), ::GetLastError());
}

TEST(SecurityDescriptorTest, ListFlagsFromAndToRaw) {
  // Built by hand: Wine's SDDL parser mixes up the two lists' flags.
  const struct {
    SECURITY_DESCRIPTOR_CONTROL bits;
    bool dacl_protected, dacl_auto, sacl_protected, sacl_auto;
  } cases[] = {
      {0, false, false, false, false},
      {SE_DACL_PROTECTED, true, false, false, false},
      {SE_DACL_AUTO_INHERITED, false, true, false, false},
      {SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED, false, false, true, true},
      {SE_DACL_PROTECTED | SE_SACL_AUTO_INHERITED, true, false, false, true},
  };
  // One empty list serves as both DACL and SACL. Both are present but empty, so only the control
  // bits differ between cases.
  const AccessList list;
  for (const auto& c : cases) {
    SECURITY_DESCRIPTOR raw;
    ASSERT_TRUE(
        ::InitializeSecurityDescriptor(&raw, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&raw, TRUE, list.get(), FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorSacl(&raw, TRUE, list.get(), FALSE));
    constexpr SECURITY_DESCRIPTOR_CONTROL kMask =
        SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SACL_PROTECTED |
        SE_SACL_AUTO_INHERITED;
    // The mask limits the change to the four inheritance bits. Each case sets exactly its own bits
    // and clears the rest.
    ASSERT_TRUE(::SetSecurityDescriptorControl(&raw, kMask, c.bits));
    auto sd = SecurityDescriptor::FromRaw(&raw);
    ASSERT_TRUE(sd);
    EXPECT_EQ(c.dacl_protected, sd->dacl_protected()) << c.bits;
    EXPECT_EQ(c.dacl_auto, sd->dacl_auto_inherited()) << c.bits;
    EXPECT_EQ(c.sacl_protected, sd->sacl_protected()) << c.bits;
    EXPECT_EQ(c.sacl_auto, sd->sacl_auto_inherited()) << c.bits;
    // Protection and auto-inherit flags are read per list. The last case mixes a DACL flag with a
    // SACL flag to show they are not swapped.
    ASSERT_TRUE(sd->sacl());

    SECURITY_DESCRIPTOR absolute;
    sd->FillAbsolute(&absolute);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(&absolute, &control, &revision));
    // FillAbsolute must write back the same four bits plus the present bit of each list. For the
    // SE_DACL_PROTECTED case that is SE_DACL_PROTECTED | SE_DACL_PRESENT | SE_SACL_PRESENT, with
    // no self-relative bit.
    EXPECT_EQ(static_cast<SECURITY_DESCRIPTOR_CONTROL>(
                  c.bits | SE_DACL_PRESENT | SE_SACL_PRESENT),
              control);
  }
}

TEST(SecurityDescriptorTest, NullDaclAndAbsentParts) {
  SECURITY_DESCRIPTOR raw;
  ASSERT_TRUE(
      ::InitializeSecurityDescriptor(&raw, SECURITY_DESCRIPTOR_REVISION));
  // A DACL marked present with a null pointer is the null DACL, which FromRaw must keep apart from
  // an absent DACL.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&raw, TRUE, nullptr, FALSE));
  auto sd = SecurityDescriptor::FromRaw(&raw);
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->dacl());
  EXPECT_TRUE(sd->dacl()->is_null());
  // Parts the raw descriptor never set come back absent, not empty.
  EXPECT_FALSE(sd->owner());

  SECURITY_DESCRIPTOR absolute;
  sd->FillAbsolute(&absolute);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // The pointer starts non-null, so a null result proves the call wrote it.
  PACL acl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(
      ::GetSecurityDescriptorDacl(&absolute, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(nullptr, acl);

  // Adding an entry where no DACL exists makes one that grants only it.
  SecurityDescriptor fresh;
  EXPECT_FALSE(fresh.has_dacl());
  // With no DACL yet, the merge starts from an empty list. The result holds only the SYSTEM grant
  // and nothing that would come from a null DACL.
  ASSERT_TRUE(fresh.SetDaclEntryWellKnown(
      WellKnownSidKind::kLocalSystem, AclEntryMode::kGrant, GENERIC_ALL, 0));
  ASSERT_TRUE(fresh.dacl());
  const std::vector<AceView> entries = EntriesOf(fresh.dacl()->get());
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(L"S-1-5-18", entries[0].sid);
}

TEST(SecurityDescriptorTest, ProtectionBitsOfAWrite) {
  // Wine keeps no file access lists of its own (it answers one made from
  // the file's mode), so inheritance is shown by the bits a write passes.
  constexpr SECURITY_INFORMATION kDacl = DACL_SECURITY_INFORMATION;
  constexpr SECURITY_INFORMATION kSacl = SACL_SECURITY_INFORMATION;
  constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION;
  // Each case gives the descriptor's two protected flags, the bits asked for, and the exact bits
  // expected at the system call.
  const struct {
    bool dacl_protected, sacl_protected;
    SECURITY_INFORMATION asked, passed;
  } cases[] = {
      {false, false, kDacl, kDacl | UNPROTECTED_DACL_SECURITY_INFORMATION},
      {true, false, kDacl, kDacl | PROTECTED_DACL_SECURITY_INFORMATION},
      {true, true, kSacl, kSacl | PROTECTED_SACL_SECURITY_INFORMATION},
      {true, false, kSacl | kDacl,
       kSacl | kDacl | PROTECTED_DACL_SECURITY_INFORMATION |
           UNPROTECTED_SACL_SECURITY_INFORMATION},
      {true, true, kOwner, kOwner},
      // Protection bits the caller passes are replaced by the descriptor's.
      {false, false, kOwner | PROTECTED_DACL_SECURITY_INFORMATION, kOwner},
  };
  for (const auto& c : cases) {
    SecurityDescriptor sd;
    sd.set_dacl_protected(c.dacl_protected);
    sd.set_sacl_protected(c.sacl_protected);
    EXPECT_EQ(c.passed, sd.SecurityInformationForWrite(c.asked))
        << std::hex << c.asked;
  }
}

TEST(SecurityDescriptorTest, FileReadAndWrite) {
  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const FilePath file = temp.GetPath().AppendComponent(L"file.txt");
  // CREATE_ALWAYS with no sharing gives a fresh empty file. The handle is closed at once so later
  // security calls can open it.
  HANDLE handle = ::CreateFileW(file.value().c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  ::CloseHandle(handle);

  // Only owner and DACL are requested, so the group must come back absent even though the file has
  // one.
  auto read = SecurityDescriptor::FromFile(
      file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->owner());
  EXPECT_TRUE(read->dacl());
  EXPECT_FALSE(read->group());

  SecurityDescriptor sd;
  ASSERT_TRUE(sd.SetDaclEntryWellKnown(WellKnownSidKind::kLocalSystem,
                                       AclEntryMode::kGrant, GENERIC_ALL, 0));
  // Protecting the DACL keeps the temp folder's inherited entries from being added to the written
  // list.
  sd.set_dacl_protected(true);
  EXPECT_TRUE(sd.WriteToFile(file, DACL_SECURITY_INFORMATION));

  const FilePath missing = temp.GetPath().AppendComponent(L"missing");
  // Writing to, and reading from, a file that does not exist must both fail and leave
  // ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(sd.WriteToFile(missing, DACL_SECURITY_INFORMATION));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
  EXPECT_FALSE(
      SecurityDescriptor::FromFile(missing, DACL_SECURITY_INFORMATION));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

TEST(SecurityDescriptorTest, KernelObjectHandle) {
  ScopedWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  auto token = SecurityToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  SecurityDescriptor sd;
  // The event has no DACL in this descriptor, so the merge starts from an empty list. The written
  // DACL then holds just the token user's entry, not the event's default ones.
  ASSERT_TRUE(sd.SetDaclEntryForTokenUser(*token, AclEntryMode::kGrant,
                                          EVENT_ALL_ACCESS, 0));
  EXPECT_TRUE(sd.WriteToObjectHandle(event.Get(), SecurityObjectKind::kKernel,
                                     DACL_SECURITY_INFORMATION));

  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            ::GetSecurityInfo(event.Get(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &raw));
  // The raw descriptor is freed before the result is used, so the test relies on FromRaw holding
  // its own copy of the parts.
  auto read = SecurityDescriptor::FromRaw(raw);
  ::LocalFree(raw);
  ASSERT_TRUE(read && read->dacl());
  const std::vector<AceView> entries = EntriesOf(read->dacl()->get());
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(StringOf(token->User()), entries[0].sid);
}

TEST(SecurityDescriptorTest, NamedRegistryKey) {
  // Process id and tick count make the key name unique, so concurrent or repeated runs do not
  // collide.
  const std::wstring path = L"Software\\NorvTest\\sd_" +
                            std::to_wstring(::GetCurrentProcessId()) + L"_" +
                            std::to_wstring(::GetTickCount64());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ::RegCloseKey(key);

  SecurityDescriptor sd;
  ASSERT_TRUE(sd.SetDaclEntryWellKnown(WellKnownSidKind::kWorld,
                                       AclEntryMode::kGrant, KEY_READ, 0));
  // The owner may still delete the key afterwards.
  ASSERT_TRUE(sd.SetDaclEntryForTokenUser(*SecurityToken::FromCurrentProcess(),
                                          AclEntryMode::kGrant, KEY_ALL_ACCESS,
                                          0));
  sd.set_dacl_protected(true);
  // Named registry objects are addressed as "CURRENT_USER\..." rather than by the
  // HKEY_CURRENT_USER handle.
  const std::wstring name = L"CURRENT_USER\\" + path;
  EXPECT_TRUE(sd.WriteToNamedObject(name, SecurityObjectKind::kRegistry,
                                    DACL_SECURITY_INFORMATION));

  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            ::GetNamedSecurityInfoW(name.c_str(), SE_REGISTRY_KEY,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &raw));
  // The key is deleted before the assertions below, because a failing ASSERT returns early and
  // would leave it behind.
  auto read = SecurityDescriptor::FromRaw(raw);
  ::LocalFree(raw);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
  ASSERT_TRUE(read && read->dacl());
  const std::vector<AceView> entries = EntriesOf(read->dacl()->get());
  // The protected DACL keeps exactly the two merged entries. Their order is not fixed, so the
  // world grant may be in either place.
  ASSERT_EQ(2u, entries.size());
  const AceView world = {ACCESS_ALLOWED_ACE_TYPE, KEY_READ, L"S-1-1-0"};
  EXPECT_TRUE(entries[0] == world || entries[1] == world);
}

TEST(SecurityTokenTest, ProcessAndThreadTokens) {
  auto process = SecurityToken::FromCurrentProcess();
  ASSERT_TRUE(process);
  const SecurityId user = process->User();
  EXPECT_TRUE(user == process->UserWithAttributes().sid);
  // Asking FromCurrentProcess for the other token kind must still give the same user.
  EXPECT_TRUE(user == SecurityToken::FromCurrentProcess(true)->User());
  EXPECT_TRUE(SecurityId::FromSidPointer(process->Owner().SidPointer()));
  EXPECT_TRUE(SecurityId::FromSidPointer(process->PrimaryGroup().SidPointer()));
  EXPECT_NE(SecurityToken::kUnknownIntegrity, process->IntegrityLevel());

  // Not impersonating: the thread has no token, the effective one is the
  // process token.
  EXPECT_FALSE(SecurityToken::FromCurrentThread(true));
  // A thread with no token of its own fails with ERROR_NO_TOKEN.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), ::GetLastError());
  auto effective = SecurityToken::FromEffective();
  ASSERT_TRUE(effective);
  EXPECT_TRUE(user == effective->User());

  // Impersonating: the thread token is the effective one.
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
  auto thread = SecurityToken::FromCurrentThread(true);
  auto effective_impersonating = SecurityToken::FromEffective();
  ::RevertToSelf();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(effective_impersonating);
  TOKEN_TYPE type = TokenPrimary;
  DWORD length = 0;
  // While impersonating, the effective token must be the thread's impersonation token, not the
  // primary one.
  ASSERT_TRUE(::GetTokenInformation(effective_impersonating->get(), TokenType,
                                    &type, sizeof(type), &length));
  EXPECT_EQ(TokenImpersonation, type);

  // A null process handle fails whichever token kind is asked for.
  EXPECT_FALSE(SecurityToken::FromProcess(nullptr, false));
  EXPECT_FALSE(SecurityToken::FromProcess(nullptr, true));
}

TEST(SecurityTokenTest, MembershipNeedsAnImpersonationToken) {
  auto identification = SecurityToken::FromCurrentProcess(true);
  ASSERT_TRUE(identification);
  // The token from FromCurrentProcess(true) is one IsMember accepts; everyone is in World, and
  // this process is not Anonymous.
  EXPECT_TRUE(identification->IsMember(WellKnownSidKind::kWorld));
  EXPECT_FALSE(identification->IsMember(WellKnownSidKind::kAnonymous));
  // CheckTokenMembership refuses a primary token.
  EXPECT_FALSE(
      SecurityToken::FromCurrentProcess()->IsMember(WellKnownSidKind::kWorld));
}

TEST(SecurityTokenTest, DenyOnlyGroupIsNoMembership) {
  // A limited UAC token holds Administrators for deny only; a restricted
  // token made from this process's stands in for it.
  if (!SecurityToken::FromCurrentProcess(true)->IsMember(
          WellKnownSidKind::kBuiltinAdministrators)) {
    GTEST_SKIP() << "needs an administrator (Wine's user always is)";
  }
  // TOKEN_DUPLICATE is the access that both CreateRestrictedToken and DuplicateTokenEx below need
  // on the source token.
  auto process = SecurityToken::FromCurrentProcess(false, TOKEN_DUPLICATE);
  ASSERT_TRUE(process);
  SecurityId admins =
      SecurityId::FromWellKnown(WellKnownSidKind::kBuiltinAdministrators);
  SID_AND_ATTRIBUTES disable = {admins.SidPointer(), 0};
  HANDLE restricted = nullptr;
  // Passing Administrators in the disable list turns that group into deny-only in the new primary
  // token.
  ASSERT_TRUE(::CreateRestrictedToken(process->get(), 0, 1, &disable, 0,
                                      nullptr, 0, nullptr, &restricted));
  // Owns the restricted primary token, so it is closed when the test ends.
  ScopedWinHandle restricted_owner(restricted);
  HANDLE impersonation = nullptr;
  // IsMember needs an impersonation token, so the restricted token is duplicated at identification
  // level with query access only.
  ASSERT_TRUE(::DuplicateTokenEx(restricted, TOKEN_QUERY, nullptr,
                                 SecurityIdentification, TokenImpersonation,
                                 &impersonation));
  const SecurityToken limited{ScopedWinHandle(impersonation)};
  // A deny-only group must not count as membership, while ordinary groups and the user stay as
  // they were.
  EXPECT_FALSE(limited.IsMember(WellKnownSidKind::kBuiltinAdministrators));
  EXPECT_TRUE(limited.IsMember(WellKnownSidKind::kWorld));
  EXPECT_TRUE(limited.User() == process->User());
}

// Wine runs every process as an elevated administrator at high integrity,
// so the decisions are driven with chosen values.
TEST(SecurityTokenTest, DecisionsFromInjectedValues) {
  const struct {
    WellKnownSidKind label;
    uint32_t level;
  } labels[] = {
      {WellKnownSidKind::kUntrustedLabel, SecurityToken::kUntrustedIntegrity},
      {WellKnownSidKind::kLowLabel, SecurityToken::kLowIntegrity},
      {WellKnownSidKind::kMediumLabel, SecurityToken::kMediumIntegrity},
      {WellKnownSidKind::kHighLabel, SecurityToken::kHighIntegrity},
      {WellKnownSidKind::kSystemLabel, SecurityToken::kSystemIntegrity},
  };
  for (const auto& c : labels) {
    EXPECT_EQ(c.level, SecurityToken::IntegrityLevelOfLabel(
                           SecurityId::FromWellKnown(c.label).SidPointer()));
  }
  // A null label gives kUnknownIntegrity instead of a guessed level.
  EXPECT_EQ(SecurityToken::kUnknownIntegrity,
            SecurityToken::IntegrityLevelOfLabel(nullptr));

  // Only the full and limited types count as split; the default type means the token has no linked
  // counterpart.
  EXPECT_FALSE(SecurityToken::IsSplitElevationType(TokenElevationTypeDefault));
  EXPECT_TRUE(SecurityToken::IsSplitElevationType(TokenElevationTypeFull));
  EXPECT_TRUE(SecurityToken::IsSplitElevationType(TokenElevationTypeLimited));
}

TEST(DesktopShellTest, ReportsSuccessOnlyWhenTheProgramStarts) {
  // Whether Wine's desktop shell answers depends on its explorer process,
  // which comes and goes; whichever way, a success must mean the program
  // ran. That it runs with the user's un-elevated token shows only on
  // Windows.
  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  wchar_t system_folder[MAX_PATH];
  ASSERT_TRUE(::GetSystemDirectoryW(system_folder, MAX_PATH));
  // The launch runs inside an apartment-threaded COM initialization that is undone right after it.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const HRESULT hr = LaunchDeElevatedViaShell(
      FilePath(system_folder).AppendComponent(L"cmd.exe"),
      L"/c echo started> marker.txt", temp.GetPath(), /*hidden=*/true);
  ::CoUninitialize();
  // A failed launch ends the test without a failure; only a reported success is checked further.
  if (FAILED(hr)) return;
  // Any other success code fails here; only S_OK counts.
  EXPECT_EQ(S_OK, hr);

  // Nothing waits for the program: poll for its mark, for up to a minute.
  const FilePath marker = temp.GetPath().AppendComponent(L"marker.txt");
  bool found = false;
  // 600 tries spaced 100 ms apart gives the program up to a minute to write its mark.
  for (int i = 0; i < 600 && !found; ++i) {
    const DWORD attributes = ::GetFileAttributesW(marker.value().c_str());
    found = attributes != INVALID_FILE_ATTRIBUTES;
    if (!found) ::Sleep(100);
  }
  EXPECT_TRUE(found);
  // Let cmd.exe close the file before the folder goes.
  for (int i = 0; i < 600; ++i) {
    // Opening with no sharing succeeds only once cmd.exe has released the file. The loop waits for
    // that, so the temp folder can be deleted; it gives up quietly after a minute.
    HANDLE handle = ::CreateFileW(marker.value().c_str(), GENERIC_READ, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
      break;
    }
    ::Sleep(100);
  }
}

}  // namespace
}  // namespace base::win
