/*
 * Parses dotted text into unsigned components, orders versions with zero padding, and prints them
 * back as dotted text. An empty component list is the invalid state: parsing returns it on any
 * failure, moves leave the source in it, and GetString prints it as "invalid".
 */
#include "base/version.h"

#include <utility>

#include "base/string_number_conversions.h"
#include "base/string_split.h"

namespace base {

Version::Version(std::vector<uint32_t> components)
    : components_(std::move(components)) {}

// std::exchange leaves the source with an empty list, so a moved-from version is reliably invalid.
Version::Version(Version&& other) noexcept
    : components_(std::exchange(other.components_, {})) {}

Version& Version::operator=(Version&& other) noexcept {
  // The self check stops a version moved into itself from being emptied.
  if (this != &other) components_ = std::exchange(other.components_, {});
  return *this;
}

Version Version::ConstructFromString(std::string_view text) {
  // WantAll keeps empty pieces and Keep leaves blanks in place, so both reach the checks below
  // instead of being dropped.
  const std::vector<std::string_view> pieces = SplitStringPiecesByChars(
      text, ".", WhitespaceMode::Keep, SplitResultMode::WantAll);
  std::vector<uint32_t> components;
  components.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // A leading '+' is refused outright, before the number is parsed.
    if (piece.starts_with('+')) return Version();
    uint32_t value;
    if (!ParseDecimalUint(piece, &value)) return Version();
    // The leading component is compared as text elsewhere; it must be
    // written canonically.
    if (i == 0 && UnsignedIntToDecimalString(value) != piece) return Version();
    components.push_back(value);
  }
  return Version(std::move(components));
}

int Version::CompareTo(const Version& other) const {
  const std::vector<uint32_t>& a = components_;
  const std::vector<uint32_t>& b = other.components_;
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  for (size_t i = common; i < a.size(); ++i) {
    if (a[i] != 0) return 1;
  }
  for (size_t i = common; i < b.size(); ++i) {
    if (b[i] != 0) return -1;
  }
  return 0;
}

std::string Version::GetString() const {
  if (!IsValid()) return "invalid";
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) text += '.';
    text += UnsignedIntToDecimalString(components_[i]);
  }
  return text;
}

std::ostream& WriteVersionToStream(std::ostream& os, const Version& version) {
  return os << version.GetString();
}

std::ostream& operator<<(std::ostream& os, const Version& version) {
  return WriteVersionToStream(os, version);
}

}  // namespace base
