#include "base/win/sid.h"

#include <sddl.h>

#include "base/check.h"

namespace base::win {
namespace {

WELL_KNOWN_SID_TYPE ToWindowsType(WellKnownSid kind) {
  switch (kind) {
    case WellKnownSid::kNull:
      return WinNullSid;
    case WellKnownSid::kWorld:
      return WinWorldSid;
    case WellKnownSid::kCreatorOwner:
      return WinCreatorOwnerSid;
    case WellKnownSid::kNetwork:
      return WinNetworkSid;
    case WellKnownSid::kBatch:
      return WinBatchSid;
    case WellKnownSid::kInteractive:
      return WinInteractiveSid;
    case WellKnownSid::kService:
      return WinServiceSid;
    case WellKnownSid::kAnonymous:
      return WinAnonymousSid;
    case WellKnownSid::kSelf:
      return WinSelfSid;
    case WellKnownSid::kAuthenticatedUser:
      return WinAuthenticatedUserSid;
    case WellKnownSid::kRestricted:
      return WinRestrictedCodeSid;
    case WellKnownSid::kLocalSystem:
      return WinLocalSystemSid;
    case WellKnownSid::kLocalService:
      return WinLocalServiceSid;
    case WellKnownSid::kNetworkService:
      return WinNetworkServiceSid;
    case WellKnownSid::kBuiltinAdministrators:
      return WinBuiltinAdministratorsSid;
    case WellKnownSid::kBuiltinUsers:
      return WinBuiltinUsersSid;
    case WellKnownSid::kBuiltinGuests:
      return WinBuiltinGuestsSid;
    case WellKnownSid::kUntrustedLabel:
      return WinUntrustedLabelSid;
    case WellKnownSid::kLowLabel:
      return WinLowLabelSid;
    case WellKnownSid::kMediumLabel:
      return WinMediumLabelSid;
    case WellKnownSid::kHighLabel:
      return WinHighLabelSid;
    case WellKnownSid::kSystemLabel:
      return WinSystemLabelSid;
  }
  CHECK(false) << "unknown well-known identifier";
  return WinNullSid;
}

}  // namespace

SecurityId SecurityId::FromWellKnown(WellKnownSid kind) {
  std::vector<uint8_t> bytes(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(bytes.size());
  CHECK(
      ::CreateWellKnownSid(ToWindowsType(kind), nullptr, bytes.data(), &size));
  CHECK(::IsValidSid(bytes.data()));
  bytes.resize(::GetLengthSid(bytes.data()));
  return SecurityId(std::move(bytes));
}

std::optional<SecurityId> SecurityId::FromPSID(PSID sid) {
  if (!sid || !::IsValidSid(sid)) return std::nullopt;
  const auto* begin = static_cast<const uint8_t*>(sid);
  return SecurityId(std::vector<uint8_t>(begin, begin + ::GetLengthSid(sid)));
}

std::optional<std::vector<SecurityId>> SecurityId::FromSddlStrings(
    const std::vector<std::wstring>& sddl) {
  std::vector<SecurityId> result;
  for (const std::wstring& text : sddl) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return std::nullopt;
    std::optional<SecurityId> copy = FromPSID(sid);
    ::LocalFree(sid);
    if (!copy) return std::nullopt;
    result.push_back(std::move(*copy));
  }
  return result;
}

bool SecurityId::operator==(const SecurityId& other) const {
  return ::EqualSid(GetPSID(), other.GetPSID());
}

}  // namespace base::win
