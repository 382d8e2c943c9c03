#ifndef BASE_WIN_ACCESS_TOKEN_H_
#define BASE_WIN_ACCESS_TOKEN_H_

// `SecurityToken` owns an access token handle and answers who the token
// stands for: its user, owner and primary group, its integrity level,
// whether it is elevated or one half of a UAC pair, and whether it is a
// member of a well-known group. The factories answer no value (with the
// system's reason in the thread's last error) when the token cannot be
// opened; every factory adds TOKEN_QUERY to the access asked for, so the
// queries of a token so made cannot fail except where noted.

#include <windows.h>

#include <cstdint>
#include <optional>

#include "base/win/scoped_handle.h"
#include "base/win/sid.h"

namespace base::win {

class SecurityToken {
 public:
  struct SidAndAttributes {
    SecurityId sid;
    uint32_t attributes;
  };

  // Integrity levels: the last sub-authority of the token's label.
  static constexpr uint32_t kUntrustedIntegrity = 0;
  static constexpr uint32_t kLowIntegrity = 0x1000;
  static constexpr uint32_t kMediumIntegrity = 0x2000;
  static constexpr uint32_t kHighIntegrity = 0x3000;
  static constexpr uint32_t kSystemIntegrity = 0x4000;
  static constexpr uint32_t kUnknownIntegrity = 0xFFFFFFFF;

  // With `impersonation`, the token is an identification-level duplicate:
  // good for membership checks and queries, not for acting as the user.
  static std::optional<SecurityToken> FromProcess(HANDLE process,
                                                  bool impersonation,
                                                  DWORD desired_access = 0);
  static std::optional<SecurityToken> FromCurrentProcess(
      bool impersonation = false, DWORD desired_access = 0);
  // A thread that is not impersonating has no token (ERROR_NO_TOKEN).
  static std::optional<SecurityToken> FromThread(HANDLE thread,
                                                 bool open_as_self,
                                                 DWORD desired_access = 0);
  static std::optional<SecurityToken> FromCurrentThread(
      bool open_as_self, DWORD desired_access = 0);
  // The calling thread's impersonation token, or else the process token.
  static std::optional<SecurityToken> FromEffective(DWORD desired_access = 0);

  // Adopts `token`, which must carry TOKEN_QUERY access.
  explicit SecurityToken(ScopedWinHandle token);
  SecurityToken(SecurityToken&&) = default;
  SecurityToken& operator=(SecurityToken&&) = default;
  SecurityToken(const SecurityToken&) = delete;
  SecurityToken& operator=(const SecurityToken&) = delete;

  SecurityId User() const;
  SidAndAttributes UserWithAttributes() const;
  SecurityId Owner() const;
  SecurityId PrimaryGroup() const;
  // kUnknownIntegrity when the token has no readable label.
  uint32_t IntegrityLevel() const;
  // False when the query fails.
  bool IsElevated() const;
  // True for both the full and the limited token of a UAC administrator;
  // false with UAC off and for the built-in administrator.
  bool IsSplitToken() const;
  // A primary token duplicated from this one with `access` (plus
  // TOKEN_QUERY); none on failure. Needs TOKEN_DUPLICATE on this token.
  std::optional<SecurityToken> DuplicatePrimary(DWORD access) const;

  struct PrivilegeChange {
    bool succeeded = false;
    // Whether the privilege was enabled before the change.
    bool was_enabled = false;
  };
  // Enables or disables the privilege `name`; needs TOKEN_ADJUST_PRIVILEGES.
  // A privilege the token does not hold fails.
  PrivilegeChange SetPrivilege(const wchar_t* name, bool enable) const;

  // Needs an impersonation token (FromProcess with `impersonation`): a
  // group that the token holds only for deny is not a membership.
  bool IsMember(WellKnownSidKind kind) const;

  HANDLE get() const { return token_.Get(); }

  // The decisions behind the queries, apart from the system calls that
  // feed them, so that each branch can be driven with chosen values.
  static uint32_t IntegrityLevelOfLabel(PSID label);
  static bool IsSplitElevationType(DWORD elevation_type);

 private:
  ScopedWinHandle token_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_TOKEN_H_
