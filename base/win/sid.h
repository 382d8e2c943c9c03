#ifndef BASE_WIN_SID_H_
#define BASE_WIN_SID_H_

// `SecurityId` owns the bytes of one Windows security identifier.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base::win {

enum class WellKnownSid {
  kNull = 0,
  kWorld = 1,
  kCreatorOwner = 2,
  kNetwork = 3,
  kBatch = 4,
  kInteractive = 5,
  kService = 6,
  kAnonymous = 7,
  kSelf = 8,
  kAuthenticatedUser = 9,
  kRestricted = 10,
  kLocalSystem = 11,
  kLocalService = 12,
  kNetworkService = 13,
  kBuiltinAdministrators = 14,
  kBuiltinUsers = 15,
  kBuiltinGuests = 16,
  kUntrustedLabel = 17,
  kLowLabel = 18,
  kMediumLabel = 19,
  kHighLabel = 20,
  kSystemLabel = 21,
};

class SecurityId {
 public:
  // Stops the process when the built identifier is not valid.
  static SecurityId FromWellKnown(WellKnownSid kind);
  // No value when any string fails to convert.
  static std::optional<std::vector<SecurityId>> FromSddlStrings(
      const std::vector<std::wstring>& sddl);
  // Copies the identifier at `sid`; no value when it is not valid.
  static std::optional<SecurityId> FromPSID(PSID sid);

  SecurityId(const SecurityId&) = default;
  SecurityId(SecurityId&&) = default;
  SecurityId& operator=(const SecurityId&) = default;
  SecurityId& operator=(SecurityId&&) = default;

  PSID GetPSID() const { return const_cast<uint8_t*>(bytes_.data()); }
  bool operator==(const SecurityId& other) const;

 private:
  explicit SecurityId(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<uint8_t> bytes_;
};

}  // namespace base::win

#endif  // BASE_WIN_SID_H_
