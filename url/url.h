#ifndef URL_URL_H_
#define URL_URL_H_

// Url: a parsed, canonical URL. Building one from text canonicalizes it
// once; afterwards the URL holds the canonical text, a validity flag and the
// offsets of every component, so accessors are substring operations. A URL
// never changes after construction: a changed URL is a new one
// (WithReplacements). A 'filesystem:' URL also owns the URL inside it.
//
// No lock: one object is used by one sequence at a time (IsHttpOrHttps may
// write a memo); copies are independent.

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "url/url_canon.h"
#include "url/url_parse.h"

namespace url {

class Url {
 public:
  // The empty, invalid URL.
  Url();
  // Canonicalizes `text`; text that is no URL gives an invalid one.
  explicit Url(std::string_view text);
  static Url ConstructFromString(std::string_view text) { return Url(text); }

  Url(const Url& other);
  Url& operator=(const Url& other);
  // The source is left empty and invalid.
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  bool IsValid() const { return valid_; }
  // The canonical text. For an invalid URL with text, a report is made and
  // the empty string returned.
  const std::string& GetSpec() const;
  // The host text; an IPv6 host keeps its brackets. Empty when absent.
  std::string GetHost() const;
  // Exact comparison with the (lower-case) canonical scheme.
  bool HasScheme(std::string_view name) const;
  bool IsHttpOrHttps() const;
  bool IsSecureScheme() const;
  // The explicit port, else the scheme's default, else -1.
  int32_t GetPortOrDefault() const;
  // The request target: path and query, without the reference.
  std::string GetPathAndQuery() const;
  // The last path segment up to its first ';'; empty for a path ending in
  // a slash.
  std::string ExtractFileName() const;
  // A new URL with components replaced; an invalid URL gives the empty one.
  Url WithReplacements(const UrlReplacements& replacements) const;

  const ParsedUrl& parsed() const { return parsed_; }
  // The URL inside a valid 'filesystem:' URL, else null.
  const Url* inner_url() const { return inner_url_.get(); }

 private:
  void FillFromText(std::string_view text, bool trim_trailing);
  void MakeInnerUrl();
  std::string_view ComponentOf(const UrlComponent& component) const {
    return ComponentText(spec_, component);
  }

  std::string spec_;
  bool valid_ = false;
  mutable bool http_or_https_memo_ = false;
  mutable bool http_or_https_memo_set_ = false;
  ParsedUrl parsed_;
  std::unique_ptr<Url> inner_url_;
};

}  // namespace url

#endif  // URL_URL_H_
