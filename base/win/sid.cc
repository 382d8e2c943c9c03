/*
 * Builds SecurityId values, each owning a byte copy of one SID, from a well-known kind, from a
 * PSID or from SID strings, and turns them back into strings or compares them. FromWellKnown lays
 * a SID out from a compact table row holding an authority byte and up to two sub-authorities.
 * FromSidPointer checks a SID and then copies its bytes. ParseStringSids lets the system parse
 * each string into a LocalAlloc'd SID, copies it through FromSidPointer and frees the system
 * buffer before moving on.
 */
#include "base/win/sid.h"

#include <sddl.h>

#include <iterator>

#include "base/check.h"

namespace base::win {
namespace {

// One row of the table: the authority byte, how many of the two sub-authority slots are used (1 or
// 2 in every row), and their values in order.
struct WellKnownLayout {
  uint8_t authority;  // The last byte of the six-byte identifier authority.
  uint8_t count;
  DWORD sub_authorities[2];
};

// Indexed by WellKnownSidKind.
constexpr WellKnownLayout kWellKnownLayouts[] = {
    {0, 1, {0}},       {1, 1, {0}},       {3, 1, {0}},       {5, 1, {2}},
    {5, 1, {3}},       {5, 1, {4}},       {5, 1, {6}},       {5, 1, {7}},
    {5, 1, {10}},      {5, 1, {11}},      {5, 1, {12}},      {5, 1, {18}},
    {5, 1, {19}},      {5, 1, {20}},      {5, 2, {32, 544}}, {5, 2, {32, 545}},
    {5, 2, {32, 546}}, {16, 1, {0}},      {16, 1, {0x1000}}, {16, 1, {0x2000}},
    {16, 1, {0x3000}}, {16, 1, {0x4000}}, {5, 1, {33}},      {3, 1, {4}},
    {15, 2, {2, 1}},   {15, 2, {2, 2}},
};

}  // namespace

SecurityId SecurityId::FromWellKnown(WellKnownSidKind kind) {
  const auto index = static_cast<size_t>(kind);
  // The enum is uint32_t, so a value of 26 or more cast in by a caller stops here instead of
  // reading past the 26 rows.
  CHECK(index < std::size(kWellKnownLayouts)) << "unknown well-known SID";
  const WellKnownLayout& layout = kWellKnownLayouts[index];

  // Built in place rather than through CreateWellKnownSid, whose table
  // differs between system releases.
  std::vector<uint8_t> bytes(::GetSidLengthRequired(layout.count));
  // Only the last of the six authority bytes varies; kind 14, for example, reads the row {5, 2,
  // {32, 544}}.
  SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, layout.authority}};
  CHECK(::InitializeSid(bytes.data(), &authority, layout.count));
  for (uint8_t i = 0; i < layout.count; ++i)
    *::GetSidSubAuthority(bytes.data(), i) = layout.sub_authorities[i];
  CHECK(::IsValidSid(bytes.data()));
  // Ties size() to the length that the SID header itself reports.
  bytes.resize(::GetLengthSid(bytes.data()));
  return SecurityId(std::move(bytes));
}

std::optional<SecurityId> SecurityId::FromSidPointer(PSID sid) {
  // A null or malformed SID gives no value before GetLengthSid is trusted to size the copy.
  if (!sid || !::IsValidSid(sid)) return std::nullopt;
  const auto* begin = static_cast<const uint8_t*>(sid);
  return SecurityId(std::vector<uint8_t>(begin, begin + ::GetLengthSid(sid)));
}

std::optional<std::vector<SecurityId>> SecurityId::ParseStringSids(
    const std::vector<std::wstring>& strings) {
  std::vector<SecurityId> result;
  result.reserve(strings.size());
  for (const std::wstring& text : strings) {
    PSID sid = nullptr;
    // On failure the system's last error stays as the reason, and any SIDs parsed so far are
    // dropped.
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return std::nullopt;
    std::optional<SecurityId> copy = FromSidPointer(sid);
    ::LocalFree(sid);
    if (!copy) {
      ::SetLastError(ERROR_INVALID_SID);
      return std::nullopt;
    }
    result.push_back(std::move(*copy));
  }
  return result;
}

std::optional<std::wstring> SecurityId::ToStringSid() const {
  wchar_t* text = nullptr;
  // The system allocates the text; it is copied into a std::wstring and freed, so the result owns
  // its memory.
  if (!::ConvertSidToStringSidW(SidPointer(), &text)) return std::nullopt;
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

bool SecurityId::operator==(const SecurityId& other) const {
  // Compares SID contents, not the addresses of the two byte vectors.
  return ::EqualSid(SidPointer(), other.SidPointer());
}

}  // namespace base::win
