// Feeds mutated 7z archives to the reader. Every other input has its start
// header's two CRCs made right again after the mutation, so that the edits
// reach the header and the folders behind the checks. Every 32nd input is
// also unpacked for real: no entry may be written outside the destination,
// and the folder around it must then hold nothing but it.
//
// The corpus is the archives Debian's 7z made for the tests at build time
// (INSTALLER_UTIL_CORPUS_DIR).

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "7zCrc.h"
#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "installer/util/lzma_util.h"
#include "installer/util/seven_zip_reader.h"

namespace {

using installer::SevenZipReader;

constexpr uint64_t kMaxEntrySize = 16 * 1024 * 1024;

// Decodes into memory and throws the bytes away; a temporary file for the
// folder cache comes from `folder`.
class MemoryDelegate : public SevenZipReader::Delegate {
 public:
  explicit MemoryDelegate(const base::FilePath& folder) : folder_(folder) {}

  void OnOpenError(SevenZipReader::Result result) override {
    CHECK(result != SevenZipReader::Result::kSuccess);
  }
  base::File OnTempFileRequest() override {
    CHECK(!temp_file_requested_);
    temp_file_requested_ = true;
    return base::File(folder_.AppendComponent(L"cache.tmp"),
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                          base::File::FLAG_WRITE |
                          base::File::FLAG_SHARE_DELETE |
                          base::File::FLAG_DELETE_ON_CLOSE);
  }
  bool OnEntry(const SevenZipReader::EntryInfo& entry,
               std::span<uint8_t>& output) override {
    if (entry.file_size > kMaxEntrySize) return false;
    buffer_.assign(entry.file_size, 0);
    output = buffer_;
    return true;
  }
  bool OnDirectory(const SevenZipReader::EntryInfo&) override { return true; }
  bool OnEntryDone(SevenZipReader::Result,
                   const SevenZipReader::EntryInfo&) override {
    return true;
  }

 private:
  const base::FilePath folder_;
  std::vector<uint8_t> buffer_;
  bool temp_file_requested_ = false;
};

void StoreLe32(char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(value >> (8 * i));
}

// Makes both CRCs of the start header match what they cover.
std::string FixCrcs(std::string data) {
  if (data.size() < 32) return data;
  uint64_t offset = 0, size = 0;
  std::memcpy(&offset, data.data() + 12, 8);
  std::memcpy(&size, data.data() + 20, 8);
  if (offset <= data.size() - 32 && size <= data.size() - 32 - offset) {
    StoreLe32(data.data() + 28, CrcCalc(data.data() + 32 + offset, size));
  }
  StoreLe32(data.data() + 8, CrcCalc(data.data() + 12, 20));
  return data;
}

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  base::FileEnumerator archives(
      base::FilePath(L"" INSTALLER_UTIL_CORPUS_DIR L"\\archives"),
      /*recursive=*/false, base::FileEnumerator::TYPE_FILES);
  for (base::FilePath path = archives.Next(); !path.empty();
       path = archives.Next()) {
    std::string data;
    CHECK(base::ReadFileToString(path, &data));
    // The 2 MiB one only slows every input down.
    if (data.size() < 1024 * 1024) corpus.push_back(std::move(data));
  }
  CHECK(!corpus.empty()) << "no archives in " INSTALLER_UTIL_CORPUS_DIR;
  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetMinimumLogLevel(logging::LOGGING_FATAL);
  CrcGenerateTable();
  base::ScopedTempDir temp;
  CHECK(temp.CreateUniqueTempDir());
  const base::FilePath input_path = temp.GetPath().AppendComponent(L"in.7z");
  const base::FilePath outer = temp.GetPath().AppendComponent(L"outer");
  const base::FilePath destination = outer.AppendComponent(L"dest");
  CHECK(base::CreateDirectoryWithParents(destination));
  uint64_t count = 0;

  auto target = [&](std::string_view bytes) {
    const std::string data =
        (count & 1) ? FixCrcs(std::string(bytes)) : std::string(bytes);
    CHECK(base::WriteFile(input_path, data));
    if (count++ % 32 != 0) {
      base::File file(input_path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
      CHECK(file.IsValid());
      MemoryDelegate delegate(temp.GetPath());
      std::unique_ptr<SevenZipReader> reader =
          SevenZipReader::Create(std::move(file), &delegate);
      if (reader) reader->Extract();
      return;
    }
    installer::LzmaUnpackArchive(input_path, destination, nullptr);
    base::FileEnumerator around(outer, /*recursive=*/false,
                                base::FileEnumerator::TYPE_FILES |
                                    base::FileEnumerator::TYPE_DIRECTORIES);
    CHECK(around.Next() == destination);
    CHECK(around.Next().empty());
    CHECK(base::DeletePathRecursively(destination));
    CHECK(base::CreateDirectoryWithParents(destination));
  };
  return base::test::MutationDriverMain(
      argc, argv, "seven_zip_reader", Corpus(), target,
      {std::string("7z\xBC\xAF\x27\x1C", 6), std::string("\x17\x06", 2),
       std::string("\x01\x04\x06", 3), std::string("\x21", 1),
       std::string("\x03\x01\x01", 3), std::string("\x03\x03\x01\x03", 4),
       std::string("\x03\x03\x01\x1B", 4), std::string("\x06\xF1\x07\x01", 4),
       std::string(".\0.\0\\\0", 6), std::string(":\0", 2),
       std::string("n\0u\0l\0", 6)});
}
