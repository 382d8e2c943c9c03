#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

// `FilePath` holds a Windows file-system path as UTF-16 text and does path
// arithmetic on it with Windows rules: '\' and '/' both separate, "X:" is a
// drive prefix, and a double leading separator starts a network path. It
// never touches the disk and never normalises: no case folding, no separator
// conversion, no collapsing of "." or "..". Every operation returns a new
// value. The empty path means "no path".

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FilePath {
 public:
  static constexpr wchar_t kSeparator = L'\\';
  static constexpr wchar_t kSeparators[] = L"\\/";
  static constexpr wchar_t kExtensionSeparator = L'.';
  static constexpr wchar_t kCurrentDirectory[] = L".";
  static constexpr wchar_t kParentDirectory[] = L"..";

  FilePath() = default;
  // Stores `path` cut at its first NUL.
  explicit FilePath(std::wstring_view path);
  FilePath(const FilePath&) = default;
  FilePath(FilePath&& other) noexcept;
  FilePath& operator=(const FilePath&) = default;
  FilePath& operator=(FilePath&& other) noexcept;
  ~FilePath() = default;

  static FilePath FromWideString(std::wstring_view path);
  // Ill-formed UTF-8 becomes U+FFFD.
  static FilePath FromUtf8(std::string_view utf8);

  const std::wstring& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  std::string AsUtf8() const;
  // The path narrowed to bytes when it is all ASCII, else the empty string.
  std::string MaybeAsAscii() const;

  // Texts compare unit for unit, except that two drive letters compare
  // ignoring ASCII case.
  bool Equals(const FilePath& other) const;
  bool operator==(const FilePath& other) const { return Equals(other); }
  bool operator!=(const FilePath& other) const { return !Equals(other); }
  // Plain text order, for ordered containers.
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  FilePath DirName() const;
  FilePath BaseName() const;
  // Drive prefix, root separator and every component, first to last.
  std::vector<std::wstring> GetComponents() const;

  // Appends with one '\' between; nothing in the component is refused.
  FilePath AppendComponent(std::wstring_view component) const;
  FilePath Append(const FilePath& component) const;
  FilePath AppendUtf8(std::string_view component) const;

  // True when this path is a strict ancestor of `child` (drive letters and
  // network server names compare ignoring ASCII case); then appends to
  // `*path` (when given) the components of `child` below this path.
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;
  bool IsParentOf(const FilePath& child) const;

  FilePath StripTrailingSeparators() const;

  // ".tar.gz"-style double extensions count for `Extension`; the `Final`
  // forms see only the last one.
  std::wstring Extension() const;
  std::wstring FinalExtension() const;
  FilePath RemoveExtension() const;
  FilePath RemoveFinalExtension() const;
  FilePath AddExtension(std::wstring_view extension) const;
  FilePath ReplaceExtension(std::wstring_view extension) const;
  // `extension` includes its leading '.'; compares ignoring case.
  bool MatchesExtension(std::wstring_view extension) const;
  bool MatchesFinalExtension(std::wstring_view extension) const;

  bool IsAbsolute() const;
  // True when some component is made of dots and whitespace only and holds
  // "..".
  bool ReferencesParent() const;

  // -1, 0 or 1, comparing units upper-cased one by one by the system.
  static int CompareIgnoreCase(std::wstring_view a, std::wstring_view b);

  FilePath NormalizeSeparators() const;
  FilePath NormalizeSeparatorsTo(wchar_t separator) const;

  static bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

 private:
  void StripTrailingSeparatorsInternal();

  std::wstring path_;
};

// Writes the path as UTF-8.
std::ostream& WriteFilePathToStream(std::ostream& out, const FilePath& path);
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
