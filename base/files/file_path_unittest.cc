/*
 * Pins FilePath's text rules with table-driven gtest cases, each failure tagged with its input.
 * The tables show the edge cases the implementation must keep: roots and drives that survive
 * stripping, double extensions, case rules for drives and servers, and NUL cutting. Only
 * CompareIgnoreCase and the Matches tests reach the system, through CharUpperW.
 */
#include "base/files/file_path.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// One input path and the expected value() of a single operation on it.
struct UnaryCase {
  const wchar_t* input;
  const wchar_t* expected;
};

TEST(FilePathTest, ConstructionCutsAtNul) {
  EXPECT_EQ(L"a", FilePath(std::wstring_view(L"a\0b", 3)).value());
  EXPECT_EQ(L"a",
            FilePath::FromWideString(std::wstring_view(L"a\0b", 3)).value());
  // The valid two-byte sequence survives, and the stray 0xFF byte turns into one replacement unit.
  EXPECT_EQ(L"\u00E9\uFFFD", FilePath::FromUtf8("\xC3\xA9\xFF").value());
  EXPECT_EQ("\xC3\xA9", FilePath(L"\u00E9").AsUtf8());
  EXPECT_EQ("a\\b", FilePath(L"a\\b").MaybeAsAscii());
  EXPECT_EQ("", FilePath(L"\u00E9").MaybeAsAscii());

  FilePath moved(L"x");
  FilePath target(std::move(moved));
  // The move constructor clears its source, so this holds by design rather than by chance.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(L"x", target.value());
}

TEST(FilePathTest, DirName) {
  // "\\\a" ends in a name, so nothing is stripped; the cut after the last separator leaves three
  // separators, which strip down to one.
  const UnaryCase cases[] = {
      {L"", L"."},
      {L"a", L"."},
      {L"a\\b", L"a"},
      {L"a/b/", L"a"},
      {L"\\a", L"\\"},
      {L"\\\\server", L"\\\\"},
      {L"C:\\a", L"C:\\"},
      {L"C:a", L"C:"},
      {L"C:\\", L"C:\\"},
      {L"C:", L"C:"},
      {L"\\\\", L"\\\\"},
      {L"\\\\\\a", L"\\"},
      {L"C:\\\\\\a", L"C:\\"},
      {L"\\\\a\\\\b", L"\\\\a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).DirName().value()) << c.input;
}

TEST(FilePathTest, BaseNameAndStripping) {
  // "C:" has an empty base name because the drive is erased, while a root keeps its separators as
  // its name.
  const UnaryCase base_cases[] = {
      {L"C:\\a\\b\\", L"b"}, {L"C:\\", L"\\"}, {L"\\\\", L"\\\\"},
      {L"C:", L""},          {L"a", L"a"},     {L"a/b", L"b"},
  };
  for (const auto& c : base_cases)
    EXPECT_EQ(c.expected, FilePath(c.input).BaseName().value()) << c.input;

  // Two leading separators, or one after a drive, stay untouched; three or more collapse to one.
  const UnaryCase strip_cases[] = {
      {L"\\", L"\\"},           {L"C:\\", L"C:\\"}, {L"\\\\", L"\\\\"},
      {L"C:\\\\", L"C:\\\\"},   {L"\\\\\\", L"\\"}, {L"C:\\\\\\", L"C:\\"},
      {L"\\\\a\\\\", L"\\\\a"}, {L"a\\/", L"a"},
  };
  for (const auto& c : strip_cases) {
    EXPECT_EQ(c.expected, FilePath(c.input).StripTrailingSeparators().value())
        << c.input;
  }
}

TEST(FilePathTest, Components) {
  using V = std::vector<std::wstring>;
  // The empty path has no components at all, not even ".".
  EXPECT_EQ(V(), FilePath().GetComponents());
  EXPECT_EQ((V{L"C:", L"\\", L"a", L"b"}),
            FilePath(L"C:\\a\\b").GetComponents());
  EXPECT_EQ((V{L"\\\\", L"srv", L"share"}),
            FilePath(L"\\\\srv\\share").GetComponents());
  EXPECT_EQ((V{L"a", L"b"}), FilePath(L"a\\b").GetComponents());
}

TEST(FilePathTest, Append) {
  // These cases show that a ".." component is appended verbatim and an empty component only strips
  // trailing separators.
  struct {
    const wchar_t* path;
    const wchar_t* component;
    const wchar_t* expected;
  } cases[] = {
      {L".", L"x", L"x"},
      {L"x", L"", L"x"},
      {L"C:", L"x", L"C:x"},
      {L"C:\\", L"x", L"C:\\x"},
      {L"a\\\\", L"b", L"a\\b"},
      {L"", L"a", L"a"},
      {L"a\\", L"", L"a"},
      {L"C:\\a", L"b\\c", L"C:\\a\\b\\c"},
      {L"a", L"..\\..", L"a\\..\\.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.path).AppendComponent(c.component).value())
        << c.path << " + " << c.component;
  }
  // The component is cut at its NUL before appending, just as the constructor cuts a path.
  EXPECT_EQ(
      L"a\\b",
      FilePath(L"a").AppendComponent(std::wstring_view(L"b\0c", 3)).value());
  EXPECT_EQ(L"a\\b", FilePath(L"a").Append(FilePath(L"b")).value());
  EXPECT_EQ(L"a\\\u00E9", FilePath(L"a").AppendUtf8("\xC3\xA9").value());
}

TEST(FilePathTest, ParentsAndRelativePaths) {
  // The drive and the server fold case, while other components and the share do not, and equal
  // paths are not parents.
  struct {
    const wchar_t* parent;
    const wchar_t* child;
    bool expected;
  } cases[] = {
      {L"C:\\a", L"C:\\a", false},
      {L"C:\\a", L"C:\\a\\b", true},
      {L"C:\\a", L"C:\\ab", false},
      {L"", L"a", false},
      {L"C:\\a", L"c:\\a\\b", true},
      {L"C:\\a", L"C:\\A\\b", false},
      {L"\\\\Srv\\s", L"\\\\srv\\s\\x", true},
      {L"\\\\srv\\s", L"\\\\srv\\S\\x", false},
      {L"a", L"a\\b\\c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.parent).IsParentOf(FilePath(c.child)))
        << c.parent << " / " << c.child;
  }
  FilePath out(L"base");
  // `out` already holds "base", and the child's tail is appended to it.
  EXPECT_TRUE(
      FilePath(L"C:\\a").AppendRelativePath(FilePath(L"c:\\a\\b\\c"), &out));
  EXPECT_EQ(L"base\\b\\c", out.value());
}

TEST(FilePathTest, Extensions) {
  // In "foo.1234567.gz" the inner part is too long to count, "a.tar.Z" matches the one-letter "z"
  // entry, and ".." has no extension.
  struct {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* final_extension;
    const wchar_t* removed;
    const wchar_t* final_removed;
  } cases[] = {
      {L"foo.tar.gz", L".tar.gz", L".gz", L"foo", L"foo.tar"},
      {L"foo.1234567.gz", L".gz", L".gz", L"foo.1234567", L"foo.1234567"},
      {L"foo.user.js", L".user.js", L".js", L"foo", L"foo.user"},
      {L"a.user.JS", L".user.JS", L".JS", L"a", L"a.user"},
      {L"a.b.gz", L".b.gz", L".gz", L"a", L"a.b"},
      {L"a.tar.Z", L".tar.Z", L".Z", L"a", L"a.tar"},
      {L".bashrc", L".bashrc", L".bashrc", L"", L""},
      {L"dir.x\\file", L"", L"", L"dir.x\\file", L"dir.x\\file"},
      {L"a", L"", L"", L"a", L"a"},
      {L"..", L"", L"", L"..", L".."},
  };
  for (const auto& c : cases) {
    const FilePath path(c.path);
    EXPECT_EQ(c.extension, path.Extension()) << c.path;
    EXPECT_EQ(c.final_extension, path.FinalExtension()) << c.path;
    EXPECT_EQ(c.removed, path.RemoveExtension().value()) << c.path;
    EXPECT_EQ(c.final_removed, path.RemoveFinalExtension().value()) << c.path;
  }
}

TEST(FilePathTest, AddAndReplaceExtensions) {
  // An empty or "." extension leaves the path as it is, and an empty or special base name gives
  // the empty path.
  EXPECT_EQ(L"x", FilePath(L"x").AddExtension(L"").value());
  EXPECT_EQ(L"x", FilePath(L"x").AddExtension(L".").value());
  EXPECT_EQ(L"x.txt", FilePath(L"x.").AddExtension(L"txt").value());
  EXPECT_EQ(L"x.txt", FilePath(L"x").AddExtension(L".txt").value());
  EXPECT_EQ(L"", FilePath(L"..").AddExtension(L"txt").value());
  EXPECT_EQ(L"", FilePath(L"").AddExtension(L"txt").value());
  EXPECT_EQ(L"a", FilePath(L"a.b").ReplaceExtension(L"").value());
  EXPECT_EQ(L"a.c", FilePath(L"a.tar.gz").ReplaceExtension(L"c").value());
  EXPECT_EQ(L"a.c", FilePath(L"a.b").ReplaceExtension(L".c").value());
  EXPECT_EQ(L"", FilePath(L".").ReplaceExtension(L"c").value());

  // MatchesExtension compares against the full double extension, so ".gz" alone does not match
  // "a.tar.gz".
  EXPECT_TRUE(FilePath(L"a.TAR.gz").MatchesExtension(L".tar.GZ"));
  EXPECT_FALSE(FilePath(L"a.tar.gz").MatchesExtension(L".gz"));
  EXPECT_TRUE(FilePath(L"a.tar.gz").MatchesFinalExtension(L".GZ"));
}

TEST(FilePathTest, EqualityAndAbsolutePaths) {
  // Only the drive letter folds case, and separators are not normalised.
  EXPECT_EQ(FilePath(L"c:\\a"), FilePath(L"C:\\a"));
  EXPECT_NE(FilePath(L"C:\\A"), FilePath(L"C:\\a"));
  EXPECT_NE(FilePath(L"\\a"), FilePath(L"C:\\a"));
  EXPECT_NE(FilePath(L"a/b"), FilePath(L"a\\b"));

  // "\x" and "\" have a root separator but no drive, so neither is absolute.
  EXPECT_TRUE(FilePath(L"C:\\x").IsAbsolute());
  EXPECT_TRUE(FilePath(L"C:/").IsAbsolute());
  EXPECT_FALSE(FilePath(L"C:").IsAbsolute());
  EXPECT_FALSE(FilePath(L"C:x").IsAbsolute());
  EXPECT_TRUE(FilePath(L"\\\\srv\\x").IsAbsolute());
  EXPECT_FALSE(FilePath(L"\\x").IsAbsolute());
  EXPECT_FALSE(FilePath(L"\\").IsAbsolute());
}

TEST(FilePathTest, ReferencesParent) {
  // Runs of dots and whitespace count as a parent reference; names that merely contain ".." do
  // not.
  for (const wchar_t* yes :
       {L"a\\..\\b", L"a\\ ..\\b", L"a\\...\\b", L"..", L"a/..", L"..\t"}) {
    EXPECT_TRUE(FilePath(yes).ReferencesParent()) << yes;
  }
  for (const wchar_t* no : {L"a\\..b\\c", L"a..\\b", L"a\\.\\b", L""}) {
    EXPECT_FALSE(FilePath(no).ReferencesParent()) << no;
  }
}

TEST(FilePathTest, CompareIgnoreCase) {
  // "a" against "B" compares 'A' with 'B', giving -1; "ab" against "A" matches on the common unit
  // and is longer, giving 1.
  EXPECT_EQ(-1, FilePath::CompareIgnoreCase(L"a", L"B"));
  EXPECT_EQ(1, FilePath::CompareIgnoreCase(L"ab", L"A"));
  EXPECT_EQ(0, FilePath::CompareIgnoreCase(L"", L""));
  EXPECT_EQ(0, FilePath::CompareIgnoreCase(L"\u00E9A", L"\u00C9a"));
  EXPECT_EQ(-1, FilePath::CompareIgnoreCase(L"a", L"ab"));
}

TEST(FilePathTest, SeparatorsAndStreams) {
  // NormalizeSeparators uses the backslash, and NormalizeSeparatorsTo uses whatever unit it is
  // given.
  EXPECT_EQ(L"a\\b\\c", FilePath(L"a/b\\c").NormalizeSeparators().value());
  EXPECT_EQ(L"a/b/c", FilePath(L"a/b\\c").NormalizeSeparatorsTo(L'/').value());
  std::ostringstream out;
  // The stream operator writes the path as UTF-8.
  out << FilePath(L"C:\\\u00E9");
  EXPECT_EQ("C:\\\xC3\xA9", out.str());
}

}  // namespace
}  // namespace base
