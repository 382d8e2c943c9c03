// Feeds mutated entry-name samples through what the unzip service does
// with names from an archive: the encoding guess, the decoding under the
// guessed code page, and the storage directory's confinement of the
// decoded path. A path the directory accepts must stay inside its folder
// once the system has made it whole.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/test/mutation/mutator.h"
#include "base/utf_string_conversions.h"
#include "compat/ced/compact_enc_det.h"
#include "components/services/storage/directory_impl.h"
#include "components/services/unzip/unzipper_impl.h"

namespace {

std::wstring FullPathName(const std::wstring& path) {
  wchar_t buffer[4096];
  const DWORD n = ::GetFullPathNameW(path.c_str(), 4096, buffer, nullptr);
  CHECK(n > 0 && n < 4096);
  return std::wstring(buffer, n);
}

void Target(std::string_view sample) {
  int consumed = -1;
  bool reliable = false;
  const ced::Encoding encoding = ced::CompactEncDet::DetectEncoding(
      sample.data(), static_cast<int>(sample.size()), nullptr, nullptr, nullptr,
      ced::UNKNOWN_ENCODING, ced::UNKNOWN_LANGUAGE,
      ced::CompactEncDet::QUERY_CORPUS, true, &consumed, &reliable);
  CHECK(consumed == static_cast<int>(sample.size()));
  CHECK(ced::MimeEncodingName(encoding) != nullptr);
  std::string page = unzip::EncodingNameForZipReader(encoding);
  if (page.empty()) page = "UTF-8";
  std::wstring name;
  if (!base::NamedEncodingToWide(sample, page.c_str(),
                                 base::EncodingErrorMode::Substitute, &name)) {
    return;
  }
  static const base::FilePath root(L"C:\\users\\public\\served");
  const std::optional<base::FilePath> full =
      storage::DirectoryImpl::ConfinePath(root, base::FilePath(name), false);
  if (!full) return;
  const std::wstring whole = FullPathName(full->value());
  const std::wstring prefix = root.value() + L"\\";
  CHECK(whole.size() > prefix.size());
  CHECK(base::FilePath::CompareIgnoreCase(
            std::wstring_view(whole).substr(0, prefix.size()), prefix) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  return base::test::MutationDriverMain(
      argc, argv, "entry_name_encoding",
      {
          "docs/readme.txtsrc/main.cc",
          "\x83\x65\x83\x58\x83\x67/\x95\xF1\x8D\x90\x8F\x91.txt",  // Shift_JIS
          "\x87\x40\x83\x65\x83\x58.txt",                           // CP932
          "\x84\xAE\xAA\xE3\xAC\xA5\xAD\xE2\xEB/\xAE\xE2\xE7\xA5\xE2.txt",
          "\xEF\xE8\xF1\xFC\xEC\xEE.doc\xEE\xF2\xF7\xE5\xF2.txt",  // 1251
          "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/a.txt",            // UTF-8
          "../../outside/x.txt",
          "a/./b/../../c",
          "CON.txt",
          "C:\\Windows\\x",
          "\\\\server\\share",
          "x.txt:stream",
          "name. . ./..  /x",
      },
      &Target,
      {"..", "/", "\\", ":", ".", " ", "\x83", "\xE3\x81", "CON", "\x1B$B"});
}
