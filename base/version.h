#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

// Version: a dotted version number, an ordered list of unsigned 32-bit
// components, most significant first.
//
// The empty list is the invalid version. Comparison pads the shorter
// version with zeroes, so 1.2 equals 1.2.0.0 and an invalid version equals
// 0. Parsing is strict: digits only, no blanks, no empty components, and no
// leading zero in the first component ('01.2' is invalid, '1.02' reads as
// 1.2).

#include <stdint.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Version {
 public:
  // The invalid version.
  Version() = default;
  explicit Version(std::vector<uint32_t> components);
  Version(const Version&) = default;
  Version& operator=(const Version&) = default;
  // The source becomes invalid.
  Version(Version&& other) noexcept;
  Version& operator=(Version&& other) noexcept;

  // The invalid version when the text is not a version.
  static Version ConstructFromString(std::string_view text);

  bool IsValid() const { return !components_.empty(); }
  // -1, 0 or 1.
  int CompareTo(const Version& other) const;
  bool Equals(const Version& other) const { return CompareTo(other) == 0; }
  bool IsLessThan(const Version& other) const { return CompareTo(other) < 0; }
  bool IsGreaterThan(const Version& other) const {
    return CompareTo(other) > 0;
  }
  bool IsGreaterOrEqual(const Version& other) const {
    return CompareTo(other) >= 0;
  }
  // "1.2.3", or "invalid".
  std::string GetString() const;

  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

std::ostream& WriteVersionToStream(std::ostream& os, const Version& version);
std::ostream& operator<<(std::ostream& os, const Version& version);

}  // namespace base

#endif  // BASE_VERSION_H_
