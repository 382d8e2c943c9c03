/*
 * Tests the whole-archive extraction functions: UnzipToDirectory with and without options, and
 * UnzipFromHandle with caller-supplied writer and directory factories. The UnzipTest fixture puts
 * the destination inside an outer folder and writes the archives beside that folder. It reads
 * results back as a sorted list of relative paths, so a test can show that nothing landed outside
 * the destination, what names the files got, and that a failed entry leaves no partial file
 * behind.
 */
#include "zip/zip.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_writer.h"

namespace zip {
namespace {

using test::TestZipEntry;

class UnzipTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // The destination sits inside a folder that must stay as it is, beside
    // the archives.
    outer_ = temp_.GetPath().AppendComponent(L"outer");
    dest_ = outer_.AppendComponent(L"dest");
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
  }

  // Writes the entries to a new numbered archive in the temporary folder, outside `outer_`, so
  // Tree(outer_) never lists an archive.
  base::FilePath Zip(const std::vector<TestZipEntry>& entries) {
    const base::FilePath path = temp_.GetPath().AppendComponent(
        L"a" + std::to_wstring(++count_) + L".zip");
    EXPECT_TRUE(test::WriteTestZip(path, entries));
    return path;
  }

  // Every file and folder below `root`, relative, '/'-separated, sorted.
  static std::vector<std::wstring> Tree(const base::FilePath& root) {
    std::vector<std::wstring> names;
    base::FileEnumerator walk(root, /*recursive=*/true,
                              base::FileEnumerator::TYPE_FILES |
                                  base::FileEnumerator::TYPE_DIRECTORIES);
    for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
      // Drops the root and its separator. For example, root "/t/dest" and path "/t/dest/a/b.txt"
      // give "a/b.txt".
      std::wstring name = path.value().substr(root.value().size() + 1);
      // Backslashes become slashes so the expected names read the same on every platform.
      std::replace(name.begin(), name.end(), L'\\', L'/');
      names.push_back(name);
    }
    // Sorting makes the result independent of the enumeration order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A missing file fails the test and yields an empty string.
  std::string Read(std::wstring_view relative) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(dest_.Append(base::FilePath(relative)),
                                       &contents));
    return contents;
  }

  base::ScopedTempDir temp_;
  base::FilePath outer_;
  base::FilePath dest_;
  int count_ = 0;
};

TEST_F(UnzipTest, ExtractsFoldersAndFiles) {
  ASSERT_TRUE(UnzipToDirectory(Zip({{"a/", ""},
                                    {"a/b.txt", "bee"},
                                    {"c/d/e.bin", std::string(70000, 'e')},
                                    {"empty", ""}}),
                               dest_));
  // "c" and "c/d" appear although the archive holds no folder entries for them, so parent folders
  // are created as needed.
  EXPECT_EQ(Tree(dest_),
            (std::vector<std::wstring>{L"a", L"a/b.txt", L"c", L"c/d",
                                       L"c/d/e.bin", L"empty"}));
  EXPECT_EQ(Read(L"a/b.txt"), "bee");
  EXPECT_EQ(Read(L"c/d/e.bin"), std::string(70000, 'e'));
  base::FileInfo info;
  ASSERT_TRUE(
      base::GetFileInfo(dest_.Append(base::FilePath(L"a/b.txt")), &info));
  // The file's time comes from the entry rather than from the moment of extraction.
  EXPECT_EQ(base::ExplodeTime(info.last_modified, false).year, 2025);
}

TEST_F(UnzipTest, HostileNamesStayInsideTheDestination) {
  // Names the file system itself refuses (trailing dots and blanks) fail
  // on their own; the rest go on.
  ZipExtractOptions options;
  options.continue_on_error = true;
  ASSERT_TRUE(UnzipToDirectory(Zip({{"../evil", "1"},
                                    {"/abs/file", "2"},
                                    {"C:\\x|y", "3"},
                                    {"..\\..\\back", "4"},
                                    {"./dot/../up", "5"},
                                    {"... /x", "6"},
                                    {".. /y", "7"},
                                    {"/", ""},
                                    {"NAME:stream", "8"}}),
                               dest_, options));
  // Tree(outer_) lists "dest" plus every path below it with a "dest/" prefix, hence one more item
  // than Tree(dest_). Any file that escaped into `outer_` would break both checks.
  EXPECT_EQ(Tree(outer_)[0], L"dest");
  EXPECT_EQ(Tree(outer_).size(), Tree(dest_).size() + 1);
  EXPECT_EQ(Read(L"UP/evil"), "1");
  EXPECT_EQ(Read(L"ROOT/abs/file"), "2");
  EXPECT_EQ(Read(L"C\xFFFD\xFFFDx\xFFFDy"), "3");
  EXPECT_EQ(Read(L"..\xFFFD..\xFFFD"
                 L"back"),
            "4");
  // Each component is renamed as in NormalizeEntryPath: "." becomes DOT and ".." becomes UP.
  EXPECT_EQ(Read(L"DOT/dot/UP/up"), "5");
  // The colon is replaced, so the file gets a plain name inside the destination.
  EXPECT_EQ(Read(L"NAME\xFFFDstream"), "8");
}

TEST_F(UnzipTest, UnsafeEntriesFailUnlessToldToGoOn) {
  const base::FilePath zip =
      Zip({{"first", "1"}, {"..", "x"}, {"a/.", "y"}, {"last", "2"}});
  // Without options, extraction stops at "..": "first" was already written and "last" is never
  // reached.
  EXPECT_FALSE(UnzipToDirectory(zip, dest_));
  EXPECT_EQ(Tree(dest_), std::vector<std::wstring>{L"first"});

  // "first" is removed so that the second run does not fail on an existing file.
  ASSERT_TRUE(base::DeleteFileOrEmptyDir(dest_.AppendComponent(L"first")));
  ZipExtractOptions options;
  options.continue_on_error = true;
  // With continue_on_error set, both unsafe entries are skipped and the call still succeeds.
  EXPECT_TRUE(UnzipToDirectory(zip, dest_, options));
  EXPECT_EQ(Tree(dest_), (std::vector<std::wstring>{L"first", L"last"}));
}

TEST_F(UnzipTest, ExistingFilesAreNotOverwritten) {
  ASSERT_TRUE(base::WriteFile(dest_.AppendComponent(L"there"), "old"));
  // The clash fails the extraction, and the old contents stay.
  EXPECT_FALSE(UnzipToDirectory(Zip({{"there", "new"}}), dest_));
  EXPECT_EQ(Read(L"there"), "old");
}

TEST_F(UnzipTest, PasswordsAndDamageLeaveNoPartialFiles) {
  // Traditional zip encryption: a wrong or missing password fails the entry
  // and leaves nothing behind; the right one extracts it.
  TestZipEntry locked{"locked", std::string(50000, 's'), 6, "pw"};
  const base::FilePath zip = Zip({locked, {"plain", "p"}});
  // "pW" differs from the right password only in case. Because the locked entry comes first and
  // extraction stops there, "plain" is never written either.
  for (const char* password : {"", "wrong", "pW"}) {
    SCOPED_TRACE(password);
    ZipExtractOptions options;
    options.password = password;
    EXPECT_FALSE(UnzipToDirectory(zip, dest_, options));
    EXPECT_TRUE(Tree(dest_).empty());
  }
  ZipExtractOptions right;
  right.password = "pw";
  EXPECT_TRUE(UnzipToDirectory(zip, dest_, right));
  EXPECT_EQ(Read(L"locked"), locked.data);
  EXPECT_EQ(Read(L"plain"), "p");

  // A stored entry whose bytes no longer match its CRC.
  const base::FilePath damaged = temp_.GetPath().AppendComponent(L"bad.zip");
  // A stored entry, so the flipped byte changes the data directly and only the CRC check can catch
  // it.
  std::string bytes = test::MakeTestZip({{"crc", std::string(20000, 'c'), 0}});
  ASSERT_FALSE(bytes.empty());
  bytes[100] ^= 1;
  ASSERT_TRUE(base::WriteFile(damaged, bytes));
  base::ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDir());
  // A fresh, empty destination, so that any leftover from this failure would show.
  EXPECT_FALSE(UnzipToDirectory(damaged, other.GetPath()));
  EXPECT_TRUE(Tree(other.GetPath()).empty());

  // A deflated entry whose stream ends before the size its headers announce
  // (how a wrong password's garbage sometimes decodes): the CRC is never
  // reached, so only the size tells.
  std::string shorter =
      test::MakeTestZip({{"short", std::string(3000, 'q'), 6}});
  ASSERT_FALSE(shorter.empty());
  // In ZIP headers, offset 22 of the local header and offset 24 of the central header hold the
  // uncompressed size. Both are raised so they still agree, leaving only the early end of the
  // stream to catch. Bumping the second little-endian byte turns 3000 into 3256.
  for (const auto& [signature, size_offset] :
       {std::pair<std::string_view, size_t>{"PK\x03\x04", 22},
        std::pair<std::string_view, size_t>{"PK\x01\x02", 24}}) {
    const size_t at = shorter.find(signature);
    ASSERT_NE(at, std::string::npos);
    shorter[at + size_offset + 1] += 1;  // announces 256 bytes more
  }
  ASSERT_TRUE(base::WriteFile(damaged, shorter));
  EXPECT_FALSE(UnzipToDirectory(damaged, other.GetPath()));
  EXPECT_TRUE(Tree(other.GetPath()).empty());
}

bool OnlyTxt(const base::FilePath& path) {
  // Filter that keeps only names ending in ".txt".
  return path.value().ends_with(L".txt");
}

TEST_F(UnzipTest, FilterEmptyArchiveAndNonArchive) {
  ZipExtractOptions options;
  options.filter = base::BindRepeating(&OnlyTxt);
  EXPECT_TRUE(
      UnzipToDirectory(Zip({{"a.txt", "1"}, {"b.bin", "2"}}), dest_, options));
  // The filtered-out "b.bin" is skipped without failing the call.
  EXPECT_EQ(Tree(dest_), std::vector<std::wstring>{L"a.txt"});

  base::ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDir());
  // An archive without entries is only its end record (22 bytes, then its
  // comment): it opens, and extracting it succeeds with nothing written. A
  // record that claims an entry, or a comment longer than the file, is no
  // such archive.
  // The record before its comment length: signature, disk numbers, entry
  // counts, directory size and offset.
  const auto end_record = [](uint8_t entries) {
    // 4 signature bytes, 4 bytes of disk numbers, 4 bytes of entry counts and 8 bytes of size and
    // offset make 20 bytes; the 2-byte comment length follows.
    std::string record("PK\x05\x06", 4);
    record += std::string(4, '\0');
    // The same count is written for this disk and for the whole archive, each as a little-endian
    // 16-bit value.
    record += {char(entries), '\0', char(entries), '\0'};
    return record + std::string(8, '\0');
  };
  const struct {
    std::string bytes;
    bool extracts;
  } kEmpty[] = {
      {test::MakeTestZip({}), true},
      {end_record(0) + std::string(2, '\0'), true},
      {end_record(0) + std::string("\x03\0abc", 5), true},
      {end_record(0) + std::string("\x04\0abc", 5), false},
      {end_record(1) + std::string(2, '\0'), false},
  };
  for (const auto& empty : kEmpty) {
    SCOPED_TRACE(testing::PrintToString(empty.bytes));
    // Each case has at least 22 bytes, so any failure comes from the content rather than the
    // length.
    ASSERT_GE(empty.bytes.size(), 22u);
    const base::FilePath path = temp_.GetPath().AppendComponent(L"e.zip");
    ASSERT_TRUE(base::WriteFile(path, empty.bytes));
    EXPECT_EQ(UnzipToDirectory(path, other.GetPath()), empty.extracts);
    // Even successful cases must write nothing.
    EXPECT_TRUE(Tree(other.GetPath()).empty());
  }

  const base::FilePath not_zip = temp_.GetPath().AppendComponent(L"n.zip");
  ASSERT_TRUE(base::WriteFile(not_zip, "not an archive at all"));
  EXPECT_FALSE(UnzipToDirectory(not_zip, other.GetPath()));
  // A missing file fails just like a file that is not an archive.
  EXPECT_FALSE(UnzipToDirectory(temp_.GetPath().AppendComponent(L"missing"),
                                other.GetPath()));
  EXPECT_TRUE(Tree(other.GetPath()).empty());
}

std::unique_ptr<ZipOutputWriter> IntoHandle(base::File* file,
                                            const base::FilePath&) {
  // Each entry gets a writer on a duplicate of the same file. The duplicates share one file
  // position, so the second entry's bytes follow the first's.
  return std::make_unique<HandleOutputWriter>(file->Duplicate());
}
// Directory factory that always fails. The archive holds only files, so extraction still succeeds.
bool NoDirectories(const base::FilePath&) { return false; }

TEST_F(UnzipTest, HandleWriterFactory) {
  const base::FilePath out = temp_.GetPath().AppendComponent(L"out.bin");
  base::File file(out, base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE |
                           base::File::FLAG_READ);
  ASSERT_TRUE(file.IsValid());
  const base::FilePath zip = Zip({{"one", "first"}, {"two", "second"}});
  base::File zip_file(zip,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  EXPECT_TRUE(UnzipFromHandle(zip_file.GetPlatformFile(),
                              base::BindRepeating(&IntoHandle, &file),
                              base::BindRepeating(&NoDirectories), {}));
  std::string contents;
  // The file is closed before its contents are read back from the path.
  file.Close();
  ASSERT_TRUE(base::ReadFileToString(out, &contents));
  EXPECT_EQ(contents, "firstsecond");
  // The archive's handle stays open for its owner.
  EXPECT_EQ(zip_file.Seek(base::File::FROM_BEGIN, 0), 0);
}

}  // namespace
}  // namespace zip
