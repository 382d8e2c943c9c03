#ifndef BASE_WIN_SID_H_
#define BASE_WIN_SID_H_

// `SecurityId` owns the bytes of one Windows security identifier (SID) in
// ordinary memory. Every value holds a valid SID: the factories answer no
// value (with the reason in the thread's last error) rather than an invalid
// one. `SidPointer()` gives the PSID that Win32 calls take; it stays valid
// while the object lives unchanged.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base::win {

// Identifiers that the system names without a domain. The values are
// stored and exchanged as numbers: never renumber them.
enum class WellKnownSidKind : uint32_t {
  kNull = 0,                               // S-1-0-0
  kWorld = 1,                              // S-1-1-0, Everyone.
  kCreatorOwner = 2,                       // S-1-3-0
  kNetwork = 3,                            // S-1-5-2
  kBatch = 4,                              // S-1-5-3
  kInteractive = 5,                        // S-1-5-4
  kService = 6,                            // S-1-5-6
  kAnonymous = 7,                          // S-1-5-7
  kSelf = 8,                               // S-1-5-10
  kAuthenticatedUser = 9,                  // S-1-5-11
  kRestricted = 10,                        // S-1-5-12
  kLocalSystem = 11,                       // S-1-5-18
  kLocalService = 12,                      // S-1-5-19
  kNetworkService = 13,                    // S-1-5-20
  kBuiltinAdministrators = 14,             // S-1-5-32-544
  kBuiltinUsers = 15,                      // S-1-5-32-545
  kBuiltinGuests = 16,                     // S-1-5-32-546
  kUntrustedLabel = 17,                    // S-1-16-0
  kLowLabel = 18,                          // S-1-16-4096
  kMediumLabel = 19,                       // S-1-16-8192
  kHighLabel = 20,                         // S-1-16-12288
  kSystemLabel = 21,                       // S-1-16-16384
  kWriteRestricted = 22,                   // S-1-5-33
  kOwnerRights = 23,                       // S-1-3-4
  kAllApplicationPackages = 24,            // S-1-15-2-1
  kAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
};

// The first spelling of the enumeration; existing callers use it.
using WellKnownSid = WellKnownSidKind;

class SecurityId {
 public:
  // A value outside the enumeration is a caller's bug and stops the
  // process.
  static SecurityId FromWellKnown(WellKnownSidKind kind);
  // A copy of the identifier at `sid`; no value when `sid` is null or not
  // a valid SID.
  static std::optional<SecurityId> FromSidPointer(PSID sid);
  // Converts every "S-1-..." string (or SDDL alias such as "BA") in order;
  // no value at all as soon as one fails.
  static std::optional<std::vector<SecurityId>> ParseStringSids(
      const std::vector<std::wstring>& strings);

  // Older spellings, kept for their callers.
  static std::optional<SecurityId> FromPSID(PSID sid) {
    return FromSidPointer(sid);
  }
  static std::optional<std::vector<SecurityId>> FromSddlStrings(
      const std::vector<std::wstring>& strings) {
    return ParseStringSids(strings);
  }

  SecurityId(const SecurityId&) = default;
  SecurityId(SecurityId&&) = default;
  SecurityId& operator=(const SecurityId&) = default;
  SecurityId& operator=(SecurityId&&) = default;

  // A copy that owns its own bytes.
  SecurityId Clone() const { return *this; }

  // The "S-1-..." form; no value when the system cannot convert it.
  std::optional<std::wstring> ToStringSid() const;

  PSID SidPointer() const { return const_cast<uint8_t*>(bytes_.data()); }
  PSID GetPSID() const { return SidPointer(); }
  size_t size() const { return bytes_.size(); }

  bool operator==(const SecurityId& other) const;

 private:
  explicit SecurityId(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<uint8_t> bytes_;
};

}  // namespace base::win

#endif  // BASE_WIN_SID_H_
