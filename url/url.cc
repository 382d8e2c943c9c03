/*
 * Url keeps canonical text, a validity flag, component offsets, a memo for IsHttpOrHttps and, for
 * filesystem URLs, an owned inner Url. Text goes through FillFromText into CanonicalizeUrlText,
 * which writes straight into spec_. WithReplacements builds a fresh Url the same way through
 * ApplyUrlReplacements. Accessors read components as substrings of spec_ at the parsed offsets.
 * Copies duplicate the inner URL, and moves leave the source empty and invalid.
 */
#include "url/url.h"

#include "base/notreached.h"
#include "base/string_util.h"
#include "url/url_features.h"
#include "url/url_schemes.h"

namespace url {

Url::Url() = default;

Url::Url(std::string_view text) { FillFromText(text, true); }

Url::Url(const Url& other)
    : spec_(other.spec_),
      valid_(other.valid_),
      http_or_https_memo_(other.http_or_https_memo_),
      http_or_https_memo_set_(other.http_or_https_memo_set_),
      parsed_(other.parsed_) {
  // The inner URL is copied deeply so that the two objects share nothing.
  if (other.inner_url_) inner_url_ = std::make_unique<Url>(*other.inner_url_);
}

Url& Url::operator=(const Url& other) {
  if (this == &other) return *this;
  spec_ = other.spec_;
  valid_ = other.valid_;
  http_or_https_memo_ = other.http_or_https_memo_;
  http_or_https_memo_set_ = other.http_or_https_memo_set_;
  parsed_ = other.parsed_;
  // An existing inner object is reused by assignment, which recurses into its own inner URL.
  if (!other.inner_url_) {
    inner_url_.reset();
  } else if (inner_url_) {
    *inner_url_ = *other.inner_url_;
  } else {
    inner_url_ = std::make_unique<Url>(*other.inner_url_);
  }
  return *this;
}

Url::Url(Url&& other) noexcept
    : spec_(std::move(other.spec_)),
      valid_(other.valid_),
      http_or_https_memo_(other.http_or_https_memo_),
      http_or_https_memo_set_(other.http_or_https_memo_set_),
      parsed_(std::move(other.parsed_)),
      inner_url_(std::move(other.inner_url_)) {
  // The moved-from source is reset to empty and invalid; its inner_url_ is already null after the
  // unique_ptr move.
  other.spec_.clear();
  other.valid_ = false;
  other.http_or_https_memo_set_ = false;
  other.parsed_ = ParsedUrl();
}

Url& Url::operator=(Url&& other) noexcept {
  if (this == &other) return *this;
  spec_ = std::move(other.spec_);
  valid_ = other.valid_;
  http_or_https_memo_ = other.http_or_https_memo_;
  http_or_https_memo_set_ = other.http_or_https_memo_set_;
  parsed_ = std::move(other.parsed_);
  inner_url_ = std::move(other.inner_url_);
  other.spec_.clear();
  other.valid_ = false;
  other.http_or_https_memo_set_ = false;
  other.parsed_ = ParsedUrl();
  return *this;
}

Url::~Url() = default;

void Url::FillFromText(std::string_view text, bool trim_trailing) {
  StringBackedUrlOutput output(&spec_);
  // Even for invalid text, the attempted canonical text stays in spec_. Complete() then trims
  // spec_ to the length written.
  valid_ = CanonicalizeUrlText(text, trim_trailing, nullptr, &output, &parsed_);
  output.Complete();
  MakeInnerUrl();
  // Any earlier memo described other text, so it is discarded.
  http_or_https_memo_set_ = false;
}

void Url::MakeInnerUrl() {
  // An inner URL exists only for a valid URL whose scheme is exactly "filesystem" and whose parse
  // found inner components.
  if (!valid_ || parsed_.scheme.len <= 0 ||
      ComponentOf(parsed_.scheme) != "filesystem" || !parsed_.inner()) {
    inner_url_.reset();
    return;
  }
  auto inner = std::make_unique<Url>();
  // The inner text is a prefix of the outer text starting at 0, so the inner offsets index it
  // unchanged. It is marked valid without parsing again.
  inner->spec_ = spec_.substr(0, parsed_.SpecLength());
  inner->valid_ = true;
  inner->parsed_ = *parsed_.inner();
  inner->MakeInnerUrl();
  inner_url_ = std::move(inner);
}

const std::string& Url::GetSpec() const {
  // The default empty URL returns its text quietly. An invalid URL that has text is reported and
  // gives the shared empty string.
  if (valid_ || spec_.empty()) return spec_;
  DUMP_WILL_BE_NOTREACHED() << "Trying to get the text of an invalid URL!";
  return base::SharedEmptyString();
}

std::string Url::GetHost() const {
  return std::string(ComponentOf(parsed_.host));
}

bool Url::HasScheme(std::string_view name) const {
  // With no scheme, only the empty name matches.
  if (parsed_.scheme.len <= 0) return name.empty();
  return ComponentOf(parsed_.scheme) == name;
}

bool Url::IsHttpOrHttps() const {
  // The memo is read and written only while caching is enabled. The mutable fields let a const
  // call store it.
  const bool cache = IsHttpOrHttpsCachingEnabled();
  if (cache && http_or_https_memo_set_) return http_or_https_memo_;
  const std::string_view scheme = ComponentOf(parsed_.scheme);
  const bool answer = scheme == "https" || scheme == "http";
  if (cache) {
    http_or_https_memo_ = answer;
    http_or_https_memo_set_ = true;
  }
  return answer;
}

bool Url::IsSecureScheme() const {
  const std::string_view scheme = ComponentOf(parsed_.scheme);
  return scheme == "https" || scheme == "wss";
}

int32_t Url::GetPortOrDefault() const {
  // An explicit port that reads as unspecified falls through to the scheme default.
  if (parsed_.port.len > 0) {
    const int32_t port = ReadPortNumber(spec_, parsed_.port);
    if (port != kPortUnspecified) return port;
  }
  SchemeKind kind;
  if (parsed_.scheme.is_valid() &&
      LookupSchemeKind(ComponentOf(parsed_.scheme), &kind)) {
    return DefaultPortOfScheme(ComponentOf(parsed_.scheme));
  }
  return -1;
}

std::string Url::GetPathAndQuery() const {
  size_t end = spec_.size();
  if (parsed_.ref.is_valid()) {
    end = parsed_.ref.begin - 1;
  } else if (parsed_.query.is_valid()) {
    end = parsed_.query.end();
  } else if (parsed_.path.is_valid()) {
    end = parsed_.path.end();
  }
  const size_t begin = parsed_.path.begin;
  // An empty or reversed range gives an empty string.
  if (begin >= end) return std::string();
  return spec_.substr(begin, end - begin);
}

std::string Url::ExtractFileName() const {
  return std::string(ComponentOf(FindFileNameInPath(spec_, parsed_.path)));
}

Url Url::WithReplacements(const UrlReplacements& replacements) const {
  Url result;
  // An invalid URL gives the default empty URL without trying any replacement.
  if (!valid_) return result;
  StringBackedUrlOutput output(&result.spec_);
  result.valid_ = ApplyUrlReplacements(spec_, parsed_, replacements, nullptr,
                                       &output, &result.parsed_);
  output.Complete();
  // The result's memo starts unset, so IsHttpOrHttps recomputes it for the new scheme.
  result.MakeInnerUrl();
  return result;
}

}  // namespace url
