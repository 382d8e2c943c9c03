/*
 * Canonicalizes the host part of a URL and appends it to the output. Special and file hosts are
 * unescaped, lower-cased and escaped in one ASCII pass, driven by a compile-time table. A host
 * holding '%' or a byte of 0x80 or above may instead be decoded to UTF-16 and run through ICU's
 * UTS46 ToASCII, and the ASCII result then takes the same pass again. The written text is then
 * tried as an IPv4 or IPv6 address and, if it is one, replaced by its canonical form. Opaque hosts
 * are only escaped, and only bracketed IPv6 literals are recognized in them. Every writer records
 * the written range and a HostKind in HostInfo, and a Broken kind means failure.
 */
#include "url/url_canon.h"

#include <unicode/uidna.h>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/utf_string_conversions.h"
#include "url/url_features.h"

namespace url {
namespace {

// What each ASCII character becomes in a host, after unescaping.
constexpr uint8_t kHostNotAllowed = 0;
// The two sentinels cannot clash with real entries: every other entry is a printable ASCII byte,
// so it is never 0 and never 0xFF.
constexpr uint8_t kHostEscape = 0xFF;

// Built at compile time. entry[c] is the byte written for ASCII c: c itself, its lower-case form
// for 'A' to 'Z', kHostNotAllowed for the listed punctuation and for every control byte and DEL
// (the zero initializer leaves these at 0), and kHostEscape for space and '*'.
struct HostTable {
  uint8_t entry[128] = {};
  constexpr HostTable() {
    // Only 0x20 to 0x7E are copied, so 0x00 to 0x1F and 0x7F keep the zero value and are rejected.
    // The test case "a\x01" becomes "a%01" and fails.
    for (int c = 0x20; c < 0x7F; ++c) entry[c] = static_cast<uint8_t>(c);
    for (int c = 'A'; c <= 'Z'; ++c) {
      entry[c] = static_cast<uint8_t>(c + ('a' - 'A'));
    }
    // These overrides run after the copy loop. Because '%' is in the list, an escape that decodes
    // to '%' is written back as "%25" and fails; a raw '%' is handled before the table is
    // consulted.
    for (char c : std::string_view("#%/<>?@\\^|")) {
      entry[uint8_t(c)] = kHostNotAllowed;
    }
    entry[uint8_t(' ')] = kHostEscape;
    entry[uint8_t('*')] = kHostEscape;
  }
};
constexpr HostTable kHostTable;

// Where an IDN host gets too long to be worth converting.
constexpr int32_t kMaxIdnHostUnits = 1265;

// The bound comes first because the class lookup takes a byte. A UTF-16 unit above 0xFF is never a
// hex digit.
bool IsHexUnit(uint32_t unit) {
  return unit <= 0xFF && IsUrlCharInClass(unit, kHexChar);
}

// Only valid for hex digits. OR-ing with 0x20 lower-cases a letter: 'A' (0x41) becomes 'a' (0x61),
// and 0x61 - 'a' + 10 gives 10.
int HexValue(uint32_t c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

template <typename Out>
void PushByte(uint8_t byte, UrlOutputBuffer<Out>* output) {
  output->push_back(static_cast<Out>(byte));
}

// One pass over a host: unescapes, lower-cases and escapes by the host
// table. Non-ASCII units are copied (as their low byte into 8-bit output)
// and reported through `*non_ascii`.
template <typename In, typename Out>
bool CanonicalizeAsciiHost(std::basic_string_view<In> host, bool is_file,
                           bool* non_ascii, UrlOutputBuffer<Out>* output) {
  *non_ascii = false;
  bool success = true;
  for (size_t i = 0; i < host.size(); ++i) {
    // The cast through the unsigned type stops a char byte of 0x80 or above from sign-extending.
    // For char16_t the whole unit is kept.
    uint32_t unit = static_cast<std::make_unsigned_t<In>>(host[i]);
    if (unit == '%') {
      // Both digits must exist, so i + 2 must be inside the host. For "a%2" this fails at i = 1,
      // so "%25" is written, followed later by the plain '2', giving "a%252".
      if (i + 2 < host.size() &&
          IsHexUnit(static_cast<std::make_unsigned_t<In>>(host[i + 1])) &&
          IsHexUnit(static_cast<std::make_unsigned_t<In>>(host[i + 2]))) {
        unit = HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]);
        i += 2;
      } else {
        // Only the bare '%' is escaped and marks failure. The characters after it are processed
        // normally on later iterations.
        AppendPercentEscape('%', output);
        success = false;
        continue;
      }
    }
    // A decoded escape counts too, so "b%C3%BCcher" reports non-ASCII and can reach the IDN
    // conversion.
    if (unit >= 0x80) {
      *non_ascii = true;
      output->push_back(static_cast<Out>(unit));
      continue;
    }
    // unit is below 0x80 here, so the index stays inside the 128-entry table.
    const uint8_t entry = kHostTable.entry[unit];
    // Decoded characters are checked as well: "a%3Cb" writes "%3C" and fails.
    if (entry == kHostNotAllowed) {
      AppendPercentEscape(static_cast<uint8_t>(unit), output);
      success = false;
    } else if (entry == kHostEscape) {
      AppendPercentEscape(static_cast<uint8_t>(unit), output);
      // A space is always escaped. It only fails for non-file hosts, and only when the feature is
      // enabled.
      if (unit == ' ' && !is_file &&
          base::FeatureList::IsFeatureEnabled(
              kDisallowSpaceCharacterInUrlHostParsing)) {
        success = false;
      }
    } else {
      // The entry already holds the lower-cased byte.
      PushByte(entry, output);
    }
  }
  return success;
}

// A function-local static, so the converter is opened once, shares state across calls and is never
// closed. A failure to open it is fatal through CHECK.
UIDNA* GetIdnaConverter() {
  static UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    CHECK(U_SUCCESS(status)) << "IDNA converter: " << u_errorName(status);
    return idna;
  }();
  return converter;
}

// Takes the UTF-16 form of the whole host. The first pass into `work` unescapes while keeping
// non-ASCII units intact. For example, full-width 'A' (U+FF21) stays U+FF21 there, and IDNA then
// folds it to "a".
bool CanonicalizeIdnHost(std::u16string_view text, bool is_file,
                         UrlOutput* output) {
  StackUrlOutputBuffer<char16_t, 1024> work;
  bool non_ascii = false;
  CanonicalizeAsciiHost(text, is_file, &non_ascii, &work);
  if (work.length() > kMaxIdnHostUnits) {
    // On failure the original text is written escaped, not the partly converted form.
    AppendEscapedInvalidText(text, output);
    return false;
  }
  StackUrlOutputBuffer<char16_t, 1024> ascii;
  if (!IdnToAscii(work.view(), &ascii)) {
    AppendEscapedInvalidText(text, output);
    return false;
  }
  // The start offset is kept so that a result still holding non-ASCII can be rolled back.
  const int32_t begin = output->length();
  // The second pass over the IDNA output lower-cases it and rejects any forbidden ASCII characters
  // that the mapping produced.
  const bool success =
      CanonicalizeAsciiHost(ascii.view(), is_file, &non_ascii, output);
  // Any unit of 0x80 or above left after ToASCII makes the written host invalid. It is replaced by
  // the escaped IDNA output, and the host fails.
  if (non_ascii) {
    output->set_length(begin);
    AppendEscapedInvalidText(ascii.view(), output);
    return false;
  }
  return success;
}

// host_start is the output offset where this host begins. With '%' present, the first pass writes
// the unescaped bytes straight into the output, and if none is non-ASCII that text is final.
// Otherwise those bytes become the input. Example: "b%C3%BCcher" is written as "b\xC3\xBCcher",
// decoded to UTF-16 "bücher", and ends as "xn--bcher-kva".
bool CanonicalizeNonAsciiHost(std::string_view host, bool has_percent,
                              bool is_file, int32_t host_start,
                              UrlOutput* output) {
  bool success = true;
  std::string unescaped;
  std::string_view input = host;
  if (has_percent) {
    bool non_ascii = false;
    success = CanonicalizeAsciiHost(host, is_file, &non_ascii, output);
    if (!non_ascii) return success;
    // The unescaped bytes must be copied out, because the output is truncated to host_start and
    // overwritten below.
    unescaped.assign(output->data() + host_start,
                     output->length() - host_start);
    input = unescaped;
  }
  StackUrlOutputBuffer<char16_t, 1024> utf16;
  // When the conversion reports false, the UTF-8 input is written escaped as invalid text at
  // host_start, and the host fails.
  if (!Utf8ToUtf16Lossy(input, &utf16)) {
    const std::string copy(input);
    output->set_length(host_start);
    AppendEscapedInvalidText(copy, output);
    return false;
  }
  // This drops the first pass's output before the IDN writer produces the final form at the same
  // offset.
  output->set_length(host_start);
  const bool idn_success = CanonicalizeIdnHost(utf16.view(), is_file, output);
  // A failure in the percent pass, such as a stray '%', still fails the host even when the IDN
  // conversion succeeds.
  return idn_success && success;
}

// ':', '[' or ']' outside a valid IPv6 literal. One pass: `find_first_of`
// would search the three characters once for every character of the host.
bool HasIpLiteralPunctuation(std::string_view host) {
  for (char c : host) {
    if (c == ':' || c == '[' || c == ']') return true;
  }
  return false;
}

// Recognizes an IP address in the written host and puts its canonical text
// into `address_text`.
void CanonicalizeIpAddress(std::string_view host, HostInfo* info,
                           UrlOutput* address_text) {
  const HostKind ipv4 = IPv4TextToBytes(host, info->address, &info->ipv4_parts);
  if (ipv4 == HostKind::Broken) {
    info->kind = HostKind::Broken;
    return;
  }
  if (ipv4 == HostKind::IPv4) {
    info->kind = HostKind::IPv4;
    AppendIPv4Text(info->address, address_text);
    return;
  }
  // IPv6 text must carry its brackets. They are stripped before parsing and written back around
  // the canonical form.
  if (IPv6TextToBytes(host, info->address)) {
    info->kind = HostKind::IPv6;
    address_text->push_back('[');
    AppendIPv6Text(info->address, address_text);
    address_text->push_back(']');
    return;
  }
  // A host that is neither address is a name, unless it holds ':', '[' or ']'. So "a:b" and "[::1"
  // are Broken.
  info->kind =
      HasIpLiteralPunctuation(host) ? HostKind::Broken : HostKind::Neutral;
}

// Empty and absent hosts, alike for every kind of host. True when handled.
bool HandleEmptyHost(const UrlComponent& host, UrlOutput* output,
                     HostInfo* info) {
  // A positive length is a real host. Zero and negative lengths are handled here, and both
  // succeed.
  if (host.len > 0) return false;
  info->kind = HostKind::Neutral;
  // An empty host at a nonzero offset gets an empty component at the current output position. An
  // empty component at offset 0, or an absent one, leaves out_host reset. The tests rely on this:
  // (1,0) gives (0,0), while (0,0) gives an invalid component.
  if (host.len == 0 && host.begin != 0) {
    info->out_host = UrlComponent(output->length(), 0);
  } else {
    info->out_host.reset();
  }
  return true;
}

bool CanonicalizeHostImpl(std::string_view text, const UrlComponent& host,
                          bool is_file, UrlOutput* output, HostInfo* info) {
  *info = HostInfo();
  if (HandleEmptyHost(host, output, info)) return true;
  const std::string_view piece = ComponentText(text, host);
  const int32_t start = output->length();
  bool has_percent = false;
  bool has_non_ascii = false;
  // One scan sets both flags, so a plain host is read only once before the writing pass.
  for (char c : piece) {
    has_percent |= c == '%';
    has_non_ascii |= static_cast<uint8_t>(c) >= 0x80;
  }
  bool success;
  if (!has_percent && !has_non_ascii) {
    bool non_ascii = false;
    // A host with no '%' and no high byte cannot produce non-ASCII, so the flag is not checked.
    success = CanonicalizeAsciiHost(piece, is_file, &non_ascii, output);
  } else {
    success =
        CanonicalizeNonAsciiHost(piece, has_percent, is_file, start, output);
  }
  // A failed host skips the address step. Its escaped text stays in the output and is still
  // covered by out_host.
  if (!success) {
    info->kind = HostKind::Broken;
  } else {
    // The address is written to a side buffer, so the output is replaced only when an address was
    // found. Neutral and Broken hosts keep their text as written.
    StackUrlOutputBuffer<char, 64> address_text;
    CanonicalizeIpAddress(
        std::string_view(output->data() + start, output->length() - start),
        info, &address_text);
    if (info->kind == HostKind::IPv4 || info->kind == HostKind::IPv6) {
      output->set_length(start);
      output->Append(address_text.view());
    }
  }
  // out_host covers whatever ended up in the output, whether it is a name, an address or escaped
  // failed text.
  info->out_host = UrlComponent(start, output->length() - start);
  return info->kind != HostKind::Broken;
}

// These bytes end an opaque host with failure. '%' is absent from the list, so escapes pass
// through untouched ("Ab%41" stays as it is). Other control bytes are escaped rather than
// rejected.
bool IsOpaqueHostForbidden(uint8_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case '<':
    case '>':
    case '?':
    case '@':
    case '\\':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs UTS46 ToASCII with the shared converter. Empty-label, length and hyphen errors are ignored,
// and CONTEXTJ errors are ignored too unless the feature is on. Any other error, or an empty
// result, returns false.
bool IdnToAscii(std::u16string_view text, UrlOutput16* output) {
  UIDNA* idna = GetIdnaConverter();
  uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                     UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                     UIDNA_ERROR_HYPHEN_3_4;
  if (!base::FeatureList::IsFeatureEnabled(kUseIdnaContextJRules)) {
    ignored |= UIDNA_ERROR_CONTEXTJ;
  }
  // A second round only when the first reported a bigger result.
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // The first round writes into the output's current capacity. On overflow ICU reports the
    // needed length, the buffer is resized to it, and the second round retries.
    const int32_t length =
        uidna_nameToASCII(idna, text.data(), static_cast<int32_t>(text.size()),
                          output->data(), output->capacity(), &info, &status);
    // Ignored error bits are masked out, so only the remaining bits count as errors.
    const bool errors = (info.errors & ~ignored) != 0;
    if (U_SUCCESS(status) && !errors) {
      // An empty ASCII result counts as a failure even when ICU reports success.
      if (length == 0) return false;
      output->set_length(length);
      return true;
    }
    // Only a plain overflow with no other error earns the second round.
    if (status != U_BUFFER_OVERFLOW_ERROR || errors) return false;
    output->Resize(length);
  }
  return false;
}

// Differs from the file variant only in is_file, which only decides whether a space in the host
// fails.
bool CanonicalizeSpecialHost(std::string_view text, const UrlComponent& host,
                             UrlOutput* output, HostInfo* info) {
  return CanonicalizeHostImpl(text, host, false, output, info);
}

bool CanonicalizeFileHost(std::string_view text, const UrlComponent& host,
                          UrlOutput* output, HostInfo* info) {
  return CanonicalizeHostImpl(text, host, true, output, info);
}

// Opaque hosts are neither lower-cased nor unescaped. Bytes from 0x21 to 0x7E are copied, and
// others are written as escaped UTF-8, with invalid sequences becoming U+FFFD. A forbidden byte
// stops at once and keeps the output so far: "a^b" leaves "a".
bool CanonicalizeOpaqueHost(std::string_view text, const UrlComponent& host,
                            UrlOutput* output, HostInfo* info) {
  *info = HostInfo();
  if (HandleEmptyHost(host, output, info)) return true;
  const std::string_view piece = ComponentText(text, host);
  const int32_t start = output->length();
  size_t i = 0;
  while (i < piece.size()) {
    const uint8_t c = static_cast<uint8_t>(piece[i]);
    if (IsOpaqueHostForbidden(c)) {
      info->kind = HostKind::Broken;
      info->out_host = UrlComponent(start, output->length() - start);
      return false;
    }
    // The range leaves out space (forbidden anyway), DEL and every non-ASCII byte, so those are
    // escaped.
    if (c > 0x20 && c < 0x7F) {
      output->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    // The reader leaves `i` on the last byte it consumed, hence the increment after it. A bad
    // sequence is written as U+FFFD, and the host does not fail.
    if (!base::ReadUtf8CodePoint(piece, &i, &code_point)) code_point = 0xFFFD;
    ++i;
    AppendEscapedUtf8(code_point, output);
  }
  const std::string_view written(output->data() + start,
                                 output->length() - start);
  // A valid literal is rewritten in canonical form, so "[0:0::1]" becomes "[::1]".
  if (IPv6TextToBytes(written, info->address)) {
    info->kind = HostKind::IPv6;
    output->set_length(start);
    output->push_back('[');
    AppendIPv6Text(info->address, output);
    output->push_back(']');
  } else if (HasIpLiteralPunctuation(written)) {
    info->kind = HostKind::Broken;
  }
  info->out_host = UrlComponent(start, output->length() - start);
  return info->kind != HostKind::Broken;
}

}  // namespace url
