/*
 * Parses host text into IPv4 and IPv6 addresses and writes them back in canonical text. An IPv4
 * host is one to four dotted parts in decimal, octal (leading '0') or hex ("0x"), where the last
 * part fills every remaining byte. Parsing reports a three-way kind so callers can tell a name
 * (Neutral) from a malformed number (Broken). IPv6 literals must be bracketed, may hold one "::"
 * and may end in a dotted IPv4 tail. The tail is read by the IPv4 parser and must have exactly
 * four parts.
 */
#include "url/url_canon.h"

namespace url {
namespace {

// Only valid for digits of the current radix. OR-ing with 0x20 lower-cases a hex letter.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Reads one dotted part of an IPv4 address: IPv4 for a number, Neutral for
// text that is no number, Broken for a number that cannot be one.
HostKind IPv4PartToNumber(std::string_view part, uint32_t* value) {
  // An empty last part makes the host a name. An empty leading part makes IPv4TextToBytes return
  // Broken, as in "1..2".
  if (part.empty()) return HostKind::Neutral;
  int radix = 10;
  UrlCharClass digit_class = kDecimalChar;
  size_t i = 0;
  // "0x" alone leaves no digits and reads as 0. A lone "0" has size 1, so it stays decimal.
  if (part.size() >= 2 && part[0] == '0' &&
      (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    digit_class = kHexChar;
    i = 2;
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    digit_class = kOctalChar;
    i = 1;
  }
  while (i < part.size() && part[i] == '0') ++i;
  const std::string_view digits = part.substr(i);
  bool broken = false;
  for (char c : digits) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (IsUrlCharInClass(byte, digit_class)) continue;
    // A decimal digit outside the radix marks Broken, but scanning goes on. A later non-digit
    // still makes the whole part Neutral, so "09a" is a name.
    if (IsUrlCharInClass(byte, kDecimalChar)) {
      broken = true;
      continue;
    }
    return HostKind::Neutral;
  }
  if (broken) return HostKind::Broken;
  // More than 16 significant digits always overflow 32 bits.
  if (digits.size() > 16) return HostKind::Broken;
  // After the 16-digit check the sum cannot overflow: 16 hex digits fill exactly 64 bits, and 16
  // decimal or octal digits fit easily.
  uint64_t number = 0;
  for (char c : digits) number = number * radix + DigitValue(c);
  // 4294967296 is 2^32, one past the largest value, so it is Broken.
  if (number > 0xFFFFFFFFu) return HostKind::Broken;
  *value = static_cast<uint32_t>(number);
  return HostKind::IPv4;
}

// Lower-case hexadecimal digits without leading zeros.
void AppendLowerHex(uint16_t value, UrlOutput* output) {
  // Leading zero nibbles are skipped, but the last nibble is always written. 0x0102 becomes "102"
  // and 0 becomes "0".
  constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int digit = (value >> shift) & 0xF;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    output->push_back(kDigits[digit]);
  }
}

}  // namespace

HostKind IPv4TextToBytes(std::string_view text, uint8_t address[4],
                         int32_t* parts) {
  if (text.empty()) return HostKind::Neutral;
  // Exactly one trailing dot is allowed. A second one leaves an empty last part.
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return HostKind::Neutral;

  // The last part decides whether this is an address at all.
  const size_t last_dot = text.rfind('.');
  const std::string_view last =
      last_dot == std::string_view::npos ? text : text.substr(last_dot + 1);
  uint32_t last_value = 0;
  // Only a numeric last part makes the text an address. Neutral and Broken are returned as they
  // are, so "1.2.3.a" is a name.
  const HostKind last_kind = IPv4PartToNumber(last, &last_value);
  if (last_kind != HostKind::IPv4) return last_kind;

  uint32_t leading[3] = {};
  size_t n = 1;
  if (last_dot != std::string_view::npos) {
    const std::string_view rest = text.substr(0, last_dot);
    size_t begin = 0;
    while (true) {
      const size_t dot = rest.find('.', begin);
      const std::string_view part = rest.substr(
          begin,
          dot == std::string_view::npos ? std::string_view::npos : dot - begin);
      uint32_t value = 0;
      // Once the last part is a number, any leading part that is not one makes the host Broken, as
      // in "a.1.2.3".
      if (IPv4PartToNumber(part, &value) != HostKind::IPv4) {
        return HostKind::Broken;
      }
      // Only three leading values are stored, but counting continues so that a fifth part is
      // caught by the check below.
      if (n <= 3) leading[n - 1] = value;
      ++n;
      if (dot == std::string_view::npos) break;
      begin = dot + 1;
    }
  }
  if (n > 4) return HostKind::Broken;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (leading[i] > 255) return HostKind::Broken;
    address[i] = static_cast<uint8_t>(leading[i]);
  }
  // The last value fills 5 - n bytes. With n = 2 it has three bytes and a limit of 2^24. The
  // 64-bit shift keeps n = 1, with a limit of 2^32, from overflowing.
  const int remaining = static_cast<int>(5 - n);
  const uint64_t limit = uint64_t{1} << (8 * remaining);
  if (last_value >= limit) return HostKind::Broken;
  for (int i = 0; i < remaining; ++i) {
    // Bytes are written big-endian from address[3] downward. 11010049 gives 0x01, 0x00 and 0xA8 at
    // indexes 3, 2 and 1.
    address[3 - i] = static_cast<uint8_t>(last_value >> (8 * i));
  }
  *parts = static_cast<int32_t>(n);
  return HostKind::IPv4;
}

// Scans once, recording hex pieces as ranges and noting where a "::" falls. The first non-hex
// character in the IPv4 class starts a tail that runs to the end. Bytes are then counted: 2 per
// piece, 4 for a tail, and the contraction takes the rest.
bool IPv6TextToBytes(std::string_view text, uint8_t address[16]) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    return false;
  }
  const std::string_view inside = text.substr(1, text.size() - 2);
  if (inside.empty()) return false;
  const size_t end = inside.size();

  UrlComponent pieces[8];
  int num_pieces = 0;
  int pieces_before_contraction = -1;
  UrlComponent ipv4_tail;
  size_t piece_begin = 0;
  for (size_t i = 0;; ++i) {
    // A piece ends at ':' or at the end. Empty pieces, from "::" or the end of the text, are not
    // recorded.
    if (i == end || inside[i] == ':') {
      const size_t piece_len = i - piece_begin;
      if (piece_len > 4) return false;
      if (piece_len > 0) {
        // A ninth piece fails before it can overflow `pieces`.
        if (num_pieces == 8) return false;
        pieces[num_pieces++] = UrlComponent::FromRange(piece_begin, i);
      }
    }
    if (i == end) break;
    const char c = inside[i];
    if (c == ':') {
      // The second colon of "::" records how many pieces come before the zeros. A second "::"
      // fails, as in "[::1::2]".
      if (i > 0 && inside[i - 1] == ':') {
        if (pieces_before_contraction >= 0) return false;
        pieces_before_contraction = num_pieces;
      } else {
        // A lone ':' may neither end the text nor begin it.
        if (i == end - 1) return false;
        // The end check above runs first, so inside[1] exists whenever i is 0.
        if (i == 0 && inside[1] != ':') return false;
      }
      piece_begin = i + 1;
      continue;
    }
    if (IsUrlCharInClass(static_cast<uint8_t>(c), kHexChar)) continue;
    if (IsUrlCharInClass(static_cast<uint8_t>(c), kIPv4Char)) {
      ipv4_tail = UrlComponent::FromRange(piece_begin, end);
      break;
    }
    return false;
  }

  const int bytes_without_contraction =
      2 * num_pieces + (ipv4_tail.is_valid() ? 4 : 0);
  int contraction_bytes = 0;
  if (pieces_before_contraction >= 0) {
    contraction_bytes = 16 - bytes_without_contraction;
    if (contraction_bytes < 2) return false;
  }
  // Without "::" the parts must total 16: "[1:2:3:4:5:6:7]" gives 14 and fails.
  if (bytes_without_contraction + contraction_bytes != 16) return false;

  int out = 0;
  for (int p = 0; p < num_pieces; ++p) {
    // The zeros go just before the piece that followed "::". The check after the loop covers a
    // contraction at the end, as in "[1::]".
    if (p == pieces_before_contraction) {
      for (int z = 0; z < contraction_bytes; ++z) address[out++] = 0;
    }
    uint32_t group = 0;
    for (char c : ComponentText(inside, pieces[p])) {
      group = group * 16 + DigitValue(c);
    }
    address[out++] = static_cast<uint8_t>(group >> 8);
    address[out++] = static_cast<uint8_t>(group);
  }
  if (pieces_before_contraction == num_pieces) {
    for (int z = 0; z < contraction_bytes; ++z) address[out++] = 0;
  }
  if (ipv4_tail.is_valid()) {
    const std::string_view tail = ComponentText(inside, ipv4_tail);
    int32_t parts = 0;
    // The tail must not end in a dot, because the IPv4 parser would accept one. The total of 16
    // bytes leaves exactly four for the tail at address + out.
    if (tail.empty() || tail.back() == '.' ||
        IPv4TextToBytes(tail, address + out, &parts) != HostKind::IPv4 ||
        parts != 4) {
      return false;
    }
  }
  return true;
}

void AppendIPv4Text(const uint8_t address[4], UrlOutput* output) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) output->push_back('.');
    AppendDecimal(address[i], output);
  }
}

void AppendIPv6Text(const uint8_t address[16], UrlOutput* output) {
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) {
    // Groups are read big-endian, two bytes each.
    groups[g] = static_cast<uint16_t>(address[2 * g] << 8 | address[2 * g + 1]);
  }
  // The longest run of two or more zero groups becomes "::"; the first of
  // equally long runs wins.
  int best_begin = -1;
  // Starting at 1 with a strict '>' means only runs of two or more zero groups qualify, and the
  // first of equal runs is kept.
  int best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int run_end = g;
    while (run_end < 8 && groups[run_end] == 0) ++run_end;
    if (run_end - g > best_len) {
      best_begin = g;
      best_len = run_end - g;
    }
    g = run_end;
  }
  for (int g = 0; g < 8;) {
    if (g == best_begin) {
      output->Append("::", 2);
      g += best_len;
      continue;
    }
    // No colon is written before the first group or right after "::". For 1,0,0,2,0,0,0,3 this
    // gives "1:0:0:2", then "::", then "3".
    if (g > 0 && g != best_begin + best_len) output->push_back(':');
    AppendLowerHex(groups[g], output);
    ++g;
  }
}

}  // namespace url
