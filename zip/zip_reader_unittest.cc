/*
 * Tests the archive reader: how raw entry names become relative paths, what each entry reports,
 * how legacy code pages and the Unicode path field are decoded, and how extraction feeds an output
 * writer and a progress callback. The ZipReaderTest fixture writes each archive into its own
 * temporary folder with the shared test writer, keeps the opened file handle in `file_`, and hands
 * that handle to the reader. Each test then walks the entries with Next() until it returns null,
 * and checks IsOk() to tell the end of the archive from an error. CollectingWriter stands in for a
 * real output so that the bytes, the timestamp and any Abort can be inspected.
 */
#include "zip/zip_reader.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_writer.h"

namespace zip {
namespace {

using test::TestZipEntry;

// Each case pairs a raw name with its expected path, directory flag and unsafe flag. A ".."
// component becomes UP, "." becomes DOT, a leading slash becomes a ROOT folder, and repeated
// slashes collapse. Backslash, colon, pipe, quotes and control characters become U+FFFD, so
// "..\\..\\evil" stays a single name. Only "a/..", "..", "." and the empty name are unsafe; "../"
// is a directory and is not unsafe.
TEST(NormalizeEntryPathTest, NamesBecomeSafeRelativePaths) {
  struct Case {
    std::wstring name;
    std::wstring path;
    bool is_directory;
    bool is_unsafe;
  };
  const Case cases[] = {
      {L"a/b.txt", L"a/b.txt", false, false},
      {L"a/", L"a/", true, false},
      {L"../evil", L"UP/evil", false, false},
      {L"a/../b", L"a/UP/b", false, false},
      {L"a/..", L"a/UP", false, true},
      {L"..", L"UP", false, true},
      {L"../", L"UP/", true, false},
      {L"./x", L"DOT/x", false, false},
      {L".", L"DOT", false, true},
      {L"", L"", false, true},
      {L"///", L"ROOT/", true, false},
      {L"/", L"ROOT/", true, false},
      {L"/etc/x", L"ROOT/etc/x", false, false},
      {L"a//b///c", L"a/b/c", false, false},
      {L"C:\\x|y", L"C\xFFFD\xFFFDx\xFFFDy", false, false},
      {L"..\\..\\evil",
       L"..\xFFFD..\xFFFD"
       L"evil",
       false, false},
      {L"a\"*<>?\x01\x1f b", L"a\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD b",
       false, false},
      {L"\xFFFD\x00e9t\x00e9", L"\xFFFD\x00e9t\x00e9", false, false},
  };
  for (const Case& c : cases) {
    // The trace prints the raw name in UTF-8, so a failing expectation names its case.
    SCOPED_TRACE(base::FilePath(c.name).AsUtf8());
    // A fresh entry for each case, so that flags set by an earlier case cannot carry over into
    // this one.
    ZipEntry entry;
    NormalizeEntryPath(c.name, &entry);
    EXPECT_EQ(entry.path.value(), c.path);
    EXPECT_EQ(entry.is_directory, c.is_directory);
    EXPECT_EQ(entry.is_unsafe, c.is_unsafe);
  }
}

// Each test gets its own temporary folder. `file_` keeps the archive's handle open while the
// reader uses it, and `count_` numbers the archives so that one test can open several.
class ZipReaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  // Opens a new archive of `entries` in `reader`.
  void Open(ZipArchiveReader& reader, const std::vector<TestZipEntry>& entries,
            const std::string& encoding = "") {
    // Pre-incrementing gives t1.zip, t2.zip and so on, so a second Open in the same test never
    // overwrites an archive a reader still has open.
    const base::FilePath path = temp_.GetPath().AppendComponent(
        L"t" + std::to_wstring(++count_) + L".zip");
    ASSERT_TRUE(test::WriteTestZip(path, entries));
    file_ = base::File(path,
                       base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
    ASSERT_TRUE(file_.IsValid());
    // The encoding is set before opening. An unknown code page still opens and only fails at the
    // first Next, as the last code-page case shows.
    reader.SetEncoding(encoding);
    ASSERT_TRUE(reader.OpenFromHandle(file_.GetPlatformFile()));
  }

  // Collects the normalized path of every remaining entry in archive order, stopping at the first
  // null from Next, whether that is the end or an error.
  std::vector<std::wstring> Paths(ZipArchiveReader& reader) {
    std::vector<std::wstring> paths;
    while (const ZipEntry* entry = reader.Next())
      paths.push_back(entry->path.value());
    return paths;
  }

  base::ScopedTempDir temp_;
  base::File file_;
  int count_ = 0;
};

TEST_F(ZipReaderTest, EntriesDescribeThemselves) {
  ZipArchiveReader reader;
  TestZipEntry no_date{"nodate.txt", "x"};
  // A zero DOS date and time must come back as the Unix epoch rather than as a decoded date.
  no_date.dos_date_time = 0;
  // Giving a password makes the test writer encrypt the entry. The reader must then report it as
  // encrypted but not AES.
  TestZipEntry locked{"locked.txt", "secret", 6, "pw"};
  Open(reader, {{"dir/", ""},
                {"dir/file.txt", std::string(3000, 'f')},
                no_date,
                locked});

  const ZipEntry* entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path.value(), L"dir/");
  EXPECT_TRUE(entry->is_directory);
  EXPECT_FALSE(entry->is_unsafe);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->raw_path, "dir/file.txt");
  EXPECT_EQ(entry->uncompressed_size, 3000);
  EXPECT_FALSE(entry->is_directory);
  EXPECT_FALSE(entry->is_encrypted);
  // These fields must match the nonzero timestamp the test writer gives an entry by default;
  // `no_date` clears that timestamp explicitly.
  base::ExplodedTime exploded = base::ExplodeTime(entry->last_modified, false);
  EXPECT_EQ(exploded.year, 2025);
  EXPECT_EQ(exploded.month, 4);
  EXPECT_EQ(exploded.day_of_month, 12);
  EXPECT_EQ(exploded.hour, 11);
  EXPECT_EQ(exploded.minute, 32);
  EXPECT_EQ(entry->posix_mode, 0);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->last_modified, base::Time::UnixEpoch());

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_encrypted);
  EXPECT_FALSE(entry->uses_aes_encryption);

  // After the last entry Next returns null while IsOk stays true, which is how a complete walk is
  // told apart from a failure.
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_TRUE(reader.IsOk());
}

// Readers on threads that then end leave nothing to destroy at thread exit.
// A per-thread window once was: on this target its destructor ran on storage
// the threading runtime had already freed, inside the runtime's exit
// callback, which then never released the runtime's key lock; the next key
// created or deleted (exit() deletes some) waited forever.
TEST_F(ZipReaderTest, ReadersOnEndingThreadsLeaveTheRuntimeUsable) {
  const base::FilePath path = temp_.GetPath().AppendComponent(L"t.zip");
  ASSERT_TRUE(test::WriteTestZip(
      path, {{"a.txt", std::string(40000, 'a')}, {"b.txt", "b"}}));
  std::vector<std::thread> threads;
  std::atomic<int> entries{0};
  // Each of the 24 threads opens its own handle and reader and reads both entries, so a full run
  // counts 24 × 2 = 48.
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&path, &entries] {
      base::File file(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
      ZipArchiveReader reader;
      // A failed open returns without counting, which shows up as a total below 48.
      if (!file.IsValid() || !reader.OpenFromHandle(file.GetPlatformFile()))
        return;
      while (reader.Next()) ++entries;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entries.load(), 48);

  // On failure the key operation stays blocked, and so does the exit.
  auto key_round_trip = std::async(std::launch::async, [] {
    // Creating and deleting a key both need the runtime's key lock, so this round trip finishes
    // only if that lock was released.
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) == 0) pthread_key_delete(key);
  });
  // A hang fails this expectation after 20 seconds. The future's destructor still waits for the
  // task, so the test cannot end while the task stays blocked.
  EXPECT_EQ(key_round_trip.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
}

TEST_F(ZipReaderTest, UnicodePathExtraFieldAndCodePages) {
  const std::string legacy = "caf\xE9";  // "café" in windows-1252
  const std::string utf8 = "caf\xC3\xA9";
  {
    ZipArchiveReader reader;
    // Only the first entry's extra field replaces its name. The fields given with 2, and with 1
    // and true, are ignored, so "b" and "c" keep their stored names. The last entry has no extra
    // field, so its legacy byte is not decoded and becomes U+FFFD.
    Open(reader, {{legacy, "1", 6, "", test::UnicodePathExtra(legacy, utf8)},
                  {"b", "2", 6, "", test::UnicodePathExtra("b", "x", 2)},
                  {"c", "3", 6, "", test::UnicodePathExtra("c", "y", 1, true)},
                  {legacy, "4"}});
    EXPECT_EQ(Paths(reader), (std::vector<std::wstring>{L"caf\x00e9", L"b",
                                                        L"c", L"caf\xFFFD"}));
    EXPECT_TRUE(reader.IsOk());
  }
  {
    ZipArchiveReader reader;
    Open(reader, {{legacy, "1"}, {"\x83\x65\x83\x58\x83\x67", "2"}},
         "windows-1252");
    // With windows-1252 chosen, raw_path keeps the stored bytes unchanged while path holds the
    // decoded name.
    const ZipEntry* entry = reader.Next();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->raw_path, legacy);
    EXPECT_EQ(entry->path.value(), L"caf\x00e9");
  }
  {
    ZipArchiveReader reader;
    // Under Shift_JIS the six stored bytes decode pairwise into the three expected characters.
    Open(reader, {{"\x83\x65\x83\x58\x83\x67", "2"}}, "Shift_JIS");
    EXPECT_EQ(Paths(reader), std::vector<std::wstring>{L"\x30C6\x30B9\x30C8"});
  }
  {
    ZipArchiveReader reader;
    // Opening succeeds; the unknown code page surfaces only at Next, which returns null with IsOk
    // false. A caller must check IsOk to tell this from an empty archive.
    Open(reader, {{"a", "1"}}, "no-such-code-page");
    EXPECT_EQ(reader.Next(), nullptr);
    EXPECT_FALSE(reader.IsOk());
  }
}

// Records what extraction hands a writer: it appends every chunk, keeps the modification time, and
// notes any Abort. `prepare_result` lets a test make Prepare refuse.
class CollectingWriter : public ZipOutputWriter {
 public:
  bool Prepare() override { return prepare_result; }
  bool Write(std::span<const uint8_t> data) override {
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }
  void SetModifiedTime(base::Time time) override { modified = time; }
  void Abort() override { aborted = true; }

  bool prepare_result = true;
  std::string data_;
  base::Time modified;
  bool aborted = false;
};

// Progress callback bound to two counters: it adds each report's byte count to `total` and counts
// the reports.
void AddTo(uint64_t* total, int* calls, uint64_t bytes) {
  *total += bytes;
  ++*calls;
}

TEST_F(ZipReaderTest, ExtractsEntriesAndReportsProgress) {
  std::string big(200000, '\0');
  // An index-derived pattern keeps the data from being a trivial run and makes a misplaced chunk
  // visible. For example, index 7 gives 7*31 + 1 = 218, which wraps when stored as char.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 7);
  ZipArchiveReader reader;
  Open(reader, {{"big", big}, {"stored", "plain", 0}});

  uint64_t total = 0;
  int calls = 0;
  // The same callback serves both entries, so `total` sums over the whole archive.
  const ProgressCallback progress = base::BindRepeating(&AddTo, &total, &calls);
  std::vector<std::string> got;
  while (reader.Next()) {
    CollectingWriter writer;
    EXPECT_TRUE(reader.ExtractCurrentEntry(writer, &progress));
    EXPECT_FALSE(writer.aborted);
    // Extraction passes the entry's time to the writer, so it must differ from the
    // default-constructed time.
    EXPECT_NE(writer.modified, base::Time());
    got.push_back(writer.data_);
  }
  EXPECT_EQ(got, (std::vector<std::string>{big, "plain"}));
  // 200000 bytes from "big" plus the 5 bytes of "plain".
  EXPECT_EQ(total, big.size() + 5);
  // At most one report a second, plus one at the end of each entry.
  EXPECT_LE(calls, 3 + 2);
}

TEST_F(ZipReaderTest, FailedExtractionsAbortTheWriter) {
  TestZipEntry locked{"locked", "secret", 6, "pw"};
  ZipArchiveReader reader;
  // The password is set before opening and applies to the encrypted entry below.
  reader.SetPassword("wrong");
  Open(reader, {locked, {"refused", "x"}});

  ASSERT_TRUE(reader.Next());
  CollectingWriter wrong_password;
  EXPECT_FALSE(reader.ExtractCurrentEntry(wrong_password));
  // Refused at opening (the writer untouched), or, when the check byte
  // happens to match, at the end by the CRC (the writer aborted).
  EXPECT_TRUE(wrong_password.data_.empty() || wrong_password.aborted);

  ASSERT_TRUE(reader.Next());
  CollectingWriter refuses;
  refuses.prepare_result = false;
  // When Prepare fails, extraction fails without Abort ever being called.
  EXPECT_FALSE(reader.ExtractCurrentEntry(refuses));
  EXPECT_FALSE(refuses.aborted);
}

// The file writer gathers the 8 KiB pieces into larger blocks: whatever the
// size, the file ends up with exactly the entry's bytes, all written before
// the entry's time is set, and a block that cannot be written fails the
// entry even when every `Write` was accepted.
TEST_F(ZipReaderTest, FileWriterGathersWrites) {
  std::vector<TestZipEntry> entries;
  // The sizes cover empty, less than one block, exactly one block, one block plus an 8 KiB piece
  // and one byte, and 300001 bytes, which is not a multiple of either size.
  for (size_t size :
       {size_t{0}, size_t{100}, HandleOutputWriter::kWriteBlockSize,
        HandleOutputWriter::kWriteBlockSize + 8193, size_t{300001}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char(i * 13 + i / 4099);
    entries.push_back({"e" + std::to_string(size), data});
  }
  ZipArchiveReader reader;
  Open(reader, entries);
  for (const TestZipEntry& expected : entries) {
    SCOPED_TRACE(expected.name);
    const ZipEntry* entry = reader.Next();
    ASSERT_TRUE(entry);
    const base::FilePath out = temp_.GetPath().AppendUtf8(expected.name);
    PathOutputWriter writer(out);
    EXPECT_TRUE(reader.ExtractCurrentEntry(writer));
    // bytes_written counts what reached the file, so it must equal the entry's size.
    EXPECT_EQ(writer.bytes_written(), expected.data.size());
    std::string written;
    ASSERT_TRUE(base::ReadFileToString(out, &written));
    EXPECT_EQ(written, expected.data);
    base::FileInfo info;
    ASSERT_TRUE(base::GetFileInfo(out, &info));
    EXPECT_EQ(info.last_modified, entry->last_modified);
  }

  ZipArchiveReader small;
  Open(small, {{"small", "fits in one block"}});
  ASSERT_TRUE(small.Next());
  const base::FilePath read_only = temp_.GetPath().AppendUtf8("read-only");
  ASSERT_TRUE(base::WriteFile(read_only, ""));
  // The handle is opened for reading only, so the gathered block cannot be written. The entry
  // fails and nothing counts as written.
  HandleOutputWriter refuses(base::File(
      read_only, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ));
  EXPECT_FALSE(small.ExtractCurrentEntry(refuses));
  EXPECT_EQ(refuses.bytes_written(), 0u);
}

// Directory records far beyond one read window, and bytes before the
// archive (as in a self-extracting program): every entry is found and read
// whole wherever the windows fall.
TEST_F(ZipReaderTest, LargeDirectoriesAndLeadingBytes) {
  std::vector<TestZipEntry> entries;
  // 2000 entries with long names make the central directory far larger than one window. Odd
  // indexes use 6 and even ones 0, mixing both kinds of entry.
  for (int i = 0; i < 2000; ++i) {
    entries.emplace_back(
        "folder/with/a/rather/long/name/number-" + std::to_string(i) + ".txt",
        "entry " + std::to_string(i), i % 2 ? 6 : 0);
  }
  entries.emplace_back("big", std::string(200000, 'b'), 0);
  const std::string archive = test::MakeTestZip(entries);
  // Asserts the archive exceeds 200000 + 2 × 65536 = 331072 bytes.
  ASSERT_GT(archive.size(), 200000u + 2 * 64 * 1024);

  // The 4093 leading bytes shift every record, so window boundaries fall at different places
  // within the records than with no lead.
  for (const size_t leading : {size_t{0}, size_t{4093}}) {
    SCOPED_TRACE(leading);
    const base::FilePath path = temp_.GetPath().AppendComponent(
        L"lead" + std::to_wstring(leading) + L".zip");
    ASSERT_TRUE(base::WriteFile(path, std::string(leading, 'x') + archive));
    base::File file(path,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
    ZipArchiveReader reader;
    ASSERT_TRUE(reader.OpenFromHandle(file.GetPlatformFile()));
    size_t index = 0;
    while (const ZipEntry* entry = reader.Next()) {
      ASSERT_LT(index, entries.size());
      EXPECT_EQ(entry->raw_path, entries[index].name);
      // Every 97th entry and the last are read whole.
      if (index % 97 == 0 || index + 1 == entries.size()) {
        CollectingWriter writer;
        EXPECT_TRUE(reader.ExtractCurrentEntry(writer));
        EXPECT_EQ(writer.data_, entries[index].data);
      }
      ++index;
    }
    // Equal counts show that no entry was skipped or repeated while the directory was read window
    // by window.
    EXPECT_EQ(index, entries.size());
    EXPECT_TRUE(reader.IsOk());
  }
}

// 1000 'n' bytes contain no end record, so opening fails. An invalid handle fails too, and after
// failed opens Next yields nothing.
TEST_F(ZipReaderTest, NotAnArchive) {
  const base::FilePath path = temp_.GetPath().AppendComponent(L"not.zip");
  ASSERT_TRUE(base::WriteFile(path, std::string(1000, 'n')));
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ZipArchiveReader reader;
  EXPECT_FALSE(reader.OpenFromHandle(file.GetPlatformFile()));
  EXPECT_FALSE(reader.OpenFromHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(reader.Next(), nullptr);
}

}  // namespace
}  // namespace zip
