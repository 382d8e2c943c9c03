/*
 * Owns an access token handle and reads identity and security state from it. Every factory opens a
 * process or thread token with TOKEN_QUERY added to the access asked for and hands the handle to
 * Adopt. Variable-size queries go through QueryVariable, whose first call only learns the size.
 * User, owner and primary group abort when the query or SID fails, while integrity, elevation and
 * split-token queries turn failure into kUnknownIntegrity or false. IntegrityLevelOfLabel and
 * IsSplitElevationType hold the decisions apart from the system calls.
 */
#include "base/win/access_token.h"

#include <vector>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {
namespace {

// The token information of `info_class`, or no value when the first call
// does not report a size or the second call fails.
std::optional<std::vector<uint8_t>> QueryVariable(
    HANDLE token, TOKEN_INFORMATION_CLASS info_class) {
  DWORD length = 0;
  // The sizing call is expected to fail and report the needed length; success or a zero length
  // leaves nothing to read.
  if (::GetTokenInformation(token, info_class, nullptr, 0, &length) ||
      length == 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> buffer(length);
  if (!::GetTokenInformation(token, info_class, buffer.data(), length,
                             &length)) {
    return std::nullopt;
  }
  // The second call can report fewer bytes than first asked, so the buffer is trimmed to what was
  // written.
  buffer.resize(length);
  return buffer;
}

// For the classes whose failure on a queryable token is a broken invariant.
std::vector<uint8_t> QueryVariableOrDie(HANDLE token,
                                        TOKEN_INFORMATION_CLASS info_class,
                                        size_t fixed_size) {
  std::optional<std::vector<uint8_t>> buffer = QueryVariable(token, info_class);
  CHECK(buffer) << "token query " << info_class << " failed";
  // Guarantees the fixed structure fits before the buffer is reinterpreted as it.
  CHECK_GE(buffer->size(), fixed_size);
  return std::move(*buffer);
}

SecurityId SidOrDie(PSID sid) {
  std::optional<SecurityId> result = SecurityId::FromSidPointer(sid);
  CHECK(result) << "the token holds an invalid SID";
  return std::move(*result);
}

std::optional<DWORD> QueryDword(HANDLE token,
                                TOKEN_INFORMATION_CLASS info_class) {
  // Serves classes whose whole answer is one DWORD, such as TokenElevation and TokenElevationType.
  DWORD value = 0;
  DWORD length = 0;
  if (!::GetTokenInformation(token, info_class, &value, sizeof(value),
                             &length)) {
    return std::nullopt;
  }
  return value;
}

std::optional<SecurityToken> Adopt(HANDLE token) {
  return SecurityToken(ScopedWinHandle(token));
}

}  // namespace

SecurityToken::SecurityToken(ScopedWinHandle token)
    : token_(std::move(token)) {}

std::optional<SecurityToken> SecurityToken::FromProcess(HANDLE process,
                                                        bool impersonation,
                                                        DWORD desired_access) {
  // TOKEN_QUERY is added so the queries of the returned token have the access they need.
  const DWORD access = desired_access | TOKEN_QUERY;
  HANDLE token = nullptr;
  if (!impersonation) {
    if (!::OpenProcessToken(process, access, &token)) return std::nullopt;
    return Adopt(token);
  }
  // The primary token is opened with TOKEN_DUPLICATE only. It is duplicated at identification
  // level with the wanted access, and `primary` closes the original on both return paths.
  if (!::OpenProcessToken(process, TOKEN_DUPLICATE, &token))
    return std::nullopt;
  ScopedWinHandle primary(token);
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(primary.Get(), access, nullptr,
                          SecurityIdentification, TokenImpersonation,
                          &duplicate)) {
    return std::nullopt;
  }
  return Adopt(duplicate);
}

std::optional<SecurityToken> SecurityToken::FromCurrentProcess(
    bool impersonation, DWORD desired_access) {
  return FromProcess(::GetCurrentProcess(), impersonation, desired_access);
}

std::optional<SecurityToken> SecurityToken::FromThread(HANDLE thread,
                                                       bool open_as_self,
                                                       DWORD desired_access) {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(thread, desired_access | TOKEN_QUERY, open_as_self,
                         &token)) {
    return std::nullopt;
  }
  return Adopt(token);
}

std::optional<SecurityToken> SecurityToken::FromCurrentThread(
    bool open_as_self, DWORD desired_access) {
  return FromThread(::GetCurrentThread(), open_as_self, desired_access);
}

std::optional<SecurityToken> SecurityToken::FromEffective(
    DWORD desired_access) {
  std::optional<SecurityToken> token =
      FromCurrentThread(/*open_as_self=*/true, desired_access);
  // Falls back to the process token only when the thread has no token; any other failure returns
  // empty with its last error kept.
  if (token || ::GetLastError() != ERROR_NO_TOKEN) return token;
  return FromCurrentProcess(/*impersonation=*/false, desired_access);
}

SecurityToken::SidAndAttributes SecurityToken::UserWithAttributes() const {
  const std::vector<uint8_t> buffer =
      QueryVariableOrDie(get(), TokenUser, sizeof(TOKEN_USER));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  return {SidOrDie(user->User.Sid), user->User.Attributes};
}

SecurityId SecurityToken::User() const { return UserWithAttributes().sid; }

SecurityId SecurityToken::Owner() const {
  const std::vector<uint8_t> buffer =
      QueryVariableOrDie(get(), TokenOwner, sizeof(TOKEN_OWNER));
  return SidOrDie(reinterpret_cast<const TOKEN_OWNER*>(buffer.data())->Owner);
}

SecurityId SecurityToken::PrimaryGroup() const {
  const std::vector<uint8_t> buffer =
      QueryVariableOrDie(get(), TokenPrimaryGroup, sizeof(TOKEN_PRIMARY_GROUP));
  return SidOrDie(reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(buffer.data())
                      ->PrimaryGroup);
}

uint32_t SecurityToken::IntegrityLevel() const {
  std::optional<std::vector<uint8_t>> buffer =
      QueryVariable(get(), TokenIntegrityLevel);
  // A token without a readable label reports kUnknownIntegrity instead of aborting.
  if (!buffer) return kUnknownIntegrity;
  CHECK_GE(buffer->size(), sizeof(TOKEN_MANDATORY_LABEL));
  return IntegrityLevelOfLabel(
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer->data())
          ->Label.Sid);
}

uint32_t SecurityToken::IntegrityLevelOfLabel(PSID label) {
  // Example: a label with one sub-authority of 0x2000 has count 1, so index 0 is read and
  // kMediumIntegrity returned.
  if (!label || !::IsValidSid(label)) return kUnknownIntegrity;
  const UCHAR count = *::GetSidSubAuthorityCount(label);
  // Without this check, count - 1 would wrap to the largest index.
  if (count == 0) return kUnknownIntegrity;
  return *::GetSidSubAuthority(label, count - 1);
}

bool SecurityToken::IsElevated() const {
  std::optional<DWORD> elevated = QueryDword(get(), TokenElevation);
  // A failed query counts as not elevated.
  return elevated && *elevated != 0;
}

std::optional<SecurityToken> SecurityToken::DuplicatePrimary(
    DWORD access) const {
  HANDLE duplicate = nullptr;
  // TOKEN_QUERY is added so the duplicate meets the constructor's precondition.
  if (!::DuplicateTokenEx(get(), access | TOKEN_QUERY, nullptr,
                          SecurityAnonymous, TokenPrimary, &duplicate)) {
    return std::nullopt;
  }
  return SecurityToken(ScopedWinHandle(duplicate));
}

SecurityToken::PrivilegeChange SecurityToken::SetPrivilege(const wchar_t* name,
                                                           bool enable) const {
  PrivilegeChange change;
  // Starts as the requested state: when the privilege was already in that state, the previous
  // state comes back empty and this value stands.
  change.was_enabled = enable;
  TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  if (!::LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) {
    return change;
  }
  wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  TOKEN_PRIVILEGES previous = {};
  DWORD previous_size = 0;
  // AdjustTokenPrivileges succeeds even when the token lacks the privilege and signals that only
  // through ERROR_NOT_ALL_ASSIGNED, so the last error is checked as well.
  change.succeeded =
      ::AdjustTokenPrivileges(get(), FALSE, &wanted, sizeof(previous),
                              &previous, &previous_size) &&
      ::GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  // An unchanged privilege comes back as an empty previous state.
  if (change.succeeded && previous.PrivilegeCount == 1) {
    change.was_enabled =
        (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return change;
}

bool SecurityToken::IsSplitElevationType(DWORD elevation_type) {
  // Both the full and the limited elevation types count as split; only the default type does not.
  return elevation_type != TokenElevationTypeDefault;
}

bool SecurityToken::IsSplitToken() const {
  std::optional<DWORD> type = QueryDword(get(), TokenElevationType);
  return type && IsSplitElevationType(*type);
}

bool SecurityToken::IsMember(WellKnownSidKind kind) const {
  const SecurityId sid = SecurityId::FromWellKnown(kind);
  BOOL member = FALSE;
  // True only when the call succeeds and reports membership; a failed call is false whatever
  // `member` holds.
  return ::CheckTokenMembership(get(), sid.SidPointer(), &member) && member;
}

}  // namespace base::win
