/*
 * Writes canonical URL components into a growing output buffer: scheme, user info, port,
 * hierarchical and opaque paths, query and ref. Each Write* function appends its text and records
 * where it landed as a UrlComponent (begin and length in the output). Delimiters such as ':', '?',
 * '#' and '@' are left outside that range. ASCII bytes outside a compile-time character class are
 * percent-escaped in upper-case hex. Non-ASCII input is decoded as UTF-8, with ill-formed
 * sequences becoming U+FFFD, and written as escaped UTF-8.
 */
#include "url/url_canon.h"

#include "base/feature_list.h"
#include "base/utf_string_conversions.h"
#include "url/url_features.h"

namespace url {
namespace {

// Upper-case, so escapes read "%2F" and never "%2f".
constexpr char kHexDigits[] = "0123456789ABCDEF";

struct CharClassTable {
  uint8_t bits[256] = {};
  constexpr CharClassTable() {
    // Printable ASCII except space starts in both the query and user-info classes, and the next
    // loops remove each class's delimiters; space and controls are in neither class, so they are
    // always escaped.
    for (int c = 0x21; c < 0x7F; ++c) {
      uint8_t v = kQueryChar | kUserInfoChar;
      bits[c] = v;
    }
    for (char c : std::string_view("\"#'<>")) bits[uint8_t(c)] &= ~kQueryChar;
    for (char c : std::string_view("\"#'/:;<=>?@[\\]^`{|}")) {
      bits[uint8_t(c)] &= ~kUserInfoChar;
    }
    for (int c = '0'; c <= '9'; ++c) {
      bits[c] |= kIPv4Char | kHexChar | kDecimalChar;
      if (c <= '7') bits[c] |= kOctalChar;
    }
    for (int c = 'a'; c <= 'f'; ++c) bits[c] |= kIPv4Char | kHexChar;
    for (int c = 'A'; c <= 'F'; ++c) bits[c] |= kIPv4Char | kHexChar;
    bits[uint8_t('x')] |= kIPv4Char;
    bits[uint8_t('X')] |= kIPv4Char;
    bits[uint8_t('.')] |= kIPv4Char;
  }
};
constexpr CharClassTable kCharClasses;

// Path characters: kPathSpecial needs a look (dots, escapes, backslashes),
// kPathEscape is written escaped.
enum : uint8_t { kPathSpecial = 1, kPathEscape = 2 };
// '.' is special but not escaped because it may start a dot segment; bytes with neither bit take
// the copy fast path in WritePathSegments.
struct PathTable {
  uint8_t bits[256] = {};
  constexpr PathTable() {
    for (int c = 0; c < 0x20; ++c) bits[c] = kPathSpecial | kPathEscape;
    for (int c = 0x7F; c < 0x100; ++c) bits[c] = kPathSpecial | kPathEscape;
    for (char c : std::string_view(" \"#%<>?\\^`{|}")) {
      bits[uint8_t(c)] = kPathSpecial | kPathEscape;
    }
    bits[uint8_t('.')] = kPathSpecial;
  }
};
constexpr PathTable kPathTable;

bool InRefEscapeSet(uint8_t c) {
  return c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == 0x7F;
}

// Lower-case scheme characters; 0 for characters a scheme cannot hold.
char SchemeChar(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + ('a' - 'A'));
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
      c == '-' || c == '.') {
    return static_cast<char>(c);
  }
  return 0;
}

bool IsHex(char c) { return IsUrlCharInClass(uint8_t(c), kHexChar); }

// Reads the code point starting at `*i` (moving `*i` past it); ill-formed
// sequences give U+FFFD.
uint32_t ReadCodePointLossy(std::string_view text, size_t* i) {
  uint32_t code_point = 0;
  // The reader leaves *i on the last byte it consumed, so the increment moves onto the next code
  // point.
  if (!base::ReadUtf8CodePoint(text, i, &code_point)) code_point = 0xFFFD;
  ++*i;
  return code_point;
}

// A dot in a path: '.' (1) or '%2e' either case (3); 0 otherwise.
size_t DotLength(std::string_view path, size_t i) {
  if (i >= path.size()) return 0;
  if (path[i] == '.') return 1;
  // A '%2e' or '%2E' counts only when all three bytes lie inside the path; other escapes such as
  // '%2f' are not dots.
  if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
      (path[i + 2] == 'e' || path[i + 2] == 'E')) {
    return 3;
  }
  return 0;
}

// Cuts the output back to just after the '/' before its final one, never
// below `path_begin` + 1.
void BackUpToPreviousSlash(int32_t path_begin, UrlOutput* output) {
  // Example with path_begin 0: "/a/b/" steps back from its trailing '/' to the '/' at index 2 and
  // becomes "/a/", while "/" is left alone, so the leading slash survives.
  int32_t cur = output->length() - 1;
  if (cur <= path_begin) return;
  --cur;
  while (cur > path_begin && output->at(cur) != '/') --cur;
  output->set_length(cur + 1);
}

// Resolves '.' and '..' segments, also spelled with '%2e', while copying; `lower_bound` is where
// this path starts in the output. A dot forms a segment only when the output already ends in a '/'
// past `lower_bound`, so "a.b" keeps its dot. Example: "/a/../b" writes "/a/", the ".." backs up
// to "/", and "b" gives "/b".
void WritePathSegments(std::string_view path, PathMode mode,
                       int32_t lower_bound, UrlOutput* output) {
  const size_t n = path.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(path[i]);
    const uint8_t bits = kPathTable.bits[c];
    if (!(bits & kPathSpecial)) {
      output->push_back(static_cast<char>(c));
      continue;
    }
    if (const size_t dot = DotLength(path, i); dot > 0) {
      if (output->length() > lower_bound &&
          output->at(output->length() - 1) == '/') {
        const size_t after = i + dot;
        // A lone "." segment writes nothing: "/./x" gives "/x".
        if (after == n || IsSlashOrBackslash(path[after])) {
          i = after;  // The loop steps over the slash.
          continue;
        }
        // A ".." segment drops the last segment but keeps the slash before it: "/a/.." gives "/".
        if (const size_t dot2 = DotLength(path, after); dot2 > 0) {
          const size_t after2 = after + dot2;
          if (after2 == n || IsSlashOrBackslash(path[after2])) {
            BackUpToPreviousSlash(lower_bound, output);
            i = after2;
            continue;
          }
        }
      }
      // Dots inside a segment are kept; '%2e' becomes '.' unless the feature keeps its three bytes
      // as written.
      if (dot == 1) {
        output->push_back('.');
      } else if (base::FeatureList::IsFeatureEnabled(
                     kPreservePercentEncodedDotInPath)) {
        output->Append(path.data() + i, 3);
      } else {
        output->push_back('.');
      }
      i += dot - 1;
      continue;
    }
    if (c == '\\') {
      output->push_back(mode == PathMode::Special ? '/' : '\\');
      continue;
    }
    if (c == '%') {
      // A valid escape is copied with its hex case unchanged; a '%' without two hex digits after
      // it stays bare.
      if (i + 2 < n && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
        output->Append(path.data() + i, 3);
        i += 2;
      } else {
        output->push_back('%');
      }
      continue;
    }
    // Spaces, controls, DEL, the listed punctuation and each byte from 0x80 are escaped one byte
    // at a time, e.g. ' ' gives "%20".
    AppendPercentEscape(c, output);
  }
}

template <typename T>
void AppendPercentEscapeImpl(uint8_t byte, UrlOutputBuffer<T>* output) {
  output->push_back('%');
  output->push_back(static_cast<T>(kHexDigits[byte >> 4]));
  output->push_back(static_cast<T>(kHexDigits[byte & 15]));
}

}  // namespace

// The string's current contents count as already written: length and capacity both start at its
// size.
StringBackedUrlOutput::StringBackedUrlOutput(std::string* text) : text_(text) {
  data_ = text_->data();
  capacity_ = static_cast<int32_t>(text_->size());
  length_ = capacity_;
}

void StringBackedUrlOutput::Resize(int32_t capacity) {
  text_->resize(capacity);
  data_ = text_->data();
  capacity_ = capacity;
  length_ = std::min(length_, capacity);
}

// Trims the string to the written length, dropping the padding Resize added beyond it.
void StringBackedUrlOutput::Complete() {
  text_->resize(length_);
  data_ = text_->data();
  capacity_ = length_;
}

// Digits are collected least significant first and pushed in reverse; ten slots fit 4294967295,
// and the do-while writes "0" for zero. For 8080 it collects '0','8','0','8' and pushes "8080".
void AppendDecimal(uint32_t value, UrlOutput* output) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) output->push_back(digits[--count]);
}

bool IsUrlCharInClass(uint32_t c, UrlCharClass char_class) {
  return c < 0x80 && (kCharClasses.bits[c] & char_class);
}

void AppendPercentEscape(uint8_t byte, UrlOutput* output) {
  AppendPercentEscapeImpl(byte, output);
}

void AppendPercentEscape(uint8_t byte, UrlOutput16* output) {
  AppendPercentEscapeImpl(byte, output);
}

// U+00E9 gives "%C3%A9"; U+FFFD gives "%EF%BF%BD".
void AppendEscapedUtf8(uint32_t code_point, UrlOutput* output) {
  std::string bytes;
  base::AppendUtf8CodePoint(code_point, &bytes);
  for (char b : bytes) AppendPercentEscape(static_cast<uint8_t>(b), output);
}

void AppendEscapedByClass(std::string_view text, UrlCharClass char_class,
                          UrlOutput* output) {
  size_t i = 0;
  if (char_class == kQueryChar && text.size() >= 50) {
    // Long queries are mostly plain: copy whole plain blocks at once.
    while (i + 16 <= text.size()) {
      // A 16-byte block is copied whole only if every byte lies in 0x24-0x7E other than '<', '>'
      // and the single quote, a subset of the query class; the first failing block hands over to
      // the byte loop below. Bytes from 0x80 fail whether char is signed or not.
      bool plain = true;
      for (size_t j = i; j < i + 16; ++j) {
        const char c = text[j];
        if (c < 0x24 || c > 0x7E || c == '<' || c == '>' || c == '\'') {
          plain = false;
          break;
        }
      }
      if (!plain) break;
      output->Append(text.data() + i, 16);
      i += 16;
    }
  }
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      AppendEscapedUtf8(ReadCodePointLossy(text, &i), output);
      continue;
    }
    if (IsUrlCharInClass(c, char_class)) {
      output->push_back(static_cast<char>(c));
    } else {
      AppendPercentEscape(c, output);
    }
    ++i;
  }
}

// Among ASCII bytes only controls, space and DEL are escaped; all punctuation is kept.
void AppendEscapedInvalidText(std::string_view text, UrlOutput* output) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      AppendEscapedUtf8(ReadCodePointLossy(text, &i), output);
      continue;
    }
    if (c <= 0x20 || c == 0x7F) {
      AppendPercentEscape(c, output);
    } else {
      output->push_back(static_cast<char>(c));
    }
    ++i;
  }
}

// A surrogate pair is read as one code point, leaving i on its second unit for the loop to step
// past; an unpaired surrogate becomes U+FFFD.
void AppendEscapedInvalidText(std::u16string_view text, UrlOutput* output) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0x80) {
      uint32_t code_point = 0;
      if (!base::ReadUtf16CodePoint(text, &i, &code_point)) {
        code_point = 0xFFFD;
      }
      AppendEscapedUtf8(code_point, output);
      continue;
    }
    if (c <= 0x20 || c == 0x7F) {
      AppendPercentEscape(static_cast<uint8_t>(c), output);
    } else {
      output->push_back(static_cast<char>(c));
    }
  }
}

// Returns false if any U+FFFD replaced ill-formed input. U+1F600 minus 0x10000 is 0xF600, giving
// the surrogates 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
bool Utf8ToUtf16Lossy(std::string_view text, UrlOutput16* output) {
  bool well_formed = true;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code_point = 0;
    if (!base::ReadUtf8CodePoint(text, &i, &code_point)) {
      code_point = 0xFFFD;
      well_formed = false;
    }
    ++i;
    if (code_point < 0x10000) {
      output->push_back(static_cast<char16_t>(code_point));
    } else {
      code_point -= 0x10000;
      output->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      output->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }
  }
  return well_formed;
}

// Lower-cases the scheme and adds ':', which the recorded component excludes. A first character
// that is not a letter, or a later one outside letters, digits, '+', '-' and '.', makes the result
// false but is still written, '%' as is and others escaped: "1ab" gives "%31ab:".
bool WriteCanonicalScheme(std::string_view text, const UrlComponent& scheme,
                          UrlOutput* output, UrlComponent* out_scheme) {
  if (scheme.len <= 0) {
    *out_scheme = UrlComponent(output->length(), 0);
    output->push_back(':');
    return false;
  }
  const int32_t begin = output->length();
  const std::string_view name = text.substr(0, scheme.end());
  bool success = true;
  size_t i = scheme.begin;
  while (i < name.size()) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    const bool first = i == static_cast<size_t>(scheme.begin);
    const char mapped = SchemeChar(c);
    if (mapped && (!first || (mapped >= 'a' && mapped <= 'z'))) {
      output->push_back(mapped);
      ++i;
      continue;
    }
    success = false;
    if (c == '%') {
      output->push_back('%');
      ++i;
      continue;
    }
    AppendEscapedUtf8(ReadCodePointLossy(name, &i), output);
  }
  *out_scheme = UrlComponent(begin, output->length() - begin);
  output->push_back(':');
  return success;
}

// When both parts are empty, nothing is written, not even '@'. Otherwise user "a b" with no
// password gives "a%20b@", since ':' and the password appear only for a non-empty password.
void WriteCanonicalUserInfo(std::string_view username_text,
                            const UrlComponent& username,
                            std::string_view password_text,
                            const UrlComponent& password, UrlOutput* output,
                            UrlComponent* out_username,
                            UrlComponent* out_password) {
  if (username.len <= 0 && password.len <= 0) {
    out_username->reset();
    out_password->reset();
    return;
  }
  out_username->begin = output->length();
  if (username.len > 0) {
    AppendEscapedByClass(ComponentText(username_text, username), kUserInfoChar,
                         output);
  }
  out_username->len = output->length() - out_username->begin;
  if (password.len > 0) {
    output->push_back(':');
    out_password->begin = output->length();
    AppendEscapedByClass(ComponentText(password_text, password), kUserInfoChar,
                         output);
    out_password->len = output->length() - out_password->begin;
  } else {
    out_password->reset();
  }
  output->push_back('@');
}

// Absent, unspecified or default ports write nothing and succeed; kPortInvalid writes the escaped
// original text after ':' and returns false.
bool WriteCanonicalPort(std::string_view text, const UrlComponent& port,
                        int32_t default_port, UrlOutput* output,
                        UrlComponent* out_port) {
  out_port->reset();
  if (!port.is_valid()) return true;
  const int32_t number = ReadPortNumber(text, port);
  if (number == kPortUnspecified || number == default_port) return true;
  output->push_back(':');
  const int32_t begin = output->length();
  if (number == kPortInvalid) {
    AppendEscapedInvalidText(ComponentText(text, port), output);
    *out_port = UrlComponent(begin, output->length() - begin);
    return false;
  }
  AppendDecimal(static_cast<uint32_t>(number), output);
  *out_port = UrlComponent(begin, output->length() - begin);
  return true;
}

// Starts the path with '/', adding one unless the first character counts as a slash: non-special
// "a/b" gives "/a/b". A leading backslash counts in special mode, and elsewhere only while
// kNonSpecialLeadingSlashHandling is off. An empty path gives "/" in special mode and nothing
// otherwise.
void WriteCanonicalPath(std::string_view text, const UrlComponent& path,
                        PathMode mode, UrlOutput* output,
                        UrlComponent* out_path) {
  const int32_t begin = output->length();
  if (path.len > 0) {
    const std::string_view piece = ComponentText(text, path);
    const char first = piece[0];
    bool has_slash = first == '/';
    if (first == '\\') {
      has_slash =
          mode == PathMode::Special ||
          !base::FeatureList::IsFeatureEnabled(kNonSpecialLeadingSlashHandling);
    }
    if (!has_slash) output->push_back('/');
    WritePathSegments(piece, mode, begin, output);
  } else if (mode == PathMode::Special) {
    output->push_back('/');
  }
  *out_path = UrlComponent(begin, output->length() - begin);
}

// A present query, even an empty one, writes '?'. With a converter, the text goes through UTF-16
// into the converter's encoding, and each resulting byte outside the query class is escaped.
void WriteCanonicalQuery(std::string_view text, const UrlComponent& query,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         UrlComponent* out_query) {
  if (!query.is_valid()) {
    out_query->reset();
    return;
  }
  output->push_back('?');
  const int32_t begin = output->length();
  const std::string_view piece = ComponentText(text, query);
  if (!converter) {
    AppendEscapedByClass(piece, kQueryChar, output);
  } else {
    StackUrlOutputBuffer<char16_t, 1024> utf16;
    Utf8ToUtf16Lossy(piece, &utf16);
    StackUrlOutputBuffer<char, 1024> converted;
    converter->ConvertFromUtf16(utf16.view(), &converted);
    for (char c : converted.view()) {
      const uint8_t byte = static_cast<uint8_t>(c);
      if (IsUrlCharInClass(byte, kQueryChar)) {
        output->push_back(c);
      } else {
        AppendPercentEscape(byte, output);
      }
    }
  }
  *out_query = UrlComponent(begin, output->length() - begin);
}

// Only InRefEscapeSet bytes and non-ASCII code points are escaped; '#' is written even for an
// empty ref.
void WriteCanonicalRef(std::string_view text, const UrlComponent& ref,
                       UrlOutput* output, UrlComponent* out_ref) {
  if (!ref.is_valid()) {
    out_ref->reset();
    return;
  }
  output->push_back('#');
  const int32_t begin = output->length();
  const std::string_view piece = ComponentText(text, ref);
  size_t i = 0;
  while (i < piece.size()) {
    const uint8_t c = static_cast<uint8_t>(piece[i]);
    if (c >= 0x80) {
      AppendEscapedUtf8(ReadCodePointLossy(piece, &i), output);
      continue;
    }
    if (InRefEscapeSet(c)) {
      AppendPercentEscape(c, output);
    } else {
      output->push_back(static_cast<char>(c));
    }
    ++i;
  }
  *out_ref = UrlComponent(begin, output->length() - begin);
}

// Printable ASCII, space and '%' included, is copied; a control or DEL is read as a one-byte code
// point and escaped alone. No slash is added and no dots are resolved.
void WriteOpaquePath(std::string_view text, const UrlComponent& path,
                     UrlOutput* output, UrlComponent* out_path) {
  if (!path.is_valid()) {
    out_path->reset();
    return;
  }
  const int32_t begin = output->length();
  const std::string_view piece = ComponentText(text, path);
  size_t i = 0;
  while (i < piece.size()) {
    const uint8_t c = static_cast<uint8_t>(piece[i]);
    if (c >= 0x20 && c <= 0x7E) {
      output->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    AppendEscapedUtf8(ReadCodePointLossy(piece, &i), output);
  }
  *out_path = UrlComponent(begin, output->length() - begin);
}

// A path written as "//x" becomes "/.//x", with path->begin moved past "/." so the recorded path
// text is unchanged. The copy is needed because cutting back the output lets the append overwrite
// those bytes.
void KeepPathFromReadingAsAuthority(UrlOutput* output, UrlComponent* path) {
  if (path->len <= 1 || output->at(path->begin) != '/' ||
      output->at(path->begin + 1) != '/') {
    return;
  }
  const std::string written(output->data() + path->begin, path->len);
  output->set_length(path->begin);
  output->Append("/.", 2);
  path->begin = output->length();
  output->Append(written);
}

}  // namespace url
