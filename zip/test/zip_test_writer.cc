/*
 * Builds zip archives for tests through the zip library's writer. WriteTestZip adds each entry in
 * order to a new file, and MakeTestZip runs it in a temporary folder and returns the bytes.
 * UnicodePathExtra builds a Unicode Path extra field (id 0x7075) for an entry's central record.
 */
#include "zip/test/zip_test_writer.h"

#include <zip.h>
#include <zlib.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"

namespace zip::test {

bool WriteTestZip(const base::FilePath& path,
                  const std::vector<TestZipEntry>& entries) {
  zipFile zip = zipOpen64(path.AsUtf8().c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const TestZipEntry& entry : entries) {
    zip_fileinfo info = {};
    info.dosDate = entry.dos_date_time;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
              static_cast<uInt>(entry.data.size()));
    // Method 0 stores when level is 0. Bit 11 of the flags marks the name as UTF-8, and
    // central_extra goes only to the central record, with no local extra.
    ok = zipOpenNewFileInZip4_64(
             zip, entry.name.c_str(), &info, nullptr, 0,
             entry.central_extra.empty() ? nullptr : entry.central_extra.data(),
             static_cast<uInt>(entry.central_extra.size()), nullptr,
             entry.level ? Z_DEFLATED : 0, entry.level, /*raw=*/0, -MAX_WBITS,
             DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
             entry.password.empty() ? nullptr : entry.password.c_str(), crc,
             /*versionMadeBy=*/0, entry.utf8_flag ? (1 << 11) : 0,
             /*zip64=*/0) == ZIP_OK &&
         zipWriteInFileInZip(zip, entry.data.data(),
                             static_cast<unsigned>(entry.data.size())) ==
             ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
    // Stops at the first failed entry but still closes the archive below, and the result stays
    // false.
    if (!ok) break;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

std::string MakeTestZip(const std::vector<TestZipEntry>& entries) {
  base::ScopedTempDir temp;
  if (!temp.CreateUniqueTempDir()) return {};
  const base::FilePath path = temp.GetPath().AppendComponent(L"t.zip");
  std::string bytes;
  if (!WriteTestZip(path, entries) || !base::ReadFileToString(path, &bytes))
    return {};
  return bytes;
}

std::string UnicodePathExtra(const std::string& stored_name,
                             const std::string& utf8_name, uint8_t version,
                             bool wrong_crc) {
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(stored_name.data()),
            static_cast<uInt>(stored_name.size())));
  if (wrong_crc) crc ^= 1;
  // Field data size: version byte, 4-byte CRC, then the name. A 3-byte name gives 8, written as a
  // little-endian 2-byte length after the id.
  const size_t size = 5 + utf8_name.size();
  std::string extra = {'\x75', '\x70', char(size), char(size >> 8),
                       char(version)};
  for (int i = 0; i < 4; ++i) extra.push_back(char(crc >> (8 * i)));
  return extra + utf8_name;
}

}  // namespace zip::test
