#ifndef COMPONENTS_ZUCC_MAPPED_FILE_H_
#define COMPONENTS_ZUCC_MAPPED_FILE_H_

// Whole-file mappings for applying a patch to open files. Each object is in
// error when its error text is set or nothing is mapped; the text names
// what went wrong for a log line.

#include <cstdint>
#include <string>

#include "base/files/file.h"
#include "base/files/memory_mapped_file.h"
#include "components/zucc/byte_view.h"

namespace zucc {

// A read-only mapping of a whole open file.
class MappedInputFile {
 public:
  explicit MappedInputFile(base::File file);
  MappedInputFile(const MappedInputFile&) = delete;
  MappedInputFile& operator=(const MappedInputFile&) = delete;

  bool HasError() const { return !error_.empty() || !mapping_.IsValid(); }
  const std::string& error() const { return error_; }
  ByteView region() const { return {mapping_.data(), mapping_.length()}; }

 private:
  std::string error_;
  base::MemoryMappedFile mapping_;
};

// A read-write mapping of the first `length` bytes of an open file, which
// grows to that length. Until `Keep` succeeds the file carries the system's
// delete disposition, so it disappears once its last handle closes: an
// output that was never verified is never left behind.
class MappedOutputFile {
 public:
  MappedOutputFile(base::File file, uint64_t length);
  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;
  ~MappedOutputFile();

  bool HasError() const { return !error_.empty() || !mapping_.IsValid(); }
  const std::string& error() const { return error_; }
  MutableByteView region() const {
    return {mapping_.data(), mapping_.length()};
  }

  // Clears the delete disposition; true when the file will survive. Calling
  // it again is harmless.
  bool Keep();

 private:
  std::string error_;
  // A second handle that holds the disposition.
  base::File duplicate_;
  bool delete_on_close_ = false;
  base::MemoryMappedFile mapping_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_MAPPED_FILE_H_
