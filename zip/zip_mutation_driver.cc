// Feeds mutated zip archives to the extraction code. Every entry path that
// reaches a writer or the directory creator must be relative and confined
// to the destination; every 64th input is also extracted for real, and the
// folder around the destination must then hold nothing but it.

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "zip/test/zip_test_writer.h"
#include "zip/zip.h"

namespace {

using zip::test::TestZipEntry;

// Discards what it is given: only the paths matter here.
class NullWriter : public zip::ZipOutputWriter {
 public:
  // Reports success without touching any file, so a mutated input is never refused at this step.
  bool Prepare() override { return true; }
  // Accepts every chunk, so an entry's data is still read to its end and its CRC and size checks
  // still run.
  bool Write(std::span<const uint8_t>) override { return true; }
  void SetModifiedTime(base::Time) override {}
  void Abort() override {}
};

// Aborts the process unless `path` is a non-empty relative path with no ".." component, no colon
// or backslash, no leading '/', and lies under `destination` once appended to it.
void CheckConfined(const base::FilePath& destination,
                   const base::FilePath& path) {
  const std::wstring& name = path.value();
  CHECK(!name.empty());
  CHECK(!path.IsAbsolute());
  CHECK(!path.ReferencesParent());
  // Rules out drive letters such as "C:" and Windows-style separators, which `NormalizeEntryPath`
  // should have replaced with U+FFFD.
  CHECK(name.find_first_of(L":\\") == std::wstring::npos);
  CHECK(name.front() != L'/');
  // Rechecks confinement on the joined path, independently of the string tests above.
  CHECK(destination.IsParentOf(destination.Append(path)));
}

// Factories for the 63 of every 64 inputs that are not written to disk: each checks the path it is
// handed and then does nothing.
std::unique_ptr<zip::ZipOutputWriter> MakeNullWriter(
    const base::FilePath* destination, const base::FilePath& path) {
  CheckConfined(*destination, path);
  return std::make_unique<NullWriter>();
}

bool CreateNoDirectory(const base::FilePath* destination,
                       const base::FilePath& path) {
  CheckConfined(*destination, path);
  return true;
}

// Factories for real extraction: the same check, then the library's own writer and directory
// creator.
std::unique_ptr<zip::ZipOutputWriter> MakeCheckedPathWriter(
    const base::FilePath* destination, const base::FilePath& path) {
  CheckConfined(*destination, path);
  return zip::MakePathOutputWriter(*destination, path);
}

bool CreateCheckedDirectory(const base::FilePath* destination,
                            const base::FilePath& path) {
  CheckConfined(*destination, path);
  return zip::CreateEntryDirectory(*destination, path);
}

// Seeds for the mutator: nested folders, hostile names, an encrypted entry, a Unicode Path extra
// field, a zero date, stored and strongly deflated data, and an archive without entries.
std::vector<std::string> Corpus() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  // The password matches `options.password` in `main`, so this entry can decrypt cleanly before
  // mutation.
  TestZipEntry locked{"locked.txt", text, 6, "pw"};
  TestZipEntry unicode{
      "caf\xE9.txt", "u", 6, "",
      zip::test::UnicodePathExtra("caf\xE9.txt", "caf\xC3\xA9.txt")};
  TestZipEntry no_date{"nodate", "d", 0};
  // A DOS date and time of zero has month 0, which exercises the fallback in
  // `TimeFromDosDateTime`.
  no_date.dos_date_time = 0;
  return {
      zip::test::MakeTestZip({{"a/", ""}, {"a/b.txt", text}, {"c", "x", 0}}),
      zip::test::MakeTestZip({{"../evil", "1"},
                              {"/abs/file", "2"},
                              {"C:\\x|y", "3"},
                              {"..", "4"},
                              {"a/./b", "5"}}),
      zip::test::MakeTestZip({locked, unicode, no_date}),
      zip::test::MakeTestZip(
          {{"big.bin", std::string(20000, 'z'), 9}, {"stored.bin", text, 0}}),
      zip::test::MakeTestZip({}),
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Failed inputs log errors on nearly every run; only fatal messages are kept.
  logging::SetMinimumLogLevel(logging::LOGGING_FATAL);
  base::ScopedTempDir temp;
  CHECK(temp.CreateUniqueTempDir());
  const base::FilePath input_path = temp.GetPath().AppendComponent(L"in.zip");
  const base::FilePath outer = temp.GetPath().AppendComponent(L"outer");
  const base::FilePath destination = outer.AppendComponent(L"dest");
  CHECK(base::CreateDirectoryWithParents(destination));
  base::File input(input_path, base::File::FLAG_CREATE_ALWAYS |
                                   base::File::FLAG_READ |
                                   base::File::FLAG_WRITE);
  CHECK(input.IsValid());
  uint64_t count = 0;

  auto target = [&](std::string_view bytes) {
    // Truncating first drops the tail of a longer previous input; the rewind after writing leaves
    // the handle at offset 0 for the reader.
    CHECK(input.SetLength(0));
    CHECK(input.Seek(base::File::FROM_BEGIN, 0) == 0);
    CHECK(input.WriteAtCurrentPosAndCheck(std::span(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    CHECK(input.Seek(base::File::FROM_BEGIN, 0) == 0);
    zip::ZipExtractOptions options;
    options.password = "pw";
    // Odd counts stop on the first error, even counts continue. Real extractions happen only at
    // counts 0, 64, 128 and so on, which are all even, so they always stop on the first error.
    options.continue_on_error = (count & 1) != 0;
    // Tests the value before incrementing it, so the very first input is extracted for real.
    if (count++ % 64 != 0) {
      zip::UnzipWithFactories(
          input.GetPlatformFile(),
          base::BindRepeating(&MakeNullWriter, &destination),
          base::BindRepeating(&CreateNoDirectory, &destination), options);
      return;
    }
    zip::UnzipWithFactories(
        input.GetPlatformFile(),
        base::BindRepeating(&MakeCheckedPathWriter, &destination),
        base::BindRepeating(&CreateCheckedDirectory, &destination), options);
    base::FileEnumerator around(outer, /*recursive=*/false,
                                base::FileEnumerator::TYPE_FILES |
                                    base::FileEnumerator::TYPE_DIRECTORIES);
    // Only `dest` may appear directly in `outer`; a file written beside it by an escaping entry
    // fails here.
    CHECK(around.Next() == destination);
    CHECK(around.Next().empty());
    // Recreating an empty destination is needed because `PathOutputWriter` opens with
    // `FLAG_CREATE_NEW` and would refuse files left by the previous real run.
    CHECK(base::DeletePathRecursively(destination));
    CHECK(base::CreateDirectoryWithParents(destination));
  };
  // The last argument lists short byte strings, among them "..", "/", "\\" and ":", the characters
  // that `CheckConfined` rejects.
  return base::test::MutationDriverMain(
      argc, argv, "zip", Corpus(), target,
      {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "PK\x06\x07",
       "up\x05\x00\x01", "..", "/", "\\", ":"});
}
