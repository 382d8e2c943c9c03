/*
 * Windows path arithmetic on a UTF-16 string, done with string searches only. Helpers in the
 * unnamed namespace find the drive prefix and the extension dot. StripTrailingSeparatorsInternal
 * is the shared step behind DirName, BaseName and AppendComponent. GetComponents peels BaseName
 * off repeatedly until DirName stops changing, and AppendRelativePath and ReferencesParent both
 * work on that list. The extension methods look only at BaseName, so dots in directory names never
 * count. CompareIgnoreCase is the one method that calls into the system, and the Matches methods
 * reach it only when the sizes are equal.
 */
#include "base/files/file_path.h"

#include <windows.h>

#include <algorithm>

#include "base/check.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/win/win_util.h"

namespace base {
namespace {

// Both separators Windows accepts, for the multi-character searches; IsSeparator tests the same
// pair one unit at a time.
constexpr std::wstring_view kSeparatorsView = L"\\/";
constexpr size_t npos = std::wstring::npos;

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The length of the drive prefix "X:": 2 when there is one, else 0.
size_t DriveLength(std::wstring_view path) {
  // The size test runs first, so path[1] is read only when it exists: "C:a" gives 2, while "1:a"
  // and "C" give 0.
  return path.size() >= 2 && path[1] == L':' && IsAsciiLetter(path[0]) ? 2 : 0;
}

// Looks only at the first two units, so callers first confirm with DriveLength that both strings
// have a drive; "c:" then equals "C:".
bool DrivesEqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return WideStartsWith(a.substr(0, 2), b.substr(0, 2),
                        CaseMode::InsensitiveAscii);
}

// `lower` must already be lower case: equal sizes plus an ASCII-insensitive prefix match amount to
// whole-string equality ignoring ASCII case.
bool EqualsAsciiIgnoringCase(std::wstring_view text, std::wstring_view lower) {
  return text.size() == lower.size() &&
         WideStartsWith(text, lower, CaseMode::InsensitiveAscii);
}

// Where the extension of `text` starts, counting the double extensions
// ".tar.gz" and ".user.js"; npos when there is none.
size_t ExtensionSeparatorPosition(std::wstring_view text) {
  if (text == FilePath::kCurrentDirectory || text == FilePath::kParentDirectory)
    return npos;
  const size_t last = text.rfind(L'.');
  // No dot gives npos, and a dot at index 0, as in ".bashrc", makes the whole name the extension.
  if (last == npos || last == 0) return last;
  const size_t penultimate = text.rfind(L'.', last - 1);
  const size_t separator = text.find_last_of(kSeparatorsView, last - 1);
  // The earlier dot counts only when it sits in the same component as the last one, so "a.b\c.d"
  // gives just ".d".
  if (penultimate == npos || (separator != npos && penultimate < separator)) {
    return last;
  }
  // Matched whole and ignoring ASCII case, so "a.user.JS" gives ".user.JS".
  if (EqualsAsciiIgnoringCase(text.substr(penultimate + 1), L"user.js"))
    return penultimate;
  static constexpr std::wstring_view kCompressed[] = {
      L"bz", L"bz2", L"gz", L"lz", L"lzma", L"lzo", L"xz", L"z", L"zst"};
  const std::wstring_view last_extension = text.substr(last + 1);
  // Counts the inner extension together with its dot. For "foo.tar.gz", last is 7 and penultimate
  // 3, so 4. The range 2 to 5 allows inner extensions of one to four units, which is why
  // "foo.1234567.gz" (8) keeps only ".gz".
  const size_t inner_length = last - penultimate;
  for (std::wstring_view compressed : kCompressed) {
    if (EqualsAsciiIgnoringCase(last_extension, compressed) &&
        inner_length >= 2 && inner_length <= 5) {
      return penultimate;
    }
  }
  return last;
}

size_t FinalExtensionSeparatorPosition(std::wstring_view text) {
  if (text == FilePath::kCurrentDirectory || text == FilePath::kParentDirectory)
    return npos;
  // Only the last dot counts, so "foo.tar.gz" gives the position of ".gz".
  return text.rfind(L'.');
}

bool IsEmptyOrSpecialName(const std::wstring& base) {
  return base.empty() || base == FilePath::kCurrentDirectory ||
         base == FilePath::kParentDirectory;
}

}  // namespace

FilePath::FilePath(std::wstring_view path)
    : path_(path.substr(0, std::min(path.find(L'\0'), path.size()))) {}

FilePath::FilePath(FilePath&& other) noexcept : path_(std::move(other.path_)) {
  // Clearing the source leaves a moved-from path empty, rather than in the unspecified state of a
  // moved std::wstring; the tests rely on this.
  other.path_.clear();
}

FilePath& FilePath::operator=(FilePath&& other) noexcept {
  // Without this check, a self-move would clear the path it had just kept.
  if (this != &other) {
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

FilePath FilePath::FromWideString(std::wstring_view path) {
  return FilePath(path);
}

FilePath FilePath::FromUtf8(std::string_view utf8) {
  return FilePath(Utf8ToWide(utf8));
}

std::string FilePath::AsUtf8() const { return WideToUtf8(path_); }

std::string FilePath::MaybeAsAscii() const {
  // An empty path and a non-ASCII one both give the empty string. The test runs first, so
  // WideToAscii only ever sees ASCII.
  if (!WideIsAllAscii(path_)) return std::string();
  return WideToAscii(path_);
}

bool FilePath::Equals(const FilePath& other) const {
  const std::wstring_view a = path_;
  const std::wstring_view b = other.path_;
  // Drive case is folded only when both sides have a drive, so "\a" against "C:\a" falls through
  // to the exact comparison and differs.
  if (DriveLength(a) && DriveLength(b)) {
    return DrivesEqualIgnoringCase(a, b) && a.substr(2) == b.substr(2);
  }
  return a == b;
}

void FilePath::StripTrailingSeparatorsInternal() {
  // Keeps a lone root separator, the separator after a drive prefix and a
  // pair of leading separators (a network root); three or more leading
  // separators become one.
  const size_t start = DriveLength(path_) + 1;
  // Remembers the last length removed, which tells a kept leading pair apart from the tail of a
  // longer run.
  size_t last_stripped = npos;
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]);
       --pos) {
    // A separator at index `start` stays when the unit before it is also a separator, unless the
    // one after it has just been stripped. For "\\\" (start 1), pos 3 strips to two units, then
    // pos 2 sees last_stripped 3 and strips again, leaving "\". For "\\", nothing has been
    // stripped, so the pair stays.
    if (pos != start + 1 || last_stripped == start + 2 ||
        !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  return result;
}

FilePath FilePath::DirName() const {
  FilePath result(*this);
  // Trailing separators go first, so "a/b/" yields "a" and not "a/b".
  result.StripTrailingSeparatorsInternal();
  const size_t drive = DriveLength(result.path_);
  const size_t last = result.path_.find_last_of(kSeparatorsView);
  if (last == npos) {
    // With no separator, the parent is the drive alone ("C:a" gives "C:") or, without a drive,
    // "."; the empty path therefore also gives ".".
    result.path_.resize(drive);
    if (drive == 0) result.path_ = kCurrentDirectory;
    return result;
  }
  // Keeping the separator and then stripping lets a root survive: "\a" cuts to "\", which is kept,
  // while "a\b" cuts to "a" plus a separator that is then removed.
  result.path_.resize(last + 1);
  result.StripTrailingSeparatorsInternal();
  return result;
}

FilePath FilePath::BaseName() const {
  FilePath result(*this);
  result.StripTrailingSeparatorsInternal();
  // Dropping the drive makes "C:" give the empty name and "C:" with a root separator give that
  // separator alone.
  result.path_.erase(0, DriveLength(result.path_));
  const size_t last = result.path_.find_last_of(kSeparatorsView);
  // When the last separator is the final unit, as in a root like "\\", the name is the separators
  // themselves.
  if (last != npos && last + 1 < result.path_.size())
    result.path_.erase(0, last + 1);
  return result;
}

std::vector<std::wstring> FilePath::GetComponents() const {
  std::vector<std::wstring> components;
  if (empty()) return components;
  FilePath current = *this;
  FilePath dir = current.DirName();
  // DirName reaches a fixed point at a root, a bare drive or "."; each pass peels one name off the
  // end, so the list grows from last to first and is reversed below.
  while (!current.Equals(dir)) {
    FilePath base = current.BaseName();
    // Names made only of separators are skipped inside the loop; the root is added once, after it.
    if (!base.empty() &&
        base.path_.find_first_not_of(kSeparatorsView) != npos) {
      components.push_back(std::move(base.path_));
    }
    current = std::move(dir);
    dir = current.DirName();
  }
  FilePath base = current.BaseName();
  // The final "." of a relative path is not a component, so "a\b" gives just "a" and "b".
  if (!base.empty() && base.path_ != kCurrentDirectory)
    components.push_back(std::move(base.path_));
  const size_t drive = DriveLength(dir.path_);
  // The drive is pushed last so that it comes first after the reversal: "C:\a\b" gives "C:", the
  // root separator, "a" and "b".
  if (drive) components.push_back(dir.path_.substr(0, drive));
  std::reverse(components.begin(), components.end());
  return components;
}

FilePath FilePath::AppendComponent(std::wstring_view component) const {
  const std::wstring_view cut =
      component.substr(0, std::min(component.find(L'\0'), component.size()));
  // Appending to "." replaces it, so "." plus "x" is "x".
  if (path_ == kCurrentDirectory && !cut.empty()) return FilePath(cut);
  // Stripping first means exactly one separator is inserted ("a" with two separators plus "b"
  // gives "a\b"), and appending an empty component still strips.
  FilePath result = StripTrailingSeparators();
  // No separator is added after an empty path, a root that still ends in a separator, or a bare
  // drive, so "C:" plus "x" is "C:x".
  if (!cut.empty() && !result.path_.empty() &&
      !IsSeparator(result.path_.back()) &&
      result.path_.size() != DriveLength(result.path_)) {
    result.path_.push_back(kSeparator);
  }
  result.path_.append(cut);
  return result;
}

FilePath FilePath::Append(const FilePath& component) const {
  return AppendComponent(component.path_);
}

FilePath FilePath::AppendUtf8(std::string_view component) const {
  return AppendComponent(Utf8ToWide(component));
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  const std::vector<std::wstring> parent_parts = GetComponents();
  const std::vector<std::wstring> child_parts = child.GetComponents();
  // A strict ancestor has fewer components, so equal paths and an empty parent both return false.
  if (parent_parts.empty() || parent_parts.size() >= child_parts.size())
    return false;

  size_t i = 0;
  // Only the drive's case is folded; later components compare exactly, so "C:\a" is not a parent
  // of "C:\A\b".
  if (DriveLength(parent_parts[0]) && DriveLength(child_parts[0])) {
    if (!DrivesEqualIgnoringCase(parent_parts[0], child_parts[0])) return false;
    ++i;
  }
  // In a network path, component i is the double-separator root, compared exactly, and i + 1 is
  // the server, compared lower-cased; the share and later components stay case-sensitive.
  if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]) &&
      parent_parts.size() >= 2) {
    // A network path: the server name is not case-sensitive.
    if (parent_parts[i] != child_parts[i] ||
        ToLowerAsciiWide(parent_parts[i + 1]) !=
            ToLowerAsciiWide(child_parts[i + 1])) {
      return false;
    }
    i += 2;
  }
  for (; i < parent_parts.size(); ++i) {
    if (parent_parts[i] != child_parts[i]) return false;
  }
  // Each remaining child component is appended to whatever `*path` already holds, so "base"
  // becomes "base\b\c" for "c:\a\b\c" under "C:\a".
  if (path) {
    for (; i < child_parts.size(); ++i)
      *path = path->AppendComponent(child_parts[i]);
  }
  return true;
}

bool FilePath::IsParentOf(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

std::wstring FilePath::Extension() const {
  // Working on BaseName keeps dots in directory names out, so "dir.x\file" has no extension.
  const FilePath base = BaseName();
  const size_t dot = ExtensionSeparatorPosition(base.path_);
  return dot == npos ? std::wstring() : base.path_.substr(dot);
}

std::wstring FilePath::FinalExtension() const {
  const FilePath base = BaseName();
  const size_t dot = FinalExtensionSeparatorPosition(base.path_);
  return dot == npos ? std::wstring() : base.path_.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  // Checking the base name first means the full-path search below only runs when the base name has
  // an extension, so a dot in a directory is never cut.
  if (Extension().empty()) return *this;
  const size_t dot = ExtensionSeparatorPosition(path_);
  if (dot == npos) return *this;
  return FilePath(std::wstring_view(path_).substr(0, dot));
}

FilePath FilePath::RemoveFinalExtension() const {
  if (FinalExtension().empty()) return *this;
  // Once the guard passes, the base name holds a dot and no component follows it, so the last dot
  // in the whole path is the base name's final one.
  const size_t dot = path_.rfind(L'.');
  return FilePath(std::wstring_view(path_).substr(0, dot));
}

FilePath FilePath::AddExtension(std::wstring_view extension) const {
  // An empty, "." or ".." base name yields the empty path.
  if (IsEmptyOrSpecialName(BaseName().path_)) return FilePath();
  if (extension.empty() || extension == L".") return *this;
  FilePath result(*this);
  // A dot is inserted only when neither side supplies one: "x." plus "txt" and "x" plus ".txt"
  // both give "x.txt".
  if (extension[0] != kExtensionSeparator &&
      (result.path_.empty() || result.path_.back() != kExtensionSeparator)) {
    result.path_.push_back(kExtensionSeparator);
  }
  result.path_.append(extension);
  return result;
}

FilePath FilePath::ReplaceExtension(std::wstring_view extension) const {
  if (IsEmptyOrSpecialName(BaseName().path_)) return FilePath();
  // The whole double extension goes, so "a.tar.gz" with "c" becomes "a.c"; an empty or "."
  // extension only removes it.
  FilePath result = RemoveExtension();
  if (extension.empty() || extension == L".") return result;
  if (extension[0] != kExtensionSeparator)
    result.path_.push_back(kExtensionSeparator);
  result.path_.append(extension);
  return result;
}

bool FilePath::MatchesExtension(std::wstring_view extension) const {
  const std::wstring current = Extension();
  // The size test runs first, so CompareIgnoreCase and its system calls are reached only when the
  // lengths agree.
  return current.size() == extension.size() &&
         CompareIgnoreCase(current, extension) == 0;
}

bool FilePath::MatchesFinalExtension(std::wstring_view extension) const {
  const std::wstring current = FinalExtension();
  return current.size() == extension.size() &&
         CompareIgnoreCase(current, extension) == 0;
}

bool FilePath::IsAbsolute() const {
  // With a drive, a separator must follow it: "C:/" is absolute, "C:" and "C:x" are not. Without a
  // drive, only a double leading separator counts, so "\x" is not absolute.
  if (DriveLength(path_)) return path_.size() > 2 && IsSeparator(path_[2]);
  return path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]);
}

bool FilePath::ReferencesParent() const {
  // The substring search is a quick exit. After it, only components made of dots and whitespace
  // count, so "..." and " .." do, while "..b" and "a.." do not.
  if (path_.find(kParentDirectory) == npos) return false;
  for (const std::wstring& component : GetComponents()) {
    if (component.find_first_not_of(L". \t\n\r") == npos &&
        component.find(kParentDirectory) != npos) {
      return true;
    }
  }
  return false;
}

int FilePath::CompareIgnoreCase(std::wstring_view a, std::wstring_view b) {
  // Stops the process when win::AreWin32kCallsAllowed() is false, before any CharUpperW call.
  CHECK(win::AreWin32kCallsAllowed());
  // CharUpperW maps a single character when the high word of its argument
  // is zero, and returns it in the low word.
  auto upper = [](wchar_t c) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(
        CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c)))));
  };
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const uint16_t ua = upper(a[i]);
    const uint16_t ub = upper(b[i]);
    // Order follows the upper-cased unit values. A string that is a prefix of the other sorts
    // first, so "a" against "ab" gives -1.
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

FilePath FilePath::NormalizeSeparators() const {
  return NormalizeSeparatorsTo(kSeparator);
}

// Every '\' and '/' becomes `separator`, whatever unit it is; the length never changes.
FilePath FilePath::NormalizeSeparatorsTo(wchar_t separator) const {
  FilePath result(*this);
  for (wchar_t& c : result.path_) {
    if (IsSeparator(c)) c = separator;
  }
  return result;
}

std::ostream& WriteFilePathToStream(std::ostream& out, const FilePath& path) {
  return out << path.AsUtf8();
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return WriteFilePathToStream(out, path);
}

}  // namespace base
