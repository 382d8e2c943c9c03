#ifndef PUFFDIFF_SRC_FILE_STREAM_H_
#define PUFFDIFF_SRC_FILE_STREAM_H_

#include "base/files/file.h"
#include "puffdiff/src/byte_stream.h"

namespace puffdiff {

// A `ByteStream` over an owned open file. It is always made; an unusable
// file makes its operations fail.
class FileStream : public ByteStream {
 public:
  explicit FileStream(base::File file);
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() override;

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, size_t length) override;
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

 private:
  // Mutable: the position query is a seek of 0 from the current position.
  mutable base::File file_;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_FILE_STREAM_H_
