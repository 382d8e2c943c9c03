#ifndef URL_URL_CANON_H_
#define URL_URL_CANON_H_

// Writing URLs in canonical form. Every writer appends to an output buffer,
// reports the output component it wrote and, where it can fail, success. A
// failing writer still writes its best attempt, so the text of an invalid
// URL is complete; failure only makes the URL invalid.

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "url/url_parse.h"
#include "url/url_schemes.h"

namespace url {

// An appendable run of units with a caller-chosen backing store. Growth
// doubles the capacity (from 16) and gives up, dropping the appended units,
// once the capacity to double exceeds 2^30 - 1.
template <typename T>
class UrlOutputBuffer {
 public:
  UrlOutputBuffer() = default;
  UrlOutputBuffer(const UrlOutputBuffer&) = delete;
  UrlOutputBuffer& operator=(const UrlOutputBuffer&) = delete;
  virtual ~UrlOutputBuffer() = default;

  // Sets the capacity, keeping the first min(length, capacity) units.
  virtual void Resize(int32_t capacity) = 0;

  const T* data() const { return data_; }
  T* data() { return data_; }
  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }
  T at(int32_t i) const { return data_[i]; }
  std::basic_string_view<T> view() const {
    return std::basic_string_view<T>(data_, length_);
  }

  // Cuts back to `length` (never beyond the capacity).
  void set_length(int32_t length) { length_ = std::min(length, capacity_); }

  void push_back(T unit) {
    if (length_ < capacity_) {
      data_[length_++] = unit;
      return;
    }
    if (!Grow(1)) return;
    data_[length_++] = unit;
  }

  void Append(const T* units, size_t count) {
    if (count > static_cast<size_t>(capacity_ - length_) && !Grow(count)) {
      return;
    }
    std::memcpy(data_ + length_, units, count * sizeof(T));
    length_ += static_cast<int32_t>(count);
  }
  void Append(std::basic_string_view<T> units) {
    Append(units.data(), units.size());
  }

 protected:
  static constexpr int32_t kMaxDoublableCapacity = (1 << 30) - 1;

  bool Grow(size_t count) {
    const int64_t needed = static_cast<int64_t>(length_) + count;
    int64_t capacity = capacity_ == 0 ? 16 : capacity_;
    while (capacity < needed) {
      if (capacity > kMaxDoublableCapacity) return false;
      capacity *= 2;
    }
    Resize(static_cast<int32_t>(capacity));
    return true;
  }

  T* data_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
};

// Inline storage for `N` units, moved to the heap when it overflows.
template <typename T, int32_t N>
class StackUrlOutputBuffer : public UrlOutputBuffer<T> {
 public:
  StackUrlOutputBuffer() {
    this->data_ = inline_;
    this->capacity_ = N;
  }
  void Resize(int32_t capacity) override {
    auto bigger = std::make_unique<T[]>(capacity);
    const int32_t keep = std::min(this->length_, capacity);
    std::memcpy(bigger.get(), this->data_, keep * sizeof(T));
    heap_ = std::move(bigger);
    this->data_ = heap_.get();
    this->capacity_ = capacity;
    this->length_ = keep;
  }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
};

// Appends to the end of a caller's string. Complete() trims the string to
// what was written.
class StringBackedUrlOutput : public UrlOutputBuffer<char> {
 public:
  explicit StringBackedUrlOutput(std::string* text);
  void Resize(int32_t capacity) override;
  void Complete();

 private:
  std::string* text_;
};

using UrlOutput = UrlOutputBuffer<char>;
using UrlOutput16 = UrlOutputBuffer<char16_t>;

// Character classes (bits of a per-byte table). Non-ASCII bytes, control
// characters and U+007F belong to none.
enum UrlCharClass : uint8_t {
  kQueryChar = 1,
  kUserInfoChar = 2,
  kIPv4Char = 4,
  kHexChar = 8,
  kDecimalChar = 16,
  kOctalChar = 32,
};
bool IsUrlCharInClass(uint32_t c, UrlCharClass char_class);

// Turns the text a query is written from into another character set. No
// caller in the system provides one; URLs stay UTF-8.
class UrlCharsetConverter {
 public:
  virtual ~UrlCharsetConverter() = default;
  virtual void ConvertFromUtf16(std::u16string_view input,
                                UrlOutput* output) = 0;
};

// Escaping primitives.
// Decimal digits without leading zeros (a port, a byte of an address).
void AppendDecimal(uint32_t value, UrlOutput* output);
void AppendPercentEscape(uint8_t byte, UrlOutput* output);
void AppendPercentEscape(uint8_t byte, UrlOutput16* output);
void AppendEscapedUtf8(uint32_t code_point, UrlOutput* output);
void AppendEscapedByClass(std::string_view text, UrlCharClass char_class,
                          UrlOutput* output);
void AppendEscapedInvalidText(std::string_view text, UrlOutput* output);
void AppendEscapedInvalidText(std::u16string_view text, UrlOutput* output);
// Decodes `text`, writing U+FFFD for each ill-formed sequence; false when
// there was one.
bool Utf8ToUtf16Lossy(std::string_view text, UrlOutput16* output);

enum class PathMode : int32_t { Special = 0, NonSpecial = 1 };

// Component writers. Each reads `component` of `text`.
bool WriteCanonicalScheme(std::string_view text, const UrlComponent& scheme,
                          UrlOutput* output, UrlComponent* out_scheme);
void WriteCanonicalUserInfo(std::string_view username_text,
                            const UrlComponent& username,
                            std::string_view password_text,
                            const UrlComponent& password, UrlOutput* output,
                            UrlComponent* out_username,
                            UrlComponent* out_password);
bool WriteCanonicalPort(std::string_view text, const UrlComponent& port,
                        int32_t default_port, UrlOutput* output,
                        UrlComponent* out_port);
void WriteCanonicalPath(std::string_view text, const UrlComponent& path,
                        PathMode mode, UrlOutput* output,
                        UrlComponent* out_path);
void WriteCanonicalQuery(std::string_view text, const UrlComponent& query,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         UrlComponent* out_query);
void WriteCanonicalRef(std::string_view text, const UrlComponent& ref,
                       UrlOutput* output, UrlComponent* out_ref);
void WriteOpaquePath(std::string_view text, const UrlComponent& path,
                     UrlOutput* output, UrlComponent* out_path);

// For a URL without a host: when the path just written at `*path` (the end
// of the output) starts with "//", writes "/." in front of it, outside the
// path, so that the path does not read back as an authority.
void KeepPathFromReadingAsAuthority(UrlOutput* output, UrlComponent* path);

// Hosts.
enum class HostKind : int32_t { Neutral = 0, Broken = 1, IPv4 = 2, IPv6 = 3 };

struct HostInfo {
  HostKind kind = HostKind::Neutral;
  int32_t ipv4_parts = 0;
  UrlComponent out_host;
  uint8_t address[16] = {};
};

// Registered standard schemes: unescaped, lower-cased, IDNA to ASCII, IP
// literals in canonical form. True unless the host is Broken.
bool CanonicalizeSpecialHost(std::string_view text, const UrlComponent& host,
                             UrlOutput* output, HostInfo* info);
// As above, but a space is never an error.
bool CanonicalizeFileHost(std::string_view text, const UrlComponent& host,
                          UrlOutput* output, HostInfo* info);
// Unregistered schemes: validated and escaped, IPv6 literals canonical.
bool CanonicalizeOpaqueHost(std::string_view text, const UrlComponent& host,
                            UrlOutput* output, HostInfo* info);

// Neutral (not an address), Broken (looks like one but is not) or IPv4.
HostKind IPv4TextToBytes(std::string_view text, uint8_t address[4],
                         int32_t* parts);
// `text` includes the brackets.
bool IPv6TextToBytes(std::string_view text, uint8_t address[16]);
void AppendIPv4Text(const uint8_t address[4], UrlOutput* output);
void AppendIPv6Text(const uint8_t address[16], UrlOutput* output);
// UTS #46 processing of a host name into its ASCII form.
bool IdnToAscii(std::u16string_view text, UrlOutput16* output);

// File and filesystem URLs.
void SplitFileUrl(std::string_view text, ParsedUrl* parsed);
void SplitFilesystemUrl(std::string_view text, ParsedUrl* parsed);
// Position of the drive letter of a Windows path, or -1.
int32_t FindDriveLetter(std::string_view text, const UrlComponent& path);
void WriteFilePath(std::string_view text, const UrlComponent& path,
                   UrlOutput* output, UrlComponent* out_path);

// The text each component of a URL is read from: all the same text for a
// fresh parse, the replacement texts where components are replaced.
struct UrlSources {
  explicit UrlSources(std::string_view text)
      : scheme(text),
        username(text),
        password(text),
        host(text),
        port(text),
        path(text),
        query(text),
        ref(text),
        inner(text) {}
  std::string_view scheme, username, password, host, port, path, query, ref;
  // The text of a filesystem URL's inner components.
  std::string_view inner;
};

// A component to set or clear in a canonical URL. Without a text the URL
// keeps its own component; clearing is an empty text with an absent
// component.
struct UrlReplacement {
  const char* text = nullptr;
  size_t text_length = 0;
  UrlComponent component;
};

// Which components of a URL to replace, in ParsedUrl order.
struct UrlReplacements {
  void SetScheme(std::string_view text) { Set(&scheme, text); }
  void SetUsername(std::string_view text) { Set(&username, text); }
  void SetPassword(std::string_view text) { Set(&password, text); }
  void SetHost(std::string_view text) { Set(&host, text); }
  void SetPort(std::string_view text) { Set(&port, text); }
  void SetPath(std::string_view text) { Set(&path, text); }
  void SetQuery(std::string_view text) { Set(&query, text); }
  void SetRef(std::string_view text) { Set(&ref, text); }
  void ClearUsername() { Clear(&username); }
  void ClearPassword() { Clear(&password); }
  void ClearHost() { Clear(&host); }
  void ClearPort() { Clear(&port); }
  void ClearPath() { Clear(&path); }
  void ClearQuery() { Clear(&query); }
  void ClearRef() { Clear(&ref); }

  UrlReplacement scheme, username, password, host, port, path, query, ref;

 private:
  static void Set(UrlReplacement* r, std::string_view text);
  static void Clear(UrlReplacement* r);
};

bool CanonicalizeFileUrl(const UrlSources& sources, const ParsedUrl& parsed,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         ParsedUrl* out_parsed);
bool CanonicalizeFilesystemUrl(const UrlSources& sources,
                               const ParsedUrl& parsed,
                               UrlCharsetConverter* converter,
                               UrlOutput* output, ParsedUrl* out_parsed);
bool CanonicalizeAuthorityUrl(const UrlSources& sources,
                              const ParsedUrl& parsed, SchemeKind kind,
                              UrlCharsetConverter* converter, UrlOutput* output,
                              ParsedUrl* out_parsed);
bool CanonicalizeOtherSchemeUrl(const UrlSources& sources,
                                const ParsedUrl& parsed,
                                UrlCharsetConverter* converter,
                                UrlOutput* output, ParsedUrl* out_parsed);
bool CanonicalizeOpaqueUrl(const UrlSources& sources, const ParsedUrl& parsed,
                           UrlOutput* output, ParsedUrl* out_parsed);

// The text with tabs, line feeds and carriage returns removed (kept in a
// "data:" URL); `*dangling_markup` is set when a '<' was kept while
// removing.
std::string_view StripTabsAndNewlines(std::string_view text,
                                      UrlOutput* work_buffer,
                                      bool* dangling_markup);

// Canonicalizes any URL text. False for an invalid URL, whose attempted
// text is still in `output`.
bool CanonicalizeUrlText(std::string_view text, bool trim_trailing,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         ParsedUrl* out_parsed);

// The two roads of `CanonicalizeUrlText`. The first takes only an ASCII
// http or https URL that is already canonical (no user information, a
// lower-case host name that is no IP address, a port only when not the
// default, a path without escapes or dot segments, a query and reference
// without characters to escape): it appends the text unchanged with its
// components and answers true, or appends nothing and answers false. The
// second handles every text, that one included, with the same result.
bool CanonicalizeSimpleHttpUrl(std::string_view text, UrlOutput* output,
                               ParsedUrl* out_parsed);
bool CanonicalizeAnyUrlText(std::string_view text, bool trim_trailing,
                            UrlCharsetConverter* converter, UrlOutput* output,
                            ParsedUrl* out_parsed);

// Rebuilds the canonical `text` with components replaced.
bool ApplyUrlReplacements(std::string_view text, const ParsedUrl& parsed,
                          const UrlReplacements& replacements,
                          UrlCharsetConverter* converter, UrlOutput* output,
                          ParsedUrl* out_parsed);

}  // namespace url

#endif  // URL_URL_CANON_H_
