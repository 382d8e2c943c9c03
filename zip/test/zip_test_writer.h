#ifndef ZIP_TEST_ZIP_TEST_WRITER_H_
#define ZIP_TEST_ZIP_TEST_WRITER_H_

// Writes zip archives for tests through the zip library's writer, with
// names stored byte for byte as given.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"

namespace zip::test {

struct TestZipEntry {
  TestZipEntry(std::string name, std::string data, int level = 6,
               std::string password = {}, std::string central_extra = {})
      : name(std::move(name)),
        data(std::move(data)),
        level(level),
        password(std::move(password)),
        central_extra(std::move(central_extra)) {}

  // Stored as given: any bytes but NUL.
  std::string name;
  std::string data;
  // Zero: stored; otherwise the deflate level.
  int level = 6;
  // Encrypts with the traditional zip scheme when not empty.
  std::string password;
  // Extra field of the central directory record.
  std::string central_extra;
  // DOS date (high 16 bits) and time; 0 writes no valid date.
  uint32_t dos_date_time = 0x5A8C5C00;  // 2025-04-12 11:32:00
  // Sets the "name is UTF-8" flag.
  bool utf8_flag = false;
};

bool WriteTestZip(const base::FilePath& path,
                  const std::vector<TestZipEntry>& entries);
// The archive's bytes, or empty on failure. Uses a temporary file.
std::string MakeTestZip(const std::vector<TestZipEntry>& entries);

// A Unicode Path extra field naming `utf8_name` for an entry stored as
// `stored_name`; `version` and a wrong CRC can be given to spoil it.
std::string UnicodePathExtra(const std::string& stored_name,
                             const std::string& utf8_name, uint8_t version = 1,
                             bool wrong_crc = false);

}  // namespace zip::test

#endif  // ZIP_TEST_ZIP_TEST_WRITER_H_
